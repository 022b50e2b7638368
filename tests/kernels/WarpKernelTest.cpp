/*
 * Checks the warp kernel against a bilinear model written in plain scalar code. For each sample
 * format and each image placement it builds an image and an offset field, computes the expected
 * band once from the model, then runs the kernel on every tested tier into a fresh buffer and
 * compares the bytes. The model depends on no tier, so all tiers are held to one answer rather
 * than to each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/common/Dispatch.h"
#include "kernels/harness/TierScope.h"
#include "kernels/warp/Warp.h"

namespace {

using Vek::IP::FormatSuffix;
using Vek::IP::ImageRef;
using Vek::IP::Rect;

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Images far from the origin, where a float no longer holds every pixel position: the warp
// still samples as its formulas say, in 64-bit indexes, with the same bits on every tier.
// The bilinear model below spells those formulas out for 8-bit and float samples.
TEST(WarpKernel, FarFromTheOriginEveryTierFollowsTheFormulas) {
    // Between 2^25 and 2^26 neighbouring floats are 4 apart. This value, 33554438, lies halfway
    // between two of them and becomes 33554440 as a float.
    constexpr std::int32_t far = (1 << 25) + 6;
    struct Case {
        const char *name;
        Rect image, field, band;
    };
    // The bands reach past the image on all four sides. The first also starts two rows above its
    // field, and the second overhangs its field on every side, so both clamps in the model are
    // needed.
    const Case cases[] = {
        {"right, above", {far, -far - 30, far + 23, -far - 13}, {far - 4, -far - 30, far + 30, -far - 10},
         {far - 3, -far - 32, far + 26, -far - 11}},
        {"left, below", {-far - 21, far, -far, far + 9}, {-far - 21, far + 2, -far - 5, far + 9},
         {-far - 24, far - 1, -far + 2, far + 11}},
    };
    for (FormatSuffix format : {FormatSuffix::U8R0, FormatSuffix::F32R1}) {
        const bool isFloat = format == FormatSuffix::F32R1;
        const std::int64_t pb = isFloat ? 16 : 4;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (isFloat ? " float" : " 8-bit"));
            const std::int64_t iw = c.image.width(), ih = c.image.height();
            std::vector<std::uint8_t> image(std::size_t(iw * ih * pb));
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = std::uint8_t(i * 37 + i / 7);
            // The byte pattern read as floats could hold NaNs or infinities, so it is overwritten
            // with values from -18.5 to 18.5.
            if (isFloat)
                for (std::size_t i = 0; i < image.size() / 4; ++i) {
                    const float v = float(int(i * 13 % 101) - 50) * 0.37f;
                    std::memcpy(image.data() + 4 * i, &v, 4);
                }
            const std::int64_t fw = c.field.width(), fh = c.field.height();
            std::vector<float> field(std::size_t(fw * fh * 4));
            // Offsets run from -9.0 to 8.5 in x and from -8.0 to 7.0 in y; the other two channels
            // stay 0.
            for (std::int64_t i = 0; i < fw * fh; ++i) {
                field[std::size_t(4 * i)] = float(i % 11) * 1.75f - 9.0f;
                field[std::size_t(4 * i + 1)] = float(i % 7) * 2.5f - 8.0f;
            }
            const std::int64_t ow = c.band.width(), oh = c.band.height();
            const ImageRef img{c.image, image.data(), iw * pb};
            // The field upside down in memory (negative row distance).
            const ImageRef fld{c.field, reinterpret_cast<std::uint8_t *>(field.data() + (fh - 1) * fw * 4),
                               -fw * 16};
            std::vector<std::uint8_t> expected(std::size_t(ow * oh * pb));
            for (std::int64_t y = c.band.y0; y < c.band.y1; ++y)
                for (std::int64_t x = c.band.x0; x < c.band.x1; ++x) {
                    const float *f = reinterpret_cast<const float *>(
                        fld.pixelAddress(clampTo(x, c.field.x0, c.field.x1 - 1), clampTo(y, c.field.y0, c.field.y1 - 1), 16));
                    // The sum is rounded to float before it is limited to two pixels before the
                    // first and one past the last. The limits are converted to float as well, so
                    // they round the same way at these distances.
                    const auto position = [](std::int64_t at, float u, std::int64_t first, std::int64_t last) {
                        return std::fmin(std::fmax(float(at) + u, float(first - 2)), float(last + 1));
                    };
                    const float sx = position(x, f[0], c.image.x0, c.image.x1 - 1);
                    const float sy = position(y, f[1], c.image.y0, c.image.y1 - 1);
                    const float flx = std::floor(sx), fly = std::floor(sy), fx = sx - flx, fy = sy - fly;
                    // The step to the next pixel has to be taken on the integer: 33554440 + 1 is
                    // 33554441 here, but in float it would round back to 33554440.
                    const std::int64_t ix = std::int64_t(flx), iy = std::int64_t(fly);
                    const std::int64_t x0 = clampTo(ix, c.image.x0, c.image.x1 - 1);
                    const std::int64_t x1 = clampTo(ix + 1, c.image.x0, c.image.x1 - 1);
                    const std::int64_t y0 = clampTo(iy, c.image.y0, c.image.y1 - 1);
                    const std::int64_t y1 = clampTo(iy + 1, c.image.y0, c.image.y1 - 1);
                    const float w[4] = {(1.0f - fx) * (1.0f - fy), (1.0f - fy) * fx, (1.0f - fx) * fy, fy * fx};
                    const std::uint8_t *taps[4] = {img.pixelAddress(x0, y0, pb), img.pixelAddress(x1, y0, pb),
                                                   img.pixelAddress(x0, y1, pb), img.pixelAddress(x1, y1, pb)};
                    std::uint8_t *o = expected.data() + ((y - c.band.y0) * ow + (x - c.band.x0)) * pb;
                    for (int ch = 0; ch < 4; ++ch) {
                        float s[4];
                        for (int k = 0; k < 4; ++k) {
                            if (isFloat)
                                std::memcpy(&s[k], taps[k] + 4 * ch, 4);
                            else
                                s[k] = float(taps[k][ch]);
                        }
                        // The taps are added strictly left to right. Float addition is not
                        // associative, and the comparison below is on exact bytes.
                        const float r = ((s[0] * w[0] + s[1] * w[1]) + s[2] * w[2]) + s[3] * w[3];
                        if (isFloat)
                            std::memcpy(o + 4 * ch, &r, 4);
                        else
                            o[ch] = std::uint8_t(std::int32_t(r));
                    }
                }
            for (Vek::Tier tier : Vek::Test::testedTiers()) {
                SCOPED_TRACE(Vek::tierName(tier));
                Vek::Test::TierScope scope(tier);
                // The 0xA5 fill makes a pixel the kernel skipped differ from the expected one,
                // unless that happens to hold the same bytes.
                std::vector<std::uint8_t> out(expected.size(), 0xA5);
                Vek::Image::Progress progress;
                Vek::Kernels::warp(format, ImageRef{c.band, out.data(), ow * pb}, img, fld, c.band, progress);
                EXPECT_EQ(Vek::Kernels::lastTierRan(), int(tier));
                EXPECT_EQ(out, expected);
            }
        }
    }
}

} // namespace
