#include "kernels/probe/TierProbe.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {
#if defined(VEK_TIER_AVX512)
constexpr int kTier = 0;
#elif defined(VEK_TIER_AVX2)
constexpr int kTier = 1;
#elif defined(VEK_TIER_SSE41)
constexpr int kTier = 2;
#elif defined(VEK_TIER_SSE2)
constexpr int kTier = 3;
#else
constexpr int kTier = 4;
#endif
} // namespace

bool probeKernel(ProbeArgs &args, std::uint64_t *scratch) {
    args.asked |= 1u << kTier;
    if (args.refuse & (1u << kTier))
        return false;
    for (int i = 0; i < args.count; ++i)
        args.out[i] = args.in[i] * 2.0f + 1.0f;
    args.tierRan = kTier;
    *scratch = 1;
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
