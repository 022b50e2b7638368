// DetectMotion and TemporalMultAddDetectMotion against a scalar model that reproduces the
// 32 x 32 tiles and the ring of running sums (the float results depend on where tiles start,
// so every case fixes its band), over all formats and tiers, with partial coverage, guard
// pages and canaries; the worked masks; progress and cancel; and the fused kernel against the
// unfused graph it replaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "core/Exception.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/KernelFamily.h"
#include "kernels/harness/MotionModel.h"
#include "kernels/harness/ProgressRecorder.h"
#include "kernels/harness/Reference.h"
#include "kernels/harness/TierScope.h"
#include "kernels/motion/DetectMotion.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- scalar model (kernels/harness/MotionModel.h) ---------------------------------------------

struct MotionCase {
    FormatSuffix format;
    bool multAdd;
    float limit, w;
    Rect band;
};

// Expected output bytes for the whole guarded output region (the snapshot elsewhere), one tile
// column at a time.
std::vector<std::uint8_t> model(const MotionCase &c, const GuardedImage &out, const InputView &in, bool fused) {
    std::vector<std::uint8_t> expected = out.snapshot();
    const FormatSuffix outF = c.multAdd ? refFloatFormat(c.format) : c.format;
    const MotionModel m{c.format, c.multAdd, c.limit, c.w, c.band};
    const Rect &band = c.band;
    float column[32];
    for (std::int64_t y = band.y0; y < band.y1; y += 32)
        for (std::int64_t px = band.x0; px < band.x1; ++px) {
            const std::int64_t last = std::min<std::int64_t>(y + 31, std::int64_t(band.y1) - 1);
            motionMaskColumn(m, in, px, last, fused, column);
            for (std::int64_t py = y; py <= last; ++py) {
                if (!out.contains(px, py))
                    continue;
                encodePixel(outF, motionOutput(m, in, px, py, column[py - y], fused),
                            expected.data() + (out.pixel(px, py) - out.regionBegin()));
            }
        }
    return expected;
}

int countDifferences(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b, bool floats) {
    int bad = 0;
    for (std::size_t i = 0; i < a.size(); i += floats ? 4 : 1) {
        if (floats) {
            float x, y;
            std::memcpy(&x, a.data() + i, 4);
            std::memcpy(&y, b.data() + i, 4);
            bad += sameFloat(x, y) ? 0 : 1;
        } else {
            bad += a[i] == b[i] ? 0 : 1;
        }
    }
    return bad;
}

// Input 1 close to input 0 (so masks take every value from 0 to 1): the frame itself, or in
// the multiply-add form the frame premultiplied by a weight, with a few pixels changed.
void fillRelated(GuardedImage &second, FormatSuffix secondFormat, const GuardedImage &first, FormatSuffix firstFormat,
                 bool premultiply, std::uint32_t seed) {
    const Rect &b = second.ref().bounds;
    std::uint32_t state = seed * 2654435761u + 17u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (std::int64_t y = b.y0; y < b.y1; ++y)
        for (std::int64_t x = b.x0; x < b.x1; ++x) {
            Rgba v = first.contains(x, y) ? decodePixel(firstFormat, first.pixel(x, y)) : Rgba{0.5f, 0.5f, 0.5f, 1};
            if (premultiply) {
                const float weights[] = {0.5f, 1.0f, 2.0f, 0.0f};
                const float a = weights[next() % 4];
                v = Rgba{v[0] * a, v[1] * a, v[2] * a, a};
            }
            const std::uint32_t pick = next() % 16;
            if (pick == 0)
                v[next() % 3] += 0.1f;
            else if (pick == 1)
                v[next() % 4] = 1.0f - v[0];
            else if (pick == 2 && premultiply)
                v[next() % 4] = kNaN;
            encodePixel(secondFormat, v, second.pixel(x, y));
        }
}

void runAgainstModel(const MotionCase &c, const Rect bounds[2], std::vector<std::string> &failures) {
    const FormatSuffix f1 = c.multAdd ? refFloatFormat(c.format) : c.format;
    const FormatSuffix outF = c.multAdd ? refFloatFormat(c.format) : c.format;
    GuardedImage in0(ImageLayout{bounds[0], refFormat(c.format).pixelBytes, 0, false, -1});
    GuardedImage in1(ImageLayout{bounds[1], refFormat(f1).pixelBytes, 0, true, -1});
    fillRandom(in0, c.format, std::uint32_t(c.band.x1 * 7 + int(c.format)));
    fillRelated(in1, f1, in0, c.format, c.multAdd, std::uint32_t(c.band.y1 + int(c.format)));
    const Rect outBounds{c.band.x0 - 1, c.band.y0 - 1, c.band.x1 + 1, c.band.y1 + 1};
    for (Tier tier : testedTiers()) {
        GuardedImage out(ImageLayout{outBounds, refFormat(outF).pixelBytes, 0, false, 4});
        out.fill(0xA5);
        InputView view{{&in0, &in1}, {c.format, f1}, c.band};
        const auto expected = model(c, out, view, tierFuses(tier));
        Image::Progress progress;
        {
            TierScope scope(tier);
            if (c.multAdd)
                Kernels::temporalMultAddDetectMotion(c.format, out.ref(), in0.ref(), in1.ref(), c.band, progress,
                                                     c.limit, c.w);
            else
                Kernels::detectMotion(c.format, out.ref(), in0.ref(), in1.ref(), c.band, progress, c.limit);
        }
        const int bad = countDifferences(out.snapshot(), expected, refFormat(outF).kind == RefFormat::Float);
        if (bad) {
            std::ostringstream s;
            s << (c.multAdd ? "TemporalMultAddDetectMotion " : "DetectMotion ") << IP::formatSuffixName(c.format)
              << " on " << tierName(tier) << " band {" << c.band.x0 << ", " << c.band.y0 << ", " << c.band.x1 << ", "
              << c.band.y1 << "} in0 {" << bounds[0].x0 << ", " << bounds[0].y0 << ", " << bounds[0].x1 << ", "
              << bounds[0].y1 << "} in1 {" << bounds[1].x0 << ", " << bounds[1].y0 << ", " << bounds[1].x1 << ", "
              << bounds[1].y1 << "}: " << bad << " values differ";
            failures.push_back(s.str());
        }
    }
}

// Bands wider and taller than a tile, one of them wider than the pieces a row is worked in
// (several hundred columns); inputs that reach past the band (interior tiles), match it (every
// tile clamped), end five columns early and start three rows late (the band reaches past the
// narrower input), or hold no pixel.
TEST(DetectMotion, MatchesTheTiledModel) {
    std::vector<std::string> failures;
    for (const Rect band : {Rect{-3, 5, -3 + 45, 5 + 37}, Rect{-3, 5, -3 + 613, 5 + 11}}) {
        const Rect coverage[][2] = {
            {Rect{band.x0 - 6, band.y0 - 4, band.x1 + 6, band.y1 + 4},
             Rect{band.x0 - 5, band.y0 - 3, band.x1 + 9, band.y1 + 2}},
            {band, band},
            {Rect{band.x0, band.y0 + 3, band.x1, band.y1}, Rect{band.x0 - 2, band.y0, band.x1 - 5, band.y1}},
            {Rect::empty(), band},
        };
        for (bool multAdd : {false, true})
            for (int fi = 0; fi < IP::kFormatCount; ++fi)
                for (const auto &bounds : coverage) {
                    runAgainstModel(MotionCase{FormatSuffix(fi), multAdd, 0.2f, 0.375f, band}, bounds, failures);
                    if (failures.size() > 20)
                        break;
                }
    }
    for (const auto &f : failures)
        ADD_FAILURE() << f;
}

// The output written over an input: in place over the frame or the other image (DetectMotion)
// or over the running sum (the accumulation step), and as a view of the frame shifted 64
// pixels along its rows. The band covers an image several hundred columns wide and reaches far
// past its right edge, so the last rows of the band are also the source rows that their own
// sums read. Every output pixel must be the one written to a separate image.
void copyPixels(const GuardedImage &from, const GuardedImage &to) {
    const Rect &b = from.ref().bounds;
    for (std::int64_t y = b.y0; y < b.y1; ++y)
        std::memcpy(to.pixel(b.x0, y), from.pixel(b.x0, y), std::size_t(b.x1 - b.x0) * from.layout().pixelBytes);
}

TEST(DetectMotion, OutputOverAnInputEqualsASeparateOutput) {
    struct Aliasing {
        bool multAdd;
        int input; // the input the output is written over
        int shift; // pixels the output's view starts right of the input's first column
    };
    const Aliasing cases[] = {{false, 0, 0}, {false, 1, 0}, {true, 1, 0}, {false, 0, 64}};
    const Rect bounds{-2, 1, 590, 41}, band{bounds.x0, bounds.y0, bounds.x1 + 300, bounds.y1};
    for (Tier tier : testedTiers())
        for (FormatSuffix f : {FormatSuffix::U8R0, FormatSuffix::U16W65535R0, FormatSuffix::F32R1})
            for (const Aliasing &c : cases) {
                const FormatSuffix f1 = c.multAdd ? refFloatFormat(f) : f;
                const int P = refFormat(f).pixelBytes, P1 = refFormat(f1).pixelBytes;
                GuardedImage in0(ImageLayout{bounds, P, 0, false, -1}), in1(ImageLayout{bounds, P1, 0, true, -1});
                fillRandom(in0, f, 11);
                fillRelated(in1, f1, in0, f, c.multAdd, 13);
                const GuardedImage &over = c.input == 0 ? in0 : in1;
                const int outP = over.layout().pixelBytes;
                GuardedImage copy(over.layout());
                copyPixels(over, copy);
                IP::ImageRef view = copy.ref();
                view.base += std::int64_t(c.shift) * outP;
                view.bounds.x1 -= c.shift;
                GuardedImage separate(ImageLayout{view.bounds, outP, 0, false, -1});
                const IP::ImageRef a = c.input == 0 ? copy.ref() : in0.ref();
                const IP::ImageRef b = c.input == 1 ? copy.ref() : in1.ref();
                Image::Progress progress;
                {
                    TierScope scope(tier);
                    if (c.multAdd) {
                        Kernels::temporalMultAddDetectMotion(f, separate.ref(), in0.ref(), in1.ref(), band, progress,
                                                             0.2f, 0.375f);
                        Kernels::temporalMultAddDetectMotion(f, view, a, b, band, progress, 0.2f, 0.375f);
                    } else {
                        Kernels::detectMotion(f, separate.ref(), in0.ref(), in1.ref(), band, progress, 0.2f);
                        Kernels::detectMotion(f, view, a, b, band, progress, 0.2f);
                    }
                }
                int bad = 0;
                for (std::int64_t y = view.bounds.y0; y < view.bounds.y1; ++y)
                    for (std::int64_t x = view.bounds.x0; x < view.bounds.x1; ++x)
                        bad += std::memcmp(view.pixelAddress(x, y, outP), separate.pixel(x, y), std::size_t(outP)) != 0;
                EXPECT_EQ(bad, 0) << (c.multAdd ? "TemporalMultAddDetectMotion " : "DetectMotion ")
                                  << IP::formatSuffixName(f) << " over input " << c.input << " shifted " << c.shift
                                  << " on " << tierName(tier);
            }
}

// ---- worked masks -----------------------------------------------------------------------------

// A float image of w x h with every pixel (v, v, v, 1), and the given rectangle set to 1.
void paint(GuardedImage &image, float background, const Rect &square) {
    const Rect &b = image.ref().bounds;
    for (std::int64_t y = b.y0; y < b.y1; ++y)
        for (std::int64_t x = b.x0; x < b.x1; ++x) {
            const bool in = x >= square.x0 && x < square.x1 && y >= square.y0 && y < square.y1;
            const float v = in ? 1.0f : background;
            const Rgba px{v, v, v, 1.0f};
            std::memcpy(image.pixel(x, y), px.data(), 16);
        }
}

float maskAt(const GuardedImage &out, std::int64_t x, std::int64_t y) {
    float v;
    std::memcpy(&v, out.pixel(x, y), 4);
    return v;
}

TEST(DetectMotion, StaticPairAndMovedSquare) {
    const Rect bounds{0, 0, 70, 40};
    const Rect square0{10, 12, 22, 24}, square1{30, 12, 42, 24}; // moved by 20: the positions do not touch
    const Rect square2{20, 12, 32, 24};                          // moved by 10: they overlap by 2 columns
    for (Tier tier : testedTiers()) {
        GuardedImage a(ImageLayout{bounds, 16, 0, false, -1}), b(ImageLayout{bounds, 16, 0, false, -1});
        GuardedImage out(ImageLayout{bounds, 16, 0, false, -1});
        Image::Progress progress;
        TierScope scope(tier);
        paint(a, 0.25f, square0);
        paint(b, 0.25f, square0);
        Kernels::detectMotion(FormatSuffix::F32R0, out.ref(), a.ref(), b.ref(), bounds, progress, 0.2f);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 70; ++x)
                ASSERT_EQ(maskAt(out, x, y), 1.0f) << "static at (" << x << ", " << y << ") on " << tierName(tier);
        // 8-bit: 255 everywhere.
        GuardedImage a8(ImageLayout{bounds, 4, 0, false, -1}), out8(ImageLayout{bounds, 4, 0, false, -1});
        a8.fill(77);
        Kernels::detectMotion(FormatSuffix::U8R1, out8.ref(), a8.ref(), a8.ref(), bounds, progress, 0.2f);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 70; ++x)
                ASSERT_EQ(out8.pixel(x, y)[0], 255);
        paint(b, 0.25f, square2);
        Kernels::detectMotion(FormatSuffix::F32R0, out.ref(), a.ref(), b.ref(), bounds, progress, 0.2f);
        // The pixels that differ: the two squares less their overlap (columns 20, 21).
        auto differs = [&](std::int64_t x, std::int64_t y) {
            const bool in0 = x >= square0.x0 && x < square0.x1 && y >= square0.y0 && y < square0.y1;
            const bool in2 = x >= square2.x0 && x < square2.x1 && y >= square2.y0 && y < square2.y1;
            return in0 != in2;
        };
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 70; ++x) {
                int count = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        count += differs(std::clamp(x + dx, 0, 69), std::clamp(y + dy, 0, 39)) ? 1 : 0;
                const float m = maskAt(out, x, y);
                if (count == 0)
                    EXPECT_EQ(m, 1.0f) << "(" << x << ", " << y << ") on " << tierName(tier);
                else if (count == 25)
                    EXPECT_EQ(m, 0.0f) << "(" << x << ", " << y << ") on " << tierName(tier);
                else
                    EXPECT_NEAR(m, 1.0f - 0.04f * float(count), 1e-5f) << "(" << x << ", " << y << ")";
            }
        // Both positions of the square are masked out at their centres.
        EXPECT_EQ(maskAt(out, 14, 18), 0.0f);
        EXPECT_EQ(maskAt(out, 27, 18), 0.0f);
        paint(b, 0.25f, square1);
        Kernels::detectMotion(FormatSuffix::F32R0, out.ref(), a.ref(), b.ref(), bounds, progress, 0.2f);
        EXPECT_EQ(maskAt(out, 16, 18), 0.0f);
        EXPECT_EQ(maskAt(out, 36, 18), 0.0f);
        EXPECT_EQ(maskAt(out, 26, 18), 1.0f);
        EXPECT_EQ(maskAt(out, 60, 5), 1.0f);
    }
}

// An isolated differing pixel gives 0.96 on its 5 x 5 neighbourhood; limit 0 gives 0 even for
// equal pixels; a half difference in red at limit 0.5 gives 0.5.
TEST(DetectMotion, WorkedValues) {
    const Rect bounds{0, 0, 12, 9};
    for (Tier tier : testedTiers()) {
        TierScope scope(tier);
        Image::Progress progress;
        GuardedImage a(ImageLayout{bounds, 16, 0, false, -1}), b(ImageLayout{bounds, 16, 0, false, -1});
        GuardedImage out(ImageLayout{bounds, 16, 0, false, -1});
        paint(a, 0.5f, Rect{});
        paint(b, 0.5f, Rect{5, 4, 6, 5});
        Kernels::detectMotion(FormatSuffix::F32R2, out.ref(), a.ref(), b.ref(), bounds, progress, 0.2f);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 12; ++x) {
                const bool near = std::abs(x - 5) <= 2 && std::abs(y - 4) <= 2;
                EXPECT_EQ(maskAt(out, x, y), near ? 0.9599999785f : 1.0f) << x << ", " << y;
            }
        Kernels::detectMotion(FormatSuffix::F32R2, out.ref(), a.ref(), a.ref(), bounds, progress, 0.0f);
        EXPECT_EQ(maskAt(out, 3, 3), 0.0f);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 12; ++x) {
                const Rgba pa{0.5f, 0.3f, 0.3f, 1}, pb{0.25f, 0.3f, 0.3f, 1};
                std::memcpy(a.pixel(x, y), pa.data(), 16);
                std::memcpy(b.pixel(x, y), pb.data(), 16);
            }
        Kernels::detectMotion(FormatSuffix::F32R0, out.ref(), a.ref(), b.ref(), bounds, progress, 0.5f);
        EXPECT_EQ(maskAt(out, 6, 4), 0.5f);
    }
}

TEST(DetectMotion, ProgressPerTileRowAndCancel) {
    const Rect bounds{0, 0, 40, 40};
    for (Tier tier : testedTiers())
        for (bool multAdd : {false, true}) {
            GuardedImage a(ImageLayout{bounds, 4, 0, false, -1}),
                b(ImageLayout{bounds, multAdd ? 16 : 4, 0, false, -1});
            GuardedImage out(ImageLayout{bounds, multAdd ? 16 : 4, 0, false, -1});
            TierScope scope(tier);
            auto run = [&](Image::Progress &p, const Rect &band) {
                return multAdd ? Kernels::temporalMultAddDetectMotion(FormatSuffix::U8R0, out.ref(), a.ref(), b.ref(),
                                                                      band, p, 0.2f, 1.0f)
                               : Kernels::detectMotion(FormatSuffix::U8R0, out.ref(), a.ref(), b.ref(), band, p, 0.2f);
            };
            ProgressRecorder recorder;
            EXPECT_TRUE(run(recorder, bounds));
            const std::vector<std::pair<std::int64_t, std::int64_t>> calls = {{0, 40}, {32, 40}};
            EXPECT_EQ(recorder.calls, calls);
            ProgressRecorder none;
            EXPECT_TRUE(run(none, Rect{0, 5, 40, 5}));
            EXPECT_TRUE(none.calls.empty());
            ProgressRecorder cancel(1);
            EXPECT_THROW(run(cancel, bounds), Interrupted);
        }
}

// The fused node against the graph it replaces: the frame's mask against the running sum
// unmultiplied and stored in the frame's format (TemporalUnmult), stored itself in the frame's
// format (DetectMotion), then the masked accumulation step
//   t = f0.A * w;  colour = fma(f0.c, t, sum.c * m);  alpha = sum.A * m + t.
TEST(DetectMotion, FusedStepEqualsTheUnfusedGraph) {
    const Rect bounds{0, 0, 37, 35};
    const float w = 0.375f;
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi), ff = refFloatFormat(f);
            const int P = refFormat(f).pixelBytes;
            GuardedImage frame(ImageLayout{bounds, P, 0, false, -1}), sum(ImageLayout{bounds, 16, 0, false, -1});
            GuardedImage unmult(ImageLayout{bounds, P, 0, false, -1}), mask(ImageLayout{bounds, P, 0, false, -1});
            GuardedImage fused(ImageLayout{bounds, 16, 0, false, -1});
            fillRandom(frame, f, std::uint32_t(fi + 3));
            fillRelated(sum, ff, frame, f, true, std::uint32_t(fi + 5));
            for (int y = 0; y < 35; ++y)
                for (int x = 0; x < 37; ++x) {
                    const Rgba u =
                        motionUnmultiplied(f, decodePixel(f, frame.pixel(x, y)), decodePixel(ff, sum.pixel(x, y)));
                    encodePixel(f, u, unmult.pixel(x, y));
                }
            Image::Progress progress;
            {
                TierScope scope(tier);
                Kernels::detectMotion(f, mask.ref(), frame.ref(), unmult.ref(), bounds, progress, 0.2f);
                Kernels::temporalMultAddDetectMotion(f, fused.ref(), frame.ref(), sum.ref(), bounds, progress, 0.2f, w);
            }
            int bad = 0;
            for (int y = 0; y < 35; ++y)
                for (int x = 0; x < 37; ++x) {
                    const Rgba f0 = decodePixel(f, frame.pixel(x, y)), f1 = decodePixel(ff, sum.pixel(x, y));
                    const float m = decodePixel(f, mask.pixel(x, y))[3];
                    const float t = f0[3] * w;
                    Rgba e;
                    for (int c = 0; c < 3; ++c)
                        e[c] = motionFusedStep(f0[c], t, f1[c] * m, tierFuses(tier));
                    const float am = f1[3] * m;
                    e[3] = am + t;
                    const Rgba got = decodePixel(ff, fused.pixel(x, y));
                    for (int c = 0; c < 4; ++c)
                        bad += sameFloat(got[c], e[c]) ? 0 : 1;
                }
            EXPECT_EQ(bad, 0) << IP::formatSuffixName(f) << " on " << tierName(tier);
        }
}

} // namespace
} // namespace Vek::Test
