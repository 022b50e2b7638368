#include "graph/CpuFeatures.h"
#include "kernels/probe/TierProbe.h"

namespace Vek::Kernels {

void runProbe(ProbeArgs &args) {
    using Entry = bool (*)(ProbeArgs &, std::uint64_t *);
    static constexpr Entry entries[kTierCount] = {avx512::probeKernel, avx2::probeKernel, sse41::probeKernel,
                                                  sse2::probeKernel, portable::probeKernel};
    dispatchTiers(entries, args);
}

} // namespace Vek::Kernels
