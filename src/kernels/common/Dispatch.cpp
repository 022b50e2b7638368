/*
 * Keeps, per thread, the tier that last reported running, or -1 for none, and holds the
 * out-of-memory throw.
 */
#include "kernels/common/Dispatch.h"

#include <new>

namespace Vek::Kernels {

namespace {
thread_local int tLastTier = -1;
} // namespace

int lastTierRan() noexcept {
    return tLastTier;
}
void noteTierRan(int tier) noexcept {
    tLastTier = tier;
}
void clearTierRan() noexcept {
    tLastTier = -1;
}

void throwOutOfMemory() {
    throw std::bad_alloc();
}

} // namespace Vek::Kernels
