// The guided-correlation and affine-similarity kernels: guard-page sweeps over every format
// and tier against their scalar models (a shorter size list than the common sweep, the same
// misalignments and coverage cases), the dispatch slots, and worked values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CpuFeatures.h"
#include "kernels/KernelFamilies.h"
#include "kernels/affine/AffineSimilarity.h"
#include "kernels/common/Dispatch.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/TierScope.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;

SweepOptions motionSweep() {
    return SweepOptions{{0, 1, 3, 5, 6, 9, 13, 21}, {1, 2, 33}, {0, 4, 8, 12}, 4};
}

struct Case {
    const KernelFamily *family;
    FormatSuffix format;
};

class MotionMaskSweep : public ::testing::TestWithParam<Case> {};

TEST_P(MotionMaskSweep, MatchesModelOnEveryTier) {
    std::vector<std::string> skipped;
    for (const auto &f : sweepFamily(*GetParam().family, GetParam().format, motionSweep(), &skipped))
        ADD_FAILURE() << f;
}

std::vector<Case> cases() {
    std::vector<Case> c;
    for (const KernelFamily *f : {&guidedCorrelation2Family(), &guidedCorrelationFamily(), &affineSimilarityExpFamily(),
                                  &affineSimilarityExp3Family()})
        for (int k = 0; k < IP::kFormatCount; ++k)
            c.push_back({f, FormatSuffix(k)});
    // One instance serves every layer format.
    c.push_back({&affineSimilarityFinalFamily(), FormatSuffix::F32R0});
    return c;
}

INSTANTIATE_TEST_SUITE_P(Families, MotionMaskSweep, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.family->name) + "_" +
                                    IP::formatSuffixName(info.param.format);
                         });

TEST(MotionMaskDispatch, EverySlotRunsItsOwnTier) {
    const IP::Rect band{0, 0, 5, 2};
    for (const KernelFamily *family :
         {&guidedCorrelation2Family(), &guidedCorrelationFamily(), &affineSimilarityFinalFamily(),
          &affineSimilarityExpFamily(), &affineSimilarityExp3Family()})
        for (Tier tier : testedTiers()) {
            GuardedImage out(ImageLayout{band, refFormat(family->outputFormat(FormatSuffix::U8R2)).pixelBytes});
            std::vector<std::unique_ptr<GuardedImage>> inputs;
            std::vector<IP::ImageRef> refs;
            for (int i = 0; i < family->inputCount; ++i) {
                inputs.push_back(std::make_unique<GuardedImage>(
                    ImageLayout{band, refFormat(family->inputFormat(FormatSuffix::U8R2, i)).pixelBytes}));
                inputs.back()->fill(0);
                refs.push_back(inputs.back()->ref());
            }
            std::vector<const IP::ImageRef *> pointers;
            for (auto &r : refs)
                pointers.push_back(&r);
            Image::Progress progress;
            TierScope scope(tier);
            family->run(FormatSuffix::U8R2, out.ref(), pointers.data(), band, progress, family->paramSets.front());
            EXPECT_EQ(Kernels::lastTierRan(), int(tier)) << family->name << " on " << tierName(tier);
        }
}

// One pixel of P, Q, T (R, G, B, A) through the final kernel.
float finalSum(const Rgba &p, const Rgba &q, const Rgba &t) {
    float px[4][4];
    std::memcpy(px[0], p.data(), 16);
    std::memcpy(px[1], q.data(), 16);
    std::memcpy(px[2], t.data(), 16);
    const IP::Rect one{0, 0, 1, 1};
    auto ref = [&](float *data) { return IP::ImageRef{one, reinterpret_cast<std::uint8_t *>(data), 16}; };
    Image::Progress progress;
    Kernels::affineSimilarityFinal(ref(px[3]), ref(px[0]), ref(px[1]), ref(px[2]), one, progress);
    EXPECT_EQ(px[3][0], px[3][3]);
    return px[3][0];
}

TEST(AffineSimilarityKernels, WorkedValues) {
    EXPECT_EQ(finalSum({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
    // P = 0 divides by 1: q = 0.25, a term of 4 * 0.75.
    EXPECT_EQ(finalSum({0, 0, 0, 0}, {4, 0, 0, 0}, {1, 0, 0, 0}), 3.0f);
    // T <= 0 (also -0) counts max(P, Q) whole; T^2 = P Q with T > 0 gives 0.
    EXPECT_EQ(finalSum({2, 1, 0, 0}, {3, 5, 0, 0}, {-1, -0.0f, 0, 0}), 8.0f);
    EXPECT_EQ(finalSum({4, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}), 0.0f);
    EXPECT_LT(finalSum({4, 0, 0, 0}, {1, 0, 0, 0}, {3, 0, 0, 0}), 0.0f); // q > 1: negative, stored as is

    // The weight: x = 1 and red +-0.5 gives exp(-0.5) = 0.60653, stored per format.
    struct W {
        FormatSuffix format;
        int pixelBytes;
        std::uint32_t expected;
    } cases[] = {{FormatSuffix::U8R0, 4, 155},
                 {FormatSuffix::U16W32768R1, 8, 19875},
                 {FormatSuffix::U16W65535R0, 8, 39749},
                 {FormatSuffix::S16W16384R0, 8, 9937}};
    for (const W &c : cases)
        for (float red : {0.5f, -0.5f}) {
            float in[4] = {red, 7, 7, 7};
            // R1 keeps red at memory position 1.
            if (c.format == FormatSuffix::U16W32768R1)
                in[0] = 7, in[1] = red;
            alignas(16) std::uint8_t out[16] = {};
            const IP::Rect one{0, 0, 1, 1};
            Image::Progress progress;
            Kernels::affineSimilarityExp(c.format, IP::ImageRef{one, out, 16},
                                         IP::ImageRef{one, reinterpret_cast<std::uint8_t *>(in), 16}, one, progress,
                                         1.0f);
            for (int ch = 0; ch < 4; ++ch) {
                std::uint32_t v = 0;
                if (c.pixelBytes == 4)
                    v = out[ch];
                else
                    std::memcpy(&v, out + 2 * ch, 2);
                EXPECT_EQ(v, c.expected) << IP::formatSuffixName(c.format) << " " << red;
            }
        }
}

} // namespace
} // namespace Vek::Test
