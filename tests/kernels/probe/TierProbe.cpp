/*
 * Doubles each input and adds one, noting in args which tiers were asked and which one did the
 * work.
 */
#include "kernels/probe/TierProbe.h"

#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

bool probeKernel(ProbeArgs &args) {
    // Set before the refusal check, so a tier that declines is still recorded.
    args.asked |= 1u << kTierIndex;
    if (args.refuse & (1u << kTierIndex))
        return false;
    for (int i = 0; i < args.count; ++i)
        args.out[i] = args.in[i] * 2.0f + 1.0f;
    args.tierRan = kTierIndex;
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
