/*
 * Writes one failure line to stderr, printing a null text as empty.
 */
#include "gpu/GpuLog.h"

#include <cstdio>

namespace Vek::GPGPU {

void logGpuFailure(const char *where, const char *what) noexcept {
    std::fprintf(stderr, "Quellix: %s failed: %s\n", where ? where : "", what ? what : "");
}

} // namespace Vek::GPGPU
