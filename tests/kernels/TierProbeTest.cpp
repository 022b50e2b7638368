// The dispatcher's choice under the feature mask, through the probe kernel's own report of
// the tier that ran.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/CpuFeatures.h"
#include "core/TierCap.h"
#include "kernels/probe/TierProbe.h"

using namespace Vek;
using namespace Vek::CpuFeature;

namespace {

struct MaskGuard {
    ~MaskGuard() { setCpuFeatureMask(~0u); }
};

constexpr CpuFeatures kAvx512 = AVX512F | AVX512CD | AVX512DQ | AVX512BW | AVX512VL;

} // namespace

// With the mask hook each tier this processor has is chosen in turn, and a tier that
// refuses hands the very same arguments to the next one.
TEST(TierDispatch, EachTierRunsAndRefusalsHandOn) {
    MaskGuard guard;
    const CpuFeatures detected = detectCpuFeatures() & cpuFeatureCap();
    const CpuFeatures masks[kTierCount] = {~0u, ~kAvx512, ~(kAvx512 | AVX2 | FMA), ~(kAvx512 | AVX2 | FMA | SSE41), 0};
    const float in[5] = {0.5f, -1.0f, 3.0f, 1e30f, 0.0f};
    for (int t = 0; t < kTierCount; ++t) {
        setCpuFeatureMask(masks[t]);
        if (!tierSupported(Tier(t), detected & masks[t]))
            continue; // this processor lacks the tier, or the cap excludes it
        // The portable build's answer is not examined, so it is never asked to refuse.
        for (std::uint32_t refuse : {0u, t < kTierCount - 1 ? 1u << t : 0u}) {
            float out[5] = {};
            Kernels::ProbeArgs args{in, out, 5, refuse, -1, 0};
            Kernels::runProbe(args);
            const int expected = refuse ? t + 1 : t;
            EXPECT_EQ(args.tierRan, expected) << "mask for " << tierName(Tier(t));
            EXPECT_EQ(args.asked & ((1u << t) - 1), 0u) << "higher tiers must not be asked";
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(out[i], in[i] * 2.0f + 1.0f);
        }
    }
}
