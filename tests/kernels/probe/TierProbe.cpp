#include "kernels/probe/TierProbe.h"

#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

bool probeKernel(ProbeArgs &args, std::uint64_t *scratch) {
    args.asked |= 1u << kTierIndex;
    if (args.refuse & (1u << kTierIndex))
        return false;
    for (int i = 0; i < args.count; ++i)
        args.out[i] = args.in[i] * 2.0f + 1.0f;
    args.tierRan = kTierIndex;
    *scratch = 1;
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
