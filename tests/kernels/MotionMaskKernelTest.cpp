// The affine-similarity kernels' worked values: the final sum's terms at the edges of its
// formula and the weight as each sample kind stores it. The guided-correlation and
// affine-similarity families' guard-page sweeps and dispatch slots run with the registry's
// (KernelSweepTest, TierFrameworkTest).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/affine/AffineSimilarity.h"
#include "kernels/harness/Reference.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;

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
