// The high-pass kernels: worked values on every tier, the weight constant, non-finite
// detail, a static input at full threshold, partial coverage with guard pages, progress,
// and the named row and group functions against the entries.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/KernelFamilies.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/NamedRoutines.h"
#include "kernels/harness/ProgressRecorder.h"
#include "kernels/harness/TierScope.h"
#include "kernels/highpass/HighPass.h"
#include "kernels/highpass/HighPassModel.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;
using Kernels::RowCursor;
using Kernels::RowSpan;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The four kernels: N divides the detail by its alpha, Threshold weights the difference by its
// length, ThresholdN does both.
enum class Kind { Plain, N, Threshold, ThresholdN };

// Maps a kind to its family, through which the tests reach both the kernel entry and the scalar
// model.
const KernelFamily &familyOf(Kind k) {
    switch (k) {
    case Kind::Plain:
        return addHighPassFamily();
    case Kind::N:
        return addHighPassNFamily();
    case Kind::Threshold:
        return addHighPassThresholdFamily();
    case Kind::ThresholdN:
        return addHighPassThresholdNFamily();
    }
    // The switch returns for the four enumerators; this line gives the function a result on the
    // remaining path.
    return addHighPassFamily();
}

// The order is a contract with the list of named routines: the last test uses one index for both,
// so a swap here would compare one kernel's row routine with another's entry.
constexpr Kind kAllKinds[] = {Kind::Plain, Kind::N, Kind::Threshold, Kind::ThresholdN};

// One pixel in memory order: integer samples or floats.
std::vector<std::uint8_t> pixelBytes(FormatSuffix f, std::initializer_list<double> values) {
    // The buffer has the size of one pixel, so a case must not list more values than the format
    // has samples. Values are raw samples for integer formats (0 to 255 for 8-bit), not fractions.
    const RefFormat r = refFormat(f);
    std::vector<std::uint8_t> b(std::size_t(r.pixelBytes));
    int i = 0;
    for (double v : values) {
        switch (r.kind) {
        case RefFormat::Float: {
            // The cases hold doubles. Narrowing here gives the float the kernel reads, and NaN and
            // infinities survive it.
            const float x = float(v);
            std::memcpy(b.data() + 4 * i, &x, 4);
            break;
        }
        case RefFormat::Unsigned8:
            b[i] = std::uint8_t(v);
            break;
        default: {
            // Signed samples may be negative, and converting a negative double straight to an
            // unsigned type is undefined. Through int32 the value wraps to its two's complement
            // bits: -16384 becomes 0xC000. 65535 fits in int32 as well, so one path serves the
            // signed and unsigned 16-bit formats.
            const std::uint16_t s = std::uint16_t(std::int32_t(v));
            std::memcpy(b.data() + 2 * i, &s, 2);
        }
        }
        ++i;
    }
    return b;
}

// One case: a pixel for each input, the threshold and the pixel expected with and without fusing.
// Plain and N ignore x. The initializer lists do not own their numbers; they stay valid because
// the cases are brace-initialized in a static array, whose backing arrays live as long as it does.
// A Worked filled by assignment from a temporary list would dangle.
struct Worked {
    const char *what;
    Kind kind;
    FormatSuffix format;
    std::initializer_list<double> in0, in1; // memory order, layer format
    std::initializer_list<double> in2;      // memory order, floats
    float x;
    std::initializer_list<double> fused, separate; // output, memory order
};

// The worked cases, each proving one step of a kernel's arithmetic (w: the weight at x = 0.5).
namespace worked {
// 2^-25, the error of the float nearest 1/3 once multiplied by 3. It is far below the spacing of
// floats near 1, so it survives only when the product is not rounded before 1 is subtracted.
const double u25 = std::ldexp(1.0, -25);
// Computed in float and widened, which is exact, so float(w) in the cases gives back the same
// bits.
const double w = double(std::exp(-0.5f));
// Output alpha is in0's, so the alphas given for in1 and in2 are chosen to differ from it and
// would show if mixed up. Integer results are rounded once, at the store: in the first case green
// is 200/255 + (0.25 - 10/255) = 0.995, times 255 is 253.75, stored as 254, and blue falls below 0
// and clamps. Exact halves go to the even value, 0.5 to 0 and 1.5 to 2.
const Worked cases[] = {
        {"8-bit rounding and clamps",
         Kind::Plain,
         FormatSuffix::U8R0,
         {0, 200, 10, 77},
         {0, 10, 200, 3},
         {0.5, 0.25, 0.25, 9},
         1,
         {128, 254, 0, 77},
         {128, 254, 0, 77}},
        {"8-bit halves",
         Kind::Plain,
         FormatSuffix::U8R0,
         {0, 0, 255, 0},
         {0, 0, 0, 255},
         {0.0019607844, 0.005882353, 0.5, 1},
         1,
         {0, 2, 255, 0},
         {0, 2, 255, 0}},
        // Alpha first: red at byte 1 pairs with the detail's float 1.
        {"alpha-first order",
         Kind::Plain,
         FormatSuffix::U8R1,
         {77, 0, 200, 10},
         {3, 0, 10, 200},
         {9, 0.5, 0.25, 0.25},
         1,
         {77, 128, 254, 0},
         {77, 128, 254, 0}},
        {"difference before sum",
         Kind::Plain,
         FormatSuffix::F32R0,
         {0.9, 1, -5, 0.25},
         {0.1, 16777216, 0, 7},
         {0.5, 16777218, 1.5, 8},
         1,
         {0.9f + (0.5f - 0.1f), 3, -3.5, 0.25},
         {0.9f + (0.5f - 0.1f), 3, -3.5, 0.25}},
        {"signed 16-bit clamps to [0, 16384]",
         Kind::Plain,
         FormatSuffix::S16W16384R0,
         {-16384, 8192, 16384, -5},
         {0, 0, 0, 0},
         {0.25, 0.25, 0.25, 0},
         1,
         {0, 12288, 16384, 0},
         {0, 12288, 16384, 0}},
        // N: 1/3 times 3 less 1 rounds once to 2^-25; a rounded product gives 0.
        {"fused unpremultiply",
         Kind::N,
         FormatSuffix::F32R0,
         {0, 0.2, 0, 1},
         {1, 0.1, 0, 0},
         {3, 0, 0, 3},
         1,
         {u25, 0.2f + -0.1f, 0, 1},
         {0, 0.2f + -0.1f, 0, 1}},
        {"detail alpha 0.5",
         Kind::N,
         FormatSuffix::F32R2,
         {0.2, 0.2, 0.2, 0.5},
         {0.1, 0, 0, 9},
         {0.25, 0, 0, 0.5},
         1,
         {0.2f + (0.5f - 0.1f), 0.2, 0.2, 0.5},
         {0.2f + (0.5f - 0.1f), 0.2, 0.2, 0.5}},
        {"negative alpha divides by 1",
         Kind::N,
         FormatSuffix::F32R1,
         {1, 0.5, 0.5, 0.5},
         {0, 0.25, 0.25, 0.25},
         {-2, 0.5, 0.5, 0.5},
         1,
         {1, 0.75, 0.75, 0.75},
         {1, 0.75, 0.75, 0.75}},
        {"NaN alpha",
         Kind::N,
         FormatSuffix::F32R3,
         {1, 0.5, 0.5, 0.5},
         {0, 0.25, 0.25, 0.25},
         {kNaN, 0.5, 0.5, 0.5},
         1,
         {1, 0.75, 0.75, 0.75},
         {1, 0.75, 0.75, 0.75}},
        {"infinite alpha drops the detail",
         Kind::N,
         FormatSuffix::F32R0,
         {0.5, 0.5, 0.5, 1},
         {0.25, 0, 0.5, 0},
         {3, 3, 3, kInf},
         1,
         {0.25, 0.5, 0, 1},
         {0.25, 0.5, 0, 1}},
        {"8-bit N with a cleared detail is in0",
         Kind::N,
         FormatSuffix::U8R2,
         {1, 128, 254, 33},
         {0, 0, 0, 200},
         {0, 0, 0, 0},
         1,
         {1, 128, 254, 33},
         {1, 128, 254, 33}},
        // Threshold at x = 0.5 (k = -2): d = (0.5, 0, 0), w = expf(-0.5).
        {"threshold 0.5",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0.2, 0.2, 0.2, 1},
         {0.25, 0.5, 0.5, 4},
         {0.75, 0.5, 0.5, 5},
         0.5f,
         {std::fma(float(w), 0.5f, 0.2f), 0.2, 0.2, 1},
         {float(w) * 0.5f + 0.2f, 0.2, 0.2, 1}},
        {"threshold N 0.5",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0.2, 0.2, 0.2, 1},
         {0, 0, 0, 4},
         {0.25, 0, 0, 0.5},
         0.5f,
         {0.503265321f, 0.2, 0.2, 1},
         {0.503265321f, 0.2, 0.2, 1}},
        // |d| = 1 against x: w = expf(k) shows k.
        {"k at x = 0.25 is -8",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {1, 0, 0, 0},
         0.25f,
         {std::exp(-8.0f), 0, 0, 0},
         {std::exp(-8.0f), 0, 0, 0}},
        {"k at x = 0.1 is -49.999996",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {1, 0, 0, 0},
         0.1f,
         {std::exp(-49.9999962f), 0, 0, 0},
         {std::exp(-49.9999962f), 0, 0, 0}},
        {"x below 0.0316 acts as 0",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {0.1, 0, 0, 0},
         -0.02f,
         {std::exp(0.1f * 0.1f * -499.999969f) * 0.1f, 0, 0, 0},
         {std::exp(0.1f * 0.1f * -499.999969f) * 0.1f, 0, 0, 0}},
        {"a far detail leaves in0 exactly",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0.3, -0.0, 7, 2},
         {0, 0, 0, 0},
         {20, 0, 0, 1},
         0.5f,
         {0.3, -0.0, 7, 2},
         {0.3, -0.0, 7, 2}},
        {"16-bit threshold keeps in0 where d = 0",
         Kind::ThresholdN,
         FormatSuffix::U16W65535R0,
         {65535, 1, 40000, 12345},
         {0, 65535, 0, 0},
         {0, 1, 0, 0},
         0.0f,
         {65535, 1, 40000, 12345},
         {65535, 1, 40000, 12345}},
        // Non-finite details: a weight of 0 keeps in0, a weight of 1 adds d, NaN stays NaN.
        {"infinite detail has weight 0",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {kInf, 0, 0, 1},
         0.5f,
         {0.2, 0.3, 0.4, 1},
         {0.2, 0.3, 0.4, 1}},
        {"overflowing length has weight 0",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {1e30, -1e30, 0, 1},
         0.5f,
         {0.2, 0.3, 0.4, 1},
         {0.2, 0.3, 0.4, 1}},
        {"subnormal alpha: infinite detail, weight 0",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {0.5, 0.5, 0.5, 1e-40},
         0.5f,
         {0.2, 0.3, 0.4, 1},
         {0.2, 0.3, 0.4, 1}},
        {"infinite threshold has weight 1",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {kInf, 0.5, 0, 1},
         -kInf,
         {kInf, 0.3f + 0.5f, 0.4, 1},
         {kInf, 0.3f + 0.5f, 0.4, 1}},
        {"NaN threshold has weight 1",
         Kind::ThresholdN,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {0.5, 0.5, 0, 1},
         kNaN,
         {0.2f + 0.5f, 0.3f + 0.5f, 0.4, 1},
         {0.2f + 0.5f, 0.3f + 0.5f, 0.4, 1}},
        {"NaN detail stays NaN",
         Kind::Threshold,
         FormatSuffix::F32R0,
         {0.2, 0.3, 0.4, 1},
         {0, 0, 0, 0},
         {kNaN, 0, 0, 1},
         0.5f,
         {kNaN, kNaN, kNaN, 1},
         {kNaN, kNaN, kNaN, 1}},
        {"8-bit infinite detail keeps in0",
         Kind::ThresholdN,
         FormatSuffix::U8R0,
         {10, 20, 30, 40},
         {0, 0, 0, 0},
         {kInf, -kInf, 0, 1},
         0.5f,
         {10, 20, 30, 40},
         {10, 20, 30, 40}},
        {"8-bit NaN detail stores 0",
         Kind::Threshold,
         FormatSuffix::U8R0,
         {10, 20, 30, 40},
         {0, 0, 0, 0},
         {kNaN, 0, 0, 1},
         0.5f,
         {0, 0, 0, 40},
         {0, 0, 0, 40}},
        {"8-bit unweighted infinities clamp",
         Kind::N,
         FormatSuffix::U8R0,
         {10, 20, 30, 40},
         {0, 0, 0, 0},
         {kInf, -kInf, kNaN, 1},
         1,
         {255, 0, 0, 40},
         {255, 0, 0, 40}},
    };
} // namespace worked

// Every pixel of a 7 x 3 band (the head, full groups and the tail) holds the same pixel, so
// each case runs through masked and full groups alike.
TEST(HighPass, WorkedValuesOnEveryTier) {
    const Rect band{0, 0, 7, 3};
    for (Tier tier : testedTiers())
        for (const Worked &c : worked::cases) {
            // The detail keeps the layer's channel order, so the in2 values of a case are listed
            // in the same order as its other pixels.
            const FormatSuffix detail = refFloatFormat(c.format);
            const std::vector<std::uint8_t> pixels[3] = {pixelBytes(c.format, c.in0), pixelBytes(c.format, c.in1),
                                                         pixelBytes(detail, c.in2)};
            // The images are held by pointer so that growing the vector moves the pointers and not
            // the images, whose addresses the refs carry.
            std::vector<std::unique_ptr<GuardedImage>> images;
            std::vector<IP::ImageRef> refs;
            for (const auto &pixel : pixels) {
                images.push_back(std::make_unique<GuardedImage>(ImageLayout{band, int(pixel.size()), 0, false, -1}));
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 7; ++x)
                        std::memcpy(images.back()->pixel(x, y), pixel.data(), pixel.size());
                refs.push_back(images.back()->ref());
            }
            // Taken after the loop, when refs has stopped growing; a later push_back could move
            // its elements and leave these pointers dangling.
            const IP::ImageRef *inputs[] = {&refs[0], &refs[1], &refs[2]};
            GuardedImage out(ImageLayout{band, int(pixels[0].size()), 0, false, 4});
            Image::Progress progress;
            {
                // The scope covers the run alone. It throws if the machine does not run the tier,
                // and its end lifts the mask again before the results are checked.
                TierScope scope(tier);
                // The same one-value parameter list serves the four kinds, since the families
                // without a threshold do not read it.
                EXPECT_TRUE(familyOf(c.kind).run(c.format, out.ref(), inputs, band, progress, {c.x}));
            }
            const std::vector<std::uint8_t> expected = pixelBytes(c.format, tierFuses(tier) ? c.fused : c.separate);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 7; ++x) {
                    bool same = true;
                    // Floats need their own comparison: NaN is unequal to itself under ==, and
                    // comparing bytes would tie the case to one NaN payload.
                    if (refFormat(c.format).kind == RefFormat::Float) {
                        for (int m = 0; m < 4; ++m) {
                            float a, e;
                            std::memcpy(&a, out.pixel(x, y) + 4 * m, 4);
                            std::memcpy(&e, expected.data() + 4 * m, 4);
                            same = same && sameFloat(a, e);
                        }
                    } else {
                        // Integer samples have one representation for each value, so the bytes
                        // must match exactly, alpha included.
                        same = std::memcmp(out.pixel(x, y), expected.data(), expected.size()) == 0;
                    }
                    EXPECT_TRUE(same) << c.what << " on " << tierName(tier) << " at (" << x << ", " << y << ")";
                }
        }
}

// The weight constant: k = -0.5 / max(x^2, 0.001), so k(0.5) = -2, and every |x| below
// 0.0316 gives -499.99997; a negative x acts as its absolute value.
TEST(HighPass, WeightConstant) {
    // Exact comparisons, because the kernels' results are checked bit for bit against models built
    // on this constant. 0.5 and 0.25 have exact squares, so k is exact too.
    EXPECT_EQ(HighPassModel::weightConstant(0.5f), -2.0f);
    EXPECT_EQ(HighPassModel::weightConstant(0.25f), -8.0f);
    // The square of 0.1f rounds to a float slightly above 0.01, so k falls just short of -50.
    EXPECT_EQ(HighPassModel::weightConstant(0.1f), -49.9999962f);
    // At 0 the floor applies. The float nearest 0.001 is slightly larger than 0.001, which is why
    // k is not -500.
    EXPECT_EQ(HighPassModel::weightConstant(0.0f), -499.999969f);
    // (-0.03)^2 = 0.0009 is below the floor, so this gives the same k as 0.
    EXPECT_EQ(HighPassModel::weightConstant(-0.03f), -499.999969f);
    EXPECT_EQ(HighPassModel::weightConstant(-0.5f), -2.0f);
    // Where x * x overflows, k is -0: the weight is 1, as at an infinite threshold.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(HighPassModel::weightConstant(-3e19f)), 0x80000000u);
}

// At Threshold 100 % the correction runs AddHighPassN. On a static input the detail is the
// blurred frame itself (premultiplied, in float) and in1 the same blur stored in the layer
// format, so the output may differ from the frame only by that store's rounding.
TEST(HighPass, StaticInputAtFullThresholdKeepsTheFrame) {
    const Rect band{0, 0, 29, 6};
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const RefFormat r = refFormat(f);
            // The bound below counts steps of the integer format, of which a float layer has none.
            if (r.kind == RefFormat::Float)
                continue;
            GuardedImage frame(ImageLayout{band, r.pixelBytes, 0, false, -1});
            GuardedImage blurred(ImageLayout{band, r.pixelBytes, 0, false, -1});
            GuardedImage detail(ImageLayout{band, 16, 0, false, -1});
            GuardedImage out(ImageLayout{band, r.pixelBytes, 0, false, -1});
            // The seed depends on the format and not on the tier, so each tier gets the same
            // pixels and a failure can be repeated.
            std::uint32_t seed = 12345u + std::uint32_t(fi);
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 29; ++x) {
                    Rgba frameValue, blur;
                    for (int c = 0; c < 4; ++c) {
                        // A linear congruential step modulo 2^32. Its low bits repeat after short
                        // periods, so the lowest eight are shifted out before use.
                        seed = seed * 1664525u + 1013904223u;
                        // A whole sample from 0 to white, scaled to a fraction, so the frame is
                        // meant to hold values the format can represent and the comparison starts
                        // from a known step.
                        frameValue[c] = float(std::int64_t(seed >> 8) % std::int64_t(r.white + 1)) * r.scale;
                        seed = seed * 1664525u + 1013904223u;
                        // 24 random bits over 2^24: a value in [0, 1) that a float holds exactly.
                        // It usually falls between two steps of the format, which gives the store
                        // of the blur something to round.
                        blur[c] = float(seed >> 8) * (1.0f / 16777216.0f);
                    }
                    encodePixel(f, frameValue, frame.pixel(x, y));
                    encodePixel(f, blur, blurred.pixel(x, y));
                    // 1 / 0.75 has no exact float, so the kernel's division by alpha is a real
                    // computation here and does not cancel by itself.
                    const float alpha = 0.75f;
                    // The detail carries the blur before its rounding; the kernel divides by alpha
                    // again and subtracts the rounded copy, leaving just the rounding error.
                    Rgba premultiplied = {blur[0] * alpha, blur[1] * alpha, blur[2] * alpha, alpha};
                    encodePixel(refFloatFormat(f), premultiplied, detail.pixel(x, y));
                }
            const IP::ImageRef a = frame.ref(), b = blurred.ref(), d = detail.ref();
            const IP::ImageRef *inputs[] = {&a, &b, &d};
            Image::Progress progress;
            {
                TierScope scope(tier);
                addHighPassNFamily().run(f, out.ref(), inputs, band, progress, {1.0f});
            }
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 29; ++x) {
                    const Rgba got = decodePixel(f, out.pixel(x, y)), want = decodePixel(f, frame.pixel(x, y));
                    // The blur's store is off by up to half a step, and storing the output can
                    // turn that into a whole one. In 8 bits, a blur of 127.5 stored as 128 leaves
                    // -0.5, so a frame value of 101 becomes 100.5 and may be stored as 100. The
                    // extra 1e-3 allows for the float arithmetic.
                    for (int c = 0; c < 4; ++c)
                        EXPECT_LE(std::fabs(got[c] - want[c]) * r.white, 1.0f + 1e-3f)
                            << IP::formatSuffixName(f) << " on " << tierName(tier) << " channel " << c;
                }
        }
}

// Inputs that cover part of the band: in1 holds one middle row ending five columns before
// the band's right end, in2 starts three rows below the band's top, and the output starts
// one column late. Every band pixel the output holds must follow the model (missing inputs
// as zero); no byte outside the band may change. Images end at guard pages.
TEST(HighPass, PartialCoverageFollowsTheModel) {
    // Columns 5 to 27 and rows 2 to 8, with the ends exclusive. The offset from 0 catches code
    // that takes band coordinates for image coordinates.
    const Rect band{5, 2, 5 + 23, 2 + 7};
    // in0 covers the whole band. in1 holds just row 5, columns 5 to 22, and in2 rows 5 to 8 from
    // one column before the band. So rows 2 to 4 have in0 alone, row 5 has three inputs up to
    // column 22, and rows 6 to 8 lack in1.
    const Rect bounds[3] = {Rect{0, 0, 40, 20}, Rect{band.x0, band.y0 + 3, band.x1 - 5, band.y0 + 4},
                            Rect{band.x0 - 1, band.y0 + 3, band.x1, band.y1}};
    // The output lacks the band's column 5 but reaches past the band by a row above, a row below
    // and two columns on the right, which must stay untouched.
    const Rect outBounds{band.x0 + 1, band.y0 - 1, band.x1 + 2, band.y1 + 1};
    for (Kind kind : kAllKinds)
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const KernelFamily &family = familyOf(kind);
            std::vector<std::unique_ptr<GuardedImage>> images;
            std::vector<IP::ImageRef> refs;
            for (int i = 0; i < 3; ++i) {
                const FormatSuffix inF = family.inputFormat(f, i);
                images.push_back(
                    std::make_unique<GuardedImage>(ImageLayout{bounds[i], refFormat(inF).pixelBytes, 0, i == 1, -1}));
                // The seed differs between the three inputs of a format, so reading the wrong
                // image cannot pass by equal contents.
                fillRandom(*images.back(), inF, std::uint32_t(31 * fi + i));
                refs.push_back(images.back()->ref());
            }
            const IP::ImageRef *inputs[] = {&refs[0], &refs[1], &refs[2]};
            // The inputs are made outside this loop, so the tiers are compared on identical bytes.
            for (Tier tier : testedTiers()) {
                GuardedImage out(ImageLayout{outBounds, refFormat(f).pixelBytes, 0, false, 8});
                out.fill(0xA5);
                // The expected bytes start as the filled output and the model overwrites just the
                // band pixels. One comparison then checks both the results and the bytes that must
                // not change.
                std::vector<std::uint8_t> expected = out.snapshot();
                for (std::int64_t y = band.y0; y < band.y1; ++y)
                    for (std::int64_t x = band.x0; x < band.x1; ++x) {
                        if (!out.contains(x, y))
                            continue;
                        Rgba in[3];
                        // With in1 and in2 both missing, the difference is 0 and the model returns
                        // in0's colour; the zero alpha is replaced by a divisor of 1.
                        for (int i = 0; i < 3; ++i)
                            in[i] = images[i]->contains(x, y)
                                        ? decodePixel(family.inputFormat(f, i), images[i]->pixel(x, y))
                                        : Rgba{0, 0, 0, 0};
                        // The two threshold kinds use 0.3, so k is about -5.6 and random details
                        // get weights well inside 0 to 1; the other two ignore it.
                        const Rgba r = family.reference(in, {0.3f}, tierFuses(tier));
                        // The pixel's distance from the start of the region is also its offset in
                        // the snapshot, so the strides and margins of the image need not be worked
                        // out here.
                        encodePixel(f, r, expected.data() + (out.pixel(x, y) - out.regionBegin()));
                    }
                Image::Progress progress;
                {
                    TierScope scope(tier);
                    family.run(f, out.ref(), inputs, band, progress, {0.3f});
                }
                const std::vector<std::uint8_t> after = out.snapshot();
                // NaN payloads may differ: compare floats as floats.
                const bool isFloat = refFormat(f).kind == RefFormat::Float;
                // Mismatches are counted and reported once, since a broken kernel would otherwise
                // print a failure for each sample.
                int bad = 0;
                // Float layers are walked four bytes at a time. The fill pattern 0xA5A5A5A5 is a
                // finite float, so untouched margins also get the bitwise check.
                for (std::size_t i = 0; i < after.size(); i += isFloat ? 4 : 1) {
                    bool ok;
                    if (isFloat) {
                        float a, e;
                        std::memcpy(&a, after.data() + i, 4);
                        std::memcpy(&e, expected.data() + i, 4);
                        // An expected NaN accepts another NaN of different payload; other values
                        // must agree in their bits, so +0 in place of -0 counts as a mismatch.
                        ok = sameFloat(a, e) && (std::isnan(e) || std::memcmp(&a, &e, 4) == 0);
                    } else {
                        ok = after[i] == expected[i];
                    }
                    if (!ok)
                        ++bad;
                }
                EXPECT_EQ(bad, 0) << family.name << " " << IP::formatSuffixName(f) << " on " << tierName(tier);
            }
        }
}

// Progress is reported at the start of each block of 32 rows and not at the end, and a band
// without pixels makes no report and writes nothing.
TEST(HighPass, ProgressEvery32RowsAndEmptyBands) {
    for (Tier tier : testedTiers())
        for (Kind kind : kAllKinds) {
            // 70 rows make two full blocks and a last one of 6, so a partial block is covered as
            // well.
            const Rect bounds{0, 0, 6, 70};
            GuardedImage in0(ImageLayout{bounds, 4, 0, false, -1}), in1(ImageLayout{bounds, 4, 0, false, -1});
            GuardedImage in2(ImageLayout{bounds, 16, 0, false, -1}), out(ImageLayout{bounds, 4, 0, false, -1});
            const IP::ImageRef a = in0.ref(), b = in1.ref(), c = in2.ref();
            const IP::ImageRef *inputs[] = {&a, &b, &c};
            TierScope scope(tier);
            ProgressRecorder recorder;
            EXPECT_TRUE(familyOf(kind).run(FormatSuffix::U8R0, out.ref(), inputs, bounds, recorder, {0.5f}));
            // Pairs of the rows done so far and the total; there is no closing call with 70.
            const std::vector<std::pair<std::int64_t, std::int64_t>> calls = {{0, 70}, {32, 70}, {64, 70}};
            EXPECT_EQ(recorder.calls, calls);
            // Filled after the first run, so that a write by the empty run would show against the
            // pattern.
            out.fill(0xA5);
            const auto before = out.snapshot();
            // A fresh recorder, because the first one already holds three calls.
            ProgressRecorder none;
            // Nine rows but x0 = x1, so the band is empty by its width alone; a check of the
            // height would miss it. The run still returns true.
            EXPECT_TRUE(familyOf(kind).run(FormatSuffix::U8R0, out.ref(), inputs, Rect{3, 0, 3, 9}, none, {0.5f}));
            EXPECT_TRUE(none.calls.empty());
            EXPECT_EQ(out.snapshot(), before);
        }
}

// ---- named row and group functions ------------------------------------------------------

// Each tier's named routines, from the list the family header declares them from, one line
// per kind in the order of kAllKinds.
VEK_NAMED_ROUTINES_BY_TIER(named, VEK_HIGH_PASS_KERNELS)

using NamedFunctions = decltype(named_portable());

// One tier's named functions, for a tier this machine runs.
NamedFunctions named(Tier tier) {
    return VEK_TIER_ROUTINES(tier, named);
}

// The row and group routines take the threshold's constant first where their line has one.
template <class Fn, class... Spans>
void callRow(Fn fn, const Rect &band, std::int32_t y, const float &k, Spans &&...s) {
    // Plain and N have no constant in their signatures. The choice is made at compile time from
    // the routine's type, so the call that does not fit is discarded instead of failing to
    // compile.
    if constexpr (std::is_invocable_v<Fn, const Rect &, std::int32_t, const float &, Spans...>)
        fn(band, y, k, s...);
    else
        fn(band, y, s...);
}
// The same choice for the group routines, which take neither band nor row: their position is given
// by the cursors alone.
template <class Fn, class... Images> void callGroup(Fn fn, const float &k, Images &&...images) {
    if constexpr (std::is_invocable_v<Fn, const float &, Images...>)
        fn(k, images...);
    else
        fn(images...);
}

// The address of image column x in row y, formed as an integer: it may lie outside the
// image and is then never read.
std::uint8_t *addressOf(const GuardedImage &image, std::int64_t x, std::int64_t y) {
    // Pointer arithmetic outside an image's storage is undefined, while unsigned integers wrap, so
    // a negative offset works. For in2, which starts at column 2 with 16-byte pixels, column 0
    // lies (0 - 2) * 16 = -32 bytes from the base.
    const IP::ImageRef r = image.ref();
    return reinterpret_cast<std::uint8_t *>(std::uintptr_t(r.base) + std::uintptr_t((y - r.bounds.y0) * r.rowStride) +
                                            std::uintptr_t((x - r.bounds.x0) * image.layout().pixelBytes));
}

// One band row of 11 pixels at output misalignment 8: in1 ends after six columns, in2
// starts at the third. The row routine with the images' spans, and the masked and full
// groups at the places the row pass puts them, store what the entry stores.
TEST(HighPass, NamedRowAndGroupFunctionsMatchTheEntry) {
    const Rect band{0, 0, 11, 1};
    const float x = 0.3f;
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const int P = refFormat(f).pixelBytes;
            // The three inputs overlap in columns 2 to 5, exactly one group of four, which the
            // full group at the end relies on.
            const Rect bounds[3] = {band, Rect{0, 0, 6, 1}, Rect{2, 0, 11, 1}};
            std::vector<std::unique_ptr<GuardedImage>> images;
            for (int i = 0; i < 3; ++i) {
                const FormatSuffix inF = i == 2 ? refFloatFormat(f) : f;
                images.push_back(std::make_unique<GuardedImage>(ImageLayout{bounds[i], i == 2 ? 16 : P, 0, false, 0}));
                fillRandom(*images.back(), inF, std::uint32_t(7 + fi + 100 * i));
            }
            const IP::ImageRef r0 = images[0]->ref(), r1 = images[1]->ref(), r2 = images[2]->ref();
            const IP::ImageRef *inputs[] = {&r0, &r1, &r2};
            const NamedFunctions routines = named(tier);
            // The named routines take the finished constant k where the entry takes x. A model
            // constant with other bits than the entry's own could make the byte comparisons below
            // fail.
            const float k = HighPassModel::weightConstant(x);
            // Checks one kernel in the current format and tier. The line holds, for each format,
            // the band, row, masked group and full group functions.
            const auto checkKind = [&](int kind, const auto &line) {
                const auto &[bandFn, rowFn, maskedFn, fullFn] = line[std::size_t(fi)];
                (void)bandFn;
                const KernelFamily &family = familyOf(kAllKinds[kind]);
                // Both outputs have the same misalignment, so the row is cut into the same groups
                // on either path.
                GuardedImage viaEntry(ImageLayout{band, P, 0, false, 8});
                GuardedImage viaRow(ImageLayout{band, P, 0, false, 8});
                Image::Progress progress;
                {
                    TierScope scope(tier);
                    family.run(f, viaEntry.ref(), inputs, band, progress, {x});
                }
                // Each cursor starts at band column 0, even for in2, whose first pixel is at
                // column 2; its span keeps the two columns before that from being read.
                std::uint8_t *cursors[4] = {viaRow.pixel(0, 0), addressOf(*images[0], 0, 0),
                                            addressOf(*images[1], 0, 0), addressOf(*images[2], 0, 0)};
                // The row routine advances the cursors through the pointers in the spans, so the
                // starting addresses are copied first for the checks and the groups below.
                std::uint8_t *const starts[4] = {cursors[0], cursors[1], cursors[2], cursors[3]};
                // The third and fourth values are the columns the image holds, end exclusive: in1
                // has 0 to 5 and in2 has 2 to 10.
                const RowSpan spans[4] = {{&cursors[0], starts[0], 0, 11, 1},
                                          {&cursors[1], starts[1], 0, 11, 1},
                                          {&cursors[2], starts[2], 0, 6, 1},
                                          {&cursors[3], starts[3], 2, 11, 1}};
                callRow(rowFn, band, 0, k, spans[0], spans[1], spans[2], spans[3]);
                EXPECT_EQ(std::memcmp(viaRow.pixel(0, 0), viaEntry.pixel(0, 0), std::size_t(11 * P)), 0)
                    << family.name << " row " << IP::formatSuffixName(f) << " on " << tierName(tier);
                // The head steps back by (8 mod 16) / P pixels; every cursor ends behind the last group.
                const int head = 8 / P;
                // Head and row are rounded up to whole groups of four, and the head is taken off
                // again. For 4-byte pixels (11 + 2 + 3) / 4 * 4 - 2 = 14; for 8 bytes the end is
                // 11, for 16 bytes 12.
                const int end = (11 + head + 3) / 4 * 4 - head;
                EXPECT_EQ(cursors[0], starts[0] + end * P) << family.name;
                // The detail's cursor moves by the same number of columns, but in steps of 16
                // bytes whatever the layer's pixel size.
                EXPECT_EQ(cursors[3], starts[3] + end * 16) << family.name;
                // Groups: all masked here (in1 and in2 cover part of the row) ...
                GuardedImage viaGroups(ImageLayout{band, P, 0, false, 8});
                // A second set of cursors over the same inputs, writing to a new image so that the
                // row routine's output cannot stand in for a missing group.
                std::uint8_t *g[4] = {viaGroups.pixel(0, 0), starts[1], starts[2], starts[3]};
                std::uint8_t *const gs[4] = {g[0], g[1], g[2], g[3]};
                // With 4-byte pixels the groups start at columns -2, 2, 6 and 10. The first and
                // last reach outside the row, and the spans mask those columns off.
                for (int column = -head; column < 11; column += 4) {
                    // Cursors are set anew from the column for each group, so the result does not
                    // depend on whether a group routine moves them. The signed cast keeps the step
                    // back for a negative column negative.
                    for (int i = 0; i < 4; ++i)
                        g[i] = gs[i] + std::intptr_t(column) * (i == 3 ? 16 : P);
                    callGroup(maskedFn, k, RowSpan{&g[0], gs[0], 0, 11, 0}, RowSpan{&g[1], gs[1], 0, 11, 0},
                              RowSpan{&g[2], gs[2], 0, 6, 0}, RowSpan{&g[3], gs[3], 2, 11, 0});
                }
                EXPECT_EQ(std::memcmp(viaGroups.pixel(0, 0), viaEntry.pixel(0, 0), std::size_t(11 * P)), 0)
                    << family.name << " masked groups " << IP::formatSuffixName(f) << " on " << tierName(tier);
                // ... and a full group where all four images hold columns 2 to 5.
                GuardedImage viaFull(ImageLayout{band, P, 0, false, 8});
                // A full group has no mask, so its cursors must point at columns that the four
                // images really hold; column 2 is the one start that fits.
                std::uint8_t *h[4] = {viaFull.pixel(2, 0), images[0]->pixel(2, 0), images[1]->pixel(2, 0),
                                      images[2]->pixel(2, 0)};
                // A cursor and its start, without a column range. Both point at column 2, so the
                // group begins with no offset between them.
                RowCursor c[4] = {{&h[0], h[0]}, {&h[1], h[1]}, {&h[2], h[2]}, {&h[3], h[3]}};
                callGroup(fullFn, k, c[0], c[1], c[2], c[3]);
                // Just the four pixels of the group are compared, since nothing else was written
                // to this image.
                EXPECT_EQ(std::memcmp(viaFull.pixel(2, 0), viaEntry.pixel(2, 0), std::size_t(4 * P)), 0)
                    << family.name << " full group " << IP::formatSuffixName(f) << " on " << tierName(tier);
            };
            // The routine lists of the kernels may differ in type, so they sit in a tuple that
            // needs constant indices. The fold calls checkKind for 0 to 3 in order, and the index
            // also selects the family.
            [&]<std::size_t... L>(std::index_sequence<L...>) {
                (checkKind(int(L), std::get<L>(routines)), ...);
            }
            (std::make_index_sequence<std::size(kAllKinds)>{});
        }
}

} // namespace
} // namespace Vek::Test
