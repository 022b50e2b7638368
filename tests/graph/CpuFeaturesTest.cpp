#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(CpuFeatures, TierTestsFollowTheFeatureBits) {
    struct Case {
        CpuFeatures features;
        Tier best;
    };
    const Case cases[] = {
        {0, Tier::Portable},
        {SSE2, Tier::Sse2},
        {SSE2 | SSE41 | AVX2, Tier::Sse41}, // AVX2 without FMA
        {SSE2 | SSE41 | AVX2 | FMA, Tier::Avx2},
        {SSE2 | SSE41 | AVX2 | FMA | (kAvx512 & ~AVX512VL), Tier::Avx2}, // AVX-512 without VL
        {SSE2 | SSE41 | AVX2 | FMA | kAvx512, Tier::Avx512},
        {kAvx512, Tier::Avx512},
    };
    for (const auto &c : cases) {
        Tier best = Tier::Portable;
        for (int i = 0; i < kTierCount; ++i)
            if (tierSupported(Tier(i), c.features)) {
                best = Tier(i);
                break;
            }
        EXPECT_EQ(best, c.best) << std::hex << c.features;
    }
}

// A cap at a tier leaves that tier and the narrower ones, on a processor with every feature
// and on one with few; only the names tierName gives stand for tiers.
TEST(CpuFeatures, TierCapLeavesItsTierAndTheNarrowerOnes) {
    for (int c = 0; c < kTierCount; ++c)
        for (CpuFeatures processor : {~0u, SSE2 | SSE41}) {
            const CpuFeatures capped = processor & featuresUpTo(Tier(c));
            for (int t = 0; t < kTierCount; ++t)
                EXPECT_EQ(tierSupported(Tier(t), capped), t >= c && tierSupported(Tier(t), processor))
                    << tierName(Tier(t)) << " under a cap at " << tierName(Tier(c)) << std::hex << " on " << processor;
        }
    for (int t = 0; t < kTierCount; ++t) {
        Tier named = Tier::Portable;
        EXPECT_TRUE(tierFromName(tierName(Tier(t)), named));
        EXPECT_EQ(named, Tier(t));
    }
    Tier untouched = Tier::Avx2;
    for (const char *other : {"", "AVX2", "avx", "avx2 ", "sse4.1", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(tierFromName(other, untouched)) << (other ? other : "(null)");
    EXPECT_EQ(untouched, Tier::Avx2);
}

// The word is the processor's under the tier cap (all of it unless VEK_MAX_TIER is set),
// then under the test mask.
TEST(CpuFeatures, DetectionIsCachedAndMaskable) {
    MaskGuard guard;
    const CpuFeatures detected = detectCpuFeatures() & cpuFeatureCap();
    if (!std::getenv("VEK_MAX_TIER"))
        EXPECT_EQ(cpuFeatureCap(), ~0u);
    EXPECT_EQ(getCpuFeatures(), detected);
    EXPECT_NE(detectCpuFeatures() & SSE2, 0u) << "every x86-64 processor has SSE2";
    setCpuFeatureMask(SSE2 | SSE41);
    EXPECT_EQ(getCpuFeatures(), detected & (SSE2 | SSE41));
    setCpuFeatureMask(0);
    EXPECT_EQ(bestTier(), Tier::Portable);
}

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
