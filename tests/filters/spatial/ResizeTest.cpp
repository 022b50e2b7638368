/*
 * Tests the cubic image resize from its parts up to whole renders: mirrored targets, windows and
 * weight tables, the filter node's regions, GPU arguments and graph rules, then rendering on the
 * CPU. Two kinds of check carry the rendering tests: a double-precision cubic at exact positions
 * bounds the error, and a comparison between processor tiers demands identical samples. One table
 * of formats drives most of them, and later tables are matched to it by index, so they must change
 * together. The fenced-image test calls the resize routine directly, outside the node, to catch
 * access beyond an image.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "filters/spatial/ResizeCpu.h"
#include "filters/spatial/ResizeFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/common/Dispatch.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/TierScope.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

TEST(ResizeTarget, ReorderMarksMirroredAxes) {
    // Rect lists x0, y0, x1, y1, so {10, 20, 0, 5} runs backwards on both axes. With reordering
    // on, the corners are sorted and the flips remember the mirroring; with it off, the rectangle
    // stays as given and no flip is set.
    const ResizeTarget a(Rect{10, 20, 0, 5}, true);
    EXPECT_EQ(a.rect(), (Rect{0, 5, 10, 20}));
    EXPECT_TRUE(a.flipX && a.flipY);
    const ResizeTarget b(Rect{10, 20, 0, 5}, false);
    EXPECT_EQ(b.rect(), (Rect{10, 20, 0, 5}));
    EXPECT_FALSE(b.flipX || b.flipY);
    // Equal edges, here x0 = x1 = 3, make an empty axis and not a mirrored one.
    const ResizeTarget c(Rect{3, 0, 3, 8}, true);
    EXPECT_EQ(c.rect(), (Rect{3, 0, 3, 8}));
    EXPECT_FALSE(c.flipX || c.flipY);
    ResizeTarget d(Rect{1, 2, 3, 4}, false);
    setEmptyRect(d);
    EXPECT_EQ(d.rect(), Rect::empty());
}

TEST(ResizeWeights, CubicWindowsAndPhases) {
    const CubicParams p = resizeCubic();
    // The two parameters are neighbouring floats around 1/3, B one step below C. The bits are
    // pinned because writing both as 1.0f / 3 would change B.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(p.B), 0x3EAAAAAAu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(p.C), 0x3EAAAAABu);
    // At the centre the cubic is (6 - 2B) / 6 = 8/9 and at distance 1 it is B / 6 = 1/18. It is
    // symmetric, reaches 0 at distance 2, and gives 0 for NaN so that no NaN enters the weights.
    EXPECT_NEAR(cubicWeight(p, 0), 8.0 / 9.0, 1e-6);
    EXPECT_NEAR(cubicWeight(p, 1), 1.0 / 18.0, 1e-6);
    EXPECT_NEAR(cubicWeight(p, -1), 1.0 / 18.0, 1e-6);
    EXPECT_EQ(cubicWeight(p, 2), 0.0f);
    EXPECT_EQ(cubicWeight(p, -2), 0.0f);
    EXPECT_EQ(cubicWeight(p, std::nanf("")), 0.0f);

    // Window starts: on an integer, just past one (below and above 1/512), in between.
    ResizeAxis a;
    a.scale = 1.0f, a.windowOffset = 0.0f;
    // The cases fit phase = round(256 * fraction), with the start at the next integer up unless
    // the phase is 0. For 3.1 the fraction gives 25.6, so phase 26 and start 4; 5.001 gives 0.256,
    // so phase 0 and start 5; 5.002 gives 0.512, enough for phase 1 and start 6. For -2.5 the
    // start is -2, so it moves towards plus infinity, not away from zero.
    struct Case {
        float d;
        std::int64_t start;
        int phase;
    } cases[] = {{3.0f, 3, 0}, {3.1f, 4, 26}, {5.001f, 5, 0}, {5.002f, 6, 1}, {-2.0f, -2, 0}, {-2.5f, -2, 128}};
    for (const auto &c : cases) {
        a.origin = c.d;
        const ResizeWindow w = resizeWindow(a, 0);
        EXPECT_EQ(w.start, c.start) << c.d;
        EXPECT_EQ(w.phase, c.phase) << c.d;
    }

    // Enlarging: 4 taps from -2; phase 0 has weights 0, 1/18, 8/9, 1/18 normalised.
    const ResizeAxis up = ResizeAxis::make(101, 11);
    // The scale maps the first pixel to the first and the last to the last: (11 - 1) / (101 - 1) =
    // 0.1. Enlarging keeps the cubic at its own width, two pixels each way.
    EXPECT_FLOAT_EQ(up.scale, 0.1f);
    EXPECT_EQ(up.taps, 4);
    EXPECT_EQ(up.windowOffset, -2.0f);
    ResizeWeightTable t;
    t.build(p, up);
    // The taps lie at -2, -1, 0 and 1; the one at -2 weighs 0 but still counts as used.
    EXPECT_EQ(t.used[0], 4);
    EXPECT_EQ(t.weights[0], 0.0f);
    EXPECT_NEAR(t.weights[2], (8.0 / 9.0) / (1.0 / 18 + 8.0 / 9 + 1.0 / 18), 1e-6);
    // Reducing by 2: 8 taps from -4, the cubic at half the distance.
    const ResizeAxis down = ResizeAxis::make(51, 101);
    // (101 - 1) / (51 - 1) = 2 stretches the cubic to four pixels each way, hence the 8 taps.
    EXPECT_EQ(down.scale, 2.0f);
    EXPECT_EQ(down.taps, 8);
    EXPECT_EQ(down.windowOffset, -4.0f);
    t.build(p, down);
    // There are 257 rows, phases 0 to 256 inclusive, each taps entries apart with the first
    // used[k] of them in use. Each row has to sum to 1, or flat areas would change brightness with
    // the phase.
    for (int k = 0; k <= 256; ++k) {
        double sum = 0;
        for (std::int64_t j = 0; j < t.used[k]; ++j)
            sum += t.weights[std::size_t(k * t.taps + j)];
        ASSERT_NEAR(sum, 1.0, 1e-5) << k;
    }
    // One-pixel extents: no infinite or undefined scale.
    for (auto [T, N] : {std::pair{1, 100}, std::pair{100, 1}, std::pair{1, 1}, std::pair{0, 5}}) {
        // The usual (N - 1) / (T - 1) would be 99 / 0 for one output pixel and 0 / 0 for one pixel
        // on both sides. A scale of 0 makes every output read at the origin, the centre of the
        // input: (100 - 1) / 2 = 49.5.
        const ResizeAxis z = ResizeAxis::make(T, N);
        EXPECT_EQ(z.scale, 0.0f);
        EXPECT_TRUE(std::isfinite(z.origin));
        EXPECT_EQ(z.taps, 4);
    }
    EXPECT_EQ(ResizeAxis::make(1, 100).origin, 49.5f);
}

std::shared_ptr<TestLeaf> leafOver(TestHost &t, const Rect &r, int depth = 32, const LayerStyle &s = {}) {
    return std::make_shared<TestLeaf>(t.makeLayer(r, depth, s));
}

TEST(ResizeFilter, HooksRegionsAndGpuArguments) {
    TestHost t;
    auto leaf = leafOver(t, {0, 0, 101, 101});
    auto node = std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{0, 0, 51, 51}, false));
    EXPECT_STREQ(node->name(), "resize");
    EXPECT_EQ(node->bounds(), (Rect{0, 0, 51, 51}));
    EXPECT_FALSE(node->supportsInPlace(0));
    EXPECT_FALSE(node->imagesAlways());
    // At scale 2 output rows 10 to 19 sit at input rows 20 to 38. The 8-tap window starts 4
    // before, so the region runs from 20 - 4 = 16 to 38 - 4 + 8 = 42, the end being exclusive.
    const Rect region = node->inputRegion(Rect{0, 10, 51, 20}, 0);
    EXPECT_EQ(region.y0, 16);
    EXPECT_EQ(region.y1, 42);
    EXPECT_EQ(node->inputRegion(Rect::infinite(), 0), (Rect{0, 0, 101, 101}));
    auto flipped = std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{51, 51, 0, 0}, true));
    // Mirrored, output row y takes the place of row 50 - y: rows 10 to 19 become 40 to 31, at
    // input 80 to 62, so the region is 62 - 4 = 58 to 80 - 4 + 8 = 84.
    const Rect fr = flipped->inputRegion(Rect{0, 10, 51, 20}, 0);
    EXPECT_EQ(fr.y0, 58);
    EXPECT_EQ(fr.y1, 84);

    auto args = flipped->passArguments(false);
    EXPECT_STREQ(args[2].name, "filtParams");
    // The mirroring is folded into the numbers: a scale of -2 with an offset of -50 gives (i - 50)
    // * -2, so output 0 reads around input 100 and output 50 around input 0. The enlarging node
    // below is not mirrored and has offset 0.
    EXPECT_EQ(args[2].values[0].f, -2.0f);
    EXPECT_EQ(args[2].values[1].f, -4.0f);
    EXPECT_EQ(args[2].values[2].f, 1.0f);
    EXPECT_EQ(args[2].values[3].f, -50.0f);
    auto up = std::make_shared<ResizeFilter>(leafOver(t, {0, 0, 11, 11}), ResizeTarget(Rect{0, 0, 101, 101}, false));
    args = up->passArguments(true);
    EXPECT_STREQ(args[0].name, "maxLen");
    EXPECT_EQ(args[0].values[0].i, 4);
    EXPECT_EQ(args[1].values[0].f, 1.0f);
    EXPECT_FLOAT_EQ(args[2].values[0].f, 0.1f);
    EXPECT_EQ(args[2].values[3].f, 0.0f);
    EXPECT_STREQ(args[3].name, "filter");
    EXPECT_EQ(args[4].type, 0);

    PixelFormat f;
    f.channels = 4, f.type = 2;
    EXPECT_EQ(node->extraGpuMemory(nullptr, Rect{0, 0, 10, 5}, f), 10u * 5 * 4 * 2);

    // Identity only without flips and with the target on the input's bounds.
    EXPECT_EQ(std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{0, 0, 101, 101}, false))->identityInput(), 0);
    // The reordered rectangle equals the input's bounds here, so the flip alone has to rule out
    // the shortcut; -1 stands for no such input.
    EXPECT_EQ(std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{101, 0, 0, 101}, true))->identityInput(), -1);
    EXPECT_TRUE(node->equals(*std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{0, 0, 51, 51}, false))));
    EXPECT_FALSE(node->equals(*flipped));

    // A resize of a resize with the same pass mode collapses; a y pass keeps its x pass.
    auto inner = std::make_shared<ResizeFilter>(leafOver(t, {0, 0, 40, 40}), ResizeTarget(Rect{0, 0, 20, 20}, false));
    auto outer = std::make_shared<ResizeFilter>(inner, ResizeTarget(Rect{0, 0, 10, 10}, false));
    // Both nodes still have their initial, equal pass modes, so the chain from 40 to 20 to 10 may
    // become one resize; 0 means the input stays.
    EXPECT_EQ(outer->absorbInput(inner), 1);
    inner->passMode = 1;
    outer->passMode = 2;
    EXPECT_EQ(outer->absorbInput(inner), 0);
}

// ---- Rendering ----------------------------------------------------------------------

struct Format {
    int depth;
    // Left empty for the 8-bit and float formats, which set no white level on the layer.
    std::optional<int> white;
    // The stored value of white, used to scale test images and tolerances. It is not always the
    // largest storable value: the signed format has white at 16384 but can hold 32767.
    double max;
    bool isSigned;
};
// Order matters: tests pick the 8-bit entry as index 0 and the float entry as index 4, and both
// kSuffixes and the expected values of the float input test run parallel to it.
const Format kFormats[] = {
    {8, std::nullopt, 255, false}, {16, 32768, 32768, false},    {16, 16384, 16384, true},
    {16, 65535, 65535, false},     {32, std::nullopt, 1, false},
};

// Reads one stored sample as a double, which holds all of these types exactly. c is the position
// in memory and not a colour, so the same index can mean different channels in different formats.
double sampleAt(const Layer &l, const Format &f, std::int64_t x, std::int64_t y, int c) {
    const std::uint8_t *p = l.pixelAddress(x, y);
    if (f.depth == 8)
        return p[c];
    if (f.depth == 32) {
        float v;
        std::memcpy(&v, p + 4 * c, 4);
        return v;
    }
    if (f.isSigned) {
        std::int16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        return v;
    }
    std::uint16_t v;
    std::memcpy(&v, p + 2 * c, 2);
    return v;
}

// The inverse of sampleAt. The integer casts drop fractions and do not clamp, so callers must pass
// values that are already rounded and within the range of the format.
void setSample(Layer &l, const Format &f, std::int64_t x, std::int64_t y, int c, double v) {
    std::uint8_t *p = l.pixelAddress(x, y);
    if (f.depth == 8) {
        p[c] = std::uint8_t(v);
    } else if (f.depth == 32) {
        const float s = float(v);
        std::memcpy(p + 4 * c, &s, 4);
    } else if (f.isSigned) {
        const std::int16_t s = std::int16_t(v);
        std::memcpy(p + 2 * c, &s, 2);
    } else {
        const std::uint16_t s = std::uint16_t(v);
        std::memcpy(p + 2 * c, &s, 2);
    }
}

// A smooth test image in units of the format's white level (integers rounded).
void fillSmooth(Layer &l, const Format &f) {
    const Rect r = l.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                // Values stay between 0.1 and 0.9 of white, which leaves room for the slight
                // overshoot of the cubic, as the reference does not clamp. The shift by c makes
                // the four channels differ, so a mix-up of channels shows.
                const double v = 0.5 + 0.4 * std::sin(0.11 * x + c) * std::cos(0.07 * y - c);
                setSample(l, f, x, y, c, f.depth == 32 ? v : std::round(v * f.max));
            }
}

// The cubic in double precision at the exact positions, with edge repetition, normalised
// per output sample: what the resize approximates with its 257 phases.
std::vector<double> referenceWeights(double pos, double w, std::int64_t n, std::vector<std::int64_t> &index) {
    // pos is a position in input samples, w the stretch of the cubic (callers pass at least 1) and
    // n the input length, which must be at least 1 for the clamp below. The returned weights and
    // index run in parallel.
    std::vector<double> weights;
    index.clear();
    const double B = 1.0 / 3, C = 1.0 / 3;
    auto k = [&](double x) {
        x = std::fabs(x);
        if (x < 1)
            return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
        if (x < 2)
            return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) /
                   6;
        return 0.0;
    };
    double sum = 0;
    // The cubic reaches 2 * w each way; the loop takes one more sample at both ends, and weights
    // of 0 are skipped.
    for (std::int64_t i = std::int64_t(std::floor(pos - 2 * w)) - 1; i <= std::int64_t(std::ceil(pos + 2 * w)) + 1;
         ++i) {
        const double v = k((double(i) - pos) / w);
        if (v == 0)
            continue;
        weights.push_back(v);
        // Positions past the edge read the edge sample, so an index may occur more than once. With
        // pos = 0, w = 1 and n = 9 the weights 1/18, 8/9, 1/18 go to samples 0, 0, 1, and sample 0
        // gets 17/18 in total.
        index.push_back(std::clamp<std::int64_t>(i, 0, n - 1));
        sum += v;
    }
    // Stretching by w makes the raw sum about w, so this division is needed to keep the
    // brightness.
    for (auto &v : weights)
        v /= sum;
    return weights;
}

// Checks every pixel of out against the separable reference: row and column weights are multiplied
// and summed over the input. The layer in must hold the whole input, as its rectangle is taken as
// the input's bounds. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectMatchesReference(const Layer &in, const Layer &out, const Format &f, const Rect &target, bool flipX,
                            double tolerance, bool flipY = false) {
    const Rect b = in.dataRect(), o = out.dataRect();
    const std::int64_t N[2] = {b.width(), b.height()}, T[2] = {target.width(), target.height()};
    double s[2], origin[2];
    for (int a = 0; a < 2; ++a) {
        if (T[a] <= 1 || N[a] <= 1) {
            // One pixel on either side gives no spacing to derive a scale from, so all output is
            // taken at the centre of the input, or at 0 if the input has one pixel.
            s[a] = 0;
            origin[a] = N[a] > 1 ? (N[a] - 1) / 2.0 : 0;
        } else {
            s[a] = double(N[a] - 1) / double(T[a] - 1);
            origin[a] = 0;
        }
    }
    std::vector<std::int64_t> ix, iy;
    for (std::int64_t y = o.y0; y < o.y1; ++y) {
        const std::int64_t j = y - target.y0;
        const std::int64_t n = flipY ? T[1] - 1 - j : j;
        // max(1, s) stretches the cubic for reductions only. iy is filled here and serves the
        // whole row, while ix is refilled for each pixel.
        const auto wy = referenceWeights(origin[1] + double(n) * s[1], std::max(1.0, s[1]), N[1], iy);
        for (std::int64_t x = o.x0; x < o.x1; ++x) {
            const std::int64_t i = x - target.x0;
            const std::int64_t m = flipX ? T[0] - 1 - i : i;
            const auto wx = referenceWeights(origin[0] + double(m) * s[0], std::max(1.0, s[0]), N[0], ix);
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (std::size_t q = 0; q < wy.size(); ++q)
                    for (std::size_t p = 0; p < wx.size(); ++p)
                        v += wy[q] * wx[p] * sampleAt(in, f, b.x0 + ix[p], b.y0 + iy[q], c);
                ASSERT_NEAR(sampleAt(out, f, x, y, c), v, tolerance) << x << "," << y << " channel " << c;
            }
        }
    }
}

// Down by 2, 2.5 and 4 and up by 3, every sample type, against the cubic at exact positions.
// Tolerance: the phase quantisation (1/512 pixel) on a smooth image plus one level.
TEST(ResizeRender, MatchesCubicReference) {
    // Scales follow from the extents less one, so sizes such as 81 and 41 make them exact: 80 / 40
    // = 2, and 75 / 30 = 2.5 for 76 and 31.
    struct Scale {
        Rect in, target;
    } scales[] = {
        {{0, 0, 81, 61}, {0, 0, 41, 31}},   // 2
        {{0, 0, 76, 51}, {0, 0, 31, 21}},   // 2.5
        {{0, 0, 81, 41}, {0, 0, 21, 11}},   // 4
        {{0, 0, 21, 11}, {0, 0, 61, 31}},   // 1/3
        {{5, -7, 86, 54}, {-3, 2, 38, 33}}, // 2, with offsets
    };
    for (const auto &f : kFormats)
        for (const auto &sc : scales)
            for (bool flip : {false, true}) {
                SCOPED_TRACE(testing::Message() << "depth " << f.depth << " max " << f.max << " target " << sc.target.x1
                                                << " flip " << flip);
                TestHost t;
                LayerStyle style;
                style.whiteLevel = f.white;
                auto in = t.makeLayer(sc.in, f.depth, style);
                fillSmooth(*in, f);
                Rect tr = sc.target;
                // Swapped edges ask for mirroring; the output layer below is still made from the
                // ordered target.
                if (flip)
                    std::swap(tr.x0, tr.x1);
                auto node = std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), ResizeTarget(tr, true));
                auto out = t.makeLayer(sc.target, f.depth, style);
                renderToLayer(*node, t.host, out.get());
                // For 8 bits this allows 0.002 * 255 + 1 = 1.51 levels.
                expectMatchesReference(*in, *out, f, sc.target, flip, f.depth == 32 ? 2e-3 : 2e-3 * f.max + 1);
            }
}

// A constant image stays exactly constant in every format, over several pyramid levels
// (full white included: no truncation loss that compounds).
TEST(ResizeRender, ConstantStaysConstantOverPyramidLevels) {
    for (const auto &f : kFormats)
        for (double level : {1.0, 0.5, 0.0}) {
            TestHost t;
            LayerStyle style;
            style.whiteLevel = f.white;
            // Integer samples need whole values, so half of 255 becomes 128. Float uses 1, 0.65
            // and 0.3.
            const double v = f.depth == 32 ? 0.3 + level * 0.7 : std::round(level * f.max);
            Rect r{0, 0, 97, 67};
            auto layer = t.makeLayer(r, f.depth, style);
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        setSample(*layer, f, x, y, c, v);
            // Each result is the input of the next step, from 97 x 67 to 48 x 33, 24 x 16, 12 x 8
            // and 6 x 4. All are compared with the first value, so even a loss of one level per
            // step shows.
            for (int k = 0; k < 4; ++k) {
                const Rect next{0, 0, std::int32_t(r.width() / 2), std::int32_t(r.height() / 2)};
                auto node =
                    std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(layer), ResizeTarget(next, false));
                auto out = t.makeLayer(next, f.depth, style);
                renderToLayer(*node, t.host, out.get());
                for (std::int64_t y = next.y0; y < next.y1; ++y)
                    for (std::int64_t x = next.x0; x < next.x1; ++x)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_NEAR(sampleAt(*out, f, x, y, c), v, f.depth == 32 ? 1e-6 : 0)
                                << "depth " << f.depth << " level " << k << " at " << x << "," << y;
                layer = out;
                r = next;
            }
        }
}

// One-pixel and one-row targets, one-pixel inputs: finite, the cubic at the centre.
TEST(ResizeRender, OnePixelExtents) {
    const Format &f = kFormats[4];
    struct Case {
        Rect in, target;
    } cases[] = {
        {{0, 0, 64, 36}, {0, 0, 1, 1}},
        {{0, 0, 384, 216}, {0, 0, 192, 1}},
        {{0, 0, 1, 1}, {0, 0, 7, 5}},
        {{0, 0, 1, 9}, {0, 0, 4, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.target.x1 << "x" << c.target.y1);
        TestHost t;
        auto in = t.makeLayer(c.in, 32);
        fillSmooth(*in, f);
        auto node = std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), ResizeTarget(c.target, false));
        auto out = t.makeLayer(c.target, 32);
        renderToLayer(*node, t.host, out.get());
        // From 64 x 36 to one pixel the reference sits at (31.5, 17.5) and blends the 4 x 4 pixels
        // around it; it is not the average of the whole image.
        expectMatchesReference(*in, *out, f, c.target, false, 2e-3);
    }
    // 1920 x 1 from a 4K-wide image, 8-bit.
    TestHost t;
    auto in = t.makeLayer({0, 0, 3840, 216}, 8);
    Vek::Test::fillBytes(*in, 200);
    auto node =
        std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), ResizeTarget(Rect{0, 0, 1920, 1}, false));
    auto out = t.makeLayer({0, 0, 1920, 1}, 8);
    renderToLayer(*node, t.host, out.get());
    for (std::int64_t x = 0; x < 1920; ++x)
        ASSERT_EQ(Vek::Test::pixelBytes(*out, x, 0), (std::vector<std::uint8_t>{200, 200, 200, 200}));
}

// The result does not depend on the number of slices; an input layer smaller than the
// input's bounds is edge-extended, never read past.
TEST(ResizeRender, SlicesAndPartialInput) {
    const Format &f = kFormats[0];
    TestHost t;
    LayerStyle bottomUp;
    // The input is stored with its rows in reverse, so the slices also have to step through it
    // with a negative stride.
    bottomUp.bottomUp = bottomUp.negativeStride = true;
    auto in = t.makeLayer({0, 0, 200, 150}, 8, bottomUp);
    fillSmooth(*in, f);
    std::vector<std::vector<std::uint8_t>> results;
    for (int threads : {1, 3, 8}) {
        t.bridge.setThreadCount(threads);
        auto node =
            std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), ResizeTarget(Rect{0, 0, 77, 61}, false));
        auto out = t.makeLayer({0, 0, 77, 61}, 8);
        renderToLayer(*node, t.host, out.get());
        std::vector<std::uint8_t> bytes;
        for (std::int64_t y = 0; y < 61; ++y)
            for (std::int64_t x = 0; x < 77; ++x)
                for (auto b : Vek::Test::pixelBytes(*out, x, y))
                    bytes.push_back(b);
        results.push_back(bytes);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);

    auto small = t.makeLayer({50, 40, 60, 45}, 8);
    Vek::Test::fillBytes(*small, 77);
    auto leaf = std::make_shared<TestLeaf>(small);
    // The leaf reports 200 x 150 pixels while the layer holds only 10 x 5. Many output windows
    // therefore miss the layer entirely and must still find the edge value 77.
    leaf->reportedBounds = Rect{0, 0, 200, 150};
    auto node = std::make_shared<ResizeFilter>(leaf, ResizeTarget(Rect{0, 0, 50, 40}, false));
    auto out = t.makeLayer({0, 0, 50, 40}, 8);
    Layer *ins[1] = {small.get()};
    node->processCpu(t.host, out.get(), ins);
    for (std::int64_t y = 0; y < 40; ++y)
        for (std::int64_t x = 0; x < 50; ++x)
            ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y), (std::vector<std::uint8_t>{77, 77, 77, 77}));
}

// ---- Instruction-set tiers ------------------------------------------------------------

// The pixel formats of kFormats, in the same order.
const FormatSuffix kSuffixes[] = {FormatSuffix::U8R0, FormatSuffix::U16W32768R1, FormatSuffix::S16W16384R0,
                                  FormatSuffix::U16W65535R0, FormatSuffix::F32R0};

// The tiers this processor can run other than the portable build, the reference of the rest.
std::vector<Vek::Tier> vectorTiers() {
    // Empty on a machine that runs only the portable build; loops over the result then compare
    // nothing.
    std::vector<Vek::Tier> tiers;
    for (Vek::Tier tier : Vek::Test::testedTiers())
        if (tier != Vek::Tier::Portable)
            tiers.push_back(tier);
    return tiers;
}

// Bit for bit, except that any NaN matches any NaN (the sign of a NaN the arithmetic makes
// is not part of the result).
void expectSameSamples(const Layer &a, const Layer &b, const Format &f) {
    const Rect r = a.dataRect();
    ASSERT_EQ(r, b.dataRect());
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            if (f.depth != 32) {
                ASSERT_EQ(Vek::Test::pixelBytes(a, x, y), Vek::Test::pixelBytes(b, x, y)) << x << "," << y;
                continue;
            }
            for (int c = 0; c < 4; ++c) {
                // sampleAt widens float to double and the cast back is exact, so comparing bits
                // also tells -0 from +0.
                const double u = sampleAt(a, f, x, y, c), v = sampleAt(b, f, x, y, c);
                if (std::isnan(u) && std::isnan(v))
                    continue;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(float(u)), std::bit_cast<std::uint32_t>(float(v)))
                    << x << "," << y << " channel " << c << ": " << u << " and " << v;
            }
        }
}

// The node rendered with one tier forced. Slice 0 runs on the calling thread, so the
// dispatcher's hook tells which tier's code ran.
std::shared_ptr<Layer> renderOnTier(TestHost &t, const std::shared_ptr<Layer> &in, const ResizeTarget &target,
                                    int depth, const LayerStyle &style, Vek::Tier tier) {
    // The scope must outlive processCpu and the check of the tier after it. target has to be
    // ordered already, since its rectangle also sizes the output layer.
    Vek::Test::TierScope scope(tier);
    auto node = std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), target);
    auto out = t.makeLayer(target.rect(), depth, style);
    Layer *ins[1] = {in.get()};
    node->processCpu(t.host, out.get(), ins);
    EXPECT_EQ(Vek::Kernels::lastTierRan(), int(tier)) << Vek::tierName(tier);
    return out;
}

// Every tier gives the portable build's bits, in every sample type, and the portable build
// matches the cubic (or keeps a constant exactly).
TEST(ResizeTiers, EveryTierGivesThePortableBits) {
    struct Case {
        const char *name;
        Rect in, target;
        bool flip = false;
        bool constant = false;
        bool bottomUp = false;
    } cases[] = {
        {"down 2", {0, 0, 81, 61}, {0, 0, 41, 31}},
        {"down 2.5", {0, 0, 76, 51}, {0, 0, 31, 21}},
        {"down 4", {0, 0, 81, 41}, {0, 0, 21, 11}},
        {"up 3", {0, 0, 21, 11}, {0, 0, 61, 31}},
        {"constant", {0, 0, 97, 67}, {0, 0, 48, 33}, false, true},
        {"offset, bottom-up and mirrored", {5, -7, 86, 54}, {-3, 2, 38, 33}, true, false, true},
    };
    for (std::size_t k = 0; k < std::size(kFormats); ++k)
        for (const auto &c : cases) {
            const Format &f = kFormats[k];
            SCOPED_TRACE(testing::Message() << formatSuffixName(kSuffixes[k]) << " " << c.name);
            TestHost t;
            t.bridge.setThreadCount(3);
            LayerStyle style;
            style.whiteLevel = f.white;
            LayerStyle inStyle = style;
            inStyle.bottomUp = inStyle.negativeStride = c.bottomUp;
            auto in = t.makeLayer(c.in, f.depth, inStyle);
            const double level = f.depth == 32 ? 0.7 : std::round(0.7 * f.max);
            if (c.constant) {
                for (std::int64_t y = c.in.y0; y < c.in.y1; ++y)
                    for (std::int64_t x = c.in.x0; x < c.in.x1; ++x)
                        for (int ch = 0; ch < 4; ++ch)
                            setSample(*in, f, x, y, ch, level);
            } else {
                fillSmooth(*in, f);
            }
            Rect tr = c.target;
            if (c.flip)
                std::swap(tr.x0, tr.x1), std::swap(tr.y0, tr.y1);
            const ResizeTarget target(tr, true);
            // The portable result is first checked against the reference or the constant; equal
            // bits then carry that check over to the other tiers.
            auto portable = renderOnTier(t, in, target, f.depth, style, Vek::Tier::Portable);
            if (c.constant) {
                for (std::int64_t y = c.target.y0; y < c.target.y1; ++y)
                    for (std::int64_t x = c.target.x0; x < c.target.x1; ++x)
                        for (int ch = 0; ch < 4; ++ch)
                            ASSERT_NEAR(sampleAt(*portable, f, x, y, ch), level, f.depth == 32 ? 1e-6 : 0);
            } else {
                expectMatchesReference(*in, *portable, f, c.target, c.flip, f.depth == 32 ? 2e-3 : 2e-3 * f.max + 1,
                                       c.flip);
            }
            for (Vek::Tier tier : vectorTiers()) {
                SCOPED_TRACE(Vek::tierName(tier));
                expectSameSamples(*renderOnTier(t, in, target, f.depth, style, tier), *portable, f);
            }
        }
}

// A float input into every sample type: values beyond the range clamp, NaN becomes 0 (and
// stays NaN in a float output), and every tier agrees, also on a picture that crosses the
// range at many places.
TEST(ResizeTiers, FloatInputClampsAndMapsNaNToZero) {
    const Format &in32 = kFormats[4];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Expect {
        // Limits differ by format. 2.0 is 65536 at white 32768 and stops at that white, while the
        // signed format gets 32768 at white 16384 and stops at 32767, well above its white. There
        // -3.0 becomes -49152 and stops at -32768; the unsigned formats stop at 0.
        double value;
        double out[5]; // per kFormats entry
    } constants[] = {
        {nan, {0, 0, 0, 0, nan}},
        {2.0, {255, 32768, 32767, 65535, 2.0}},
        {-3.0, {0, 0, -32768, 0, -3.0}},
    };
    const Rect r{0, 0, 45, 23}, target{0, 0, 19, 10};
    for (std::size_t k = 0; k < std::size(kFormats); ++k) {
        const Format &f = kFormats[k];
        SCOPED_TRACE(formatSuffixName(kSuffixes[k]));
        TestHost t;
        LayerStyle style;
        style.whiteLevel = f.white;
        for (const auto &e : constants) {
            SCOPED_TRACE(testing::Message() << "constant " << e.value);
            auto in = t.makeLayer(r, 32);
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        setSample(*in, in32, x, y, c, e.value);
            for (Vek::Tier tier : Vek::Test::testedTiers()) {
                SCOPED_TRACE(Vek::tierName(tier));
                auto out = renderOnTier(t, in, ResizeTarget(target, false), f.depth, style, tier);
                for (std::int64_t y = target.y0; y < target.y1; ++y)
                    for (std::int64_t x = target.x0; x < target.x1; ++x)
                        for (int c = 0; c < 4; ++c) {
                            const double v = sampleAt(*out, f, x, y, c);
                            if (std::isnan(e.out[k]))
                                ASSERT_TRUE(std::isnan(v)) << x << "," << y;
                            else
                                ASSERT_NEAR(v, e.out[k], f.depth == 32 ? 1e-5 : 0) << x << "," << y;
                        }
            }
        }
        // Values from -0.3 to 1.3 of white: clamped at both ends, rounded between.
        auto in = t.makeLayer(r, 32);
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    setSample(*in, in32, x, y, c, 0.5 + 0.8 * std::sin(0.3 * x + c) * std::cos(0.2 * y));
        auto portable = renderOnTier(t, in, ResizeTarget(target, false), f.depth, style, Vek::Tier::Portable);
        for (Vek::Tier tier : vectorTiers()) {
            SCOPED_TRACE(Vek::tierName(tier));
            expectSameSamples(*renderOnTier(t, in, ResizeTarget(target, false), f.depth, style, tier), *portable, f);
        }
    }
}

// On images fenced by inaccessible pages (odd widths, both row orders, an input covering
// only part of the input's bounds), no tier reads or writes past an image, every output
// pixel is written, and the result is the one the layers give.
TEST(ResizeTiers, GuardedImages) {
    const Rect bounds{0, -5, 100, 35}; // the input node's bounds
    const Rect data{3, -2, 86, 27};    // the input pixels that exist
    const Rect target{0, 0, 37, 13};
    // The axes come from the bounds and not from the pixels that exist: 99 / 36 = 2.75 and 39 / 12
    // = 3.25. With the extents of data, the positions would differ from those of the node.
    const ResizeAxis ax = ResizeAxis::make(target.width(), bounds.width());
    const ResizeAxis ay = ResizeAxis::make(target.height(), bounds.height());
    for (std::size_t k = 0; k < std::size(kFormats); ++k)
        for (bool negative : {false, true}) {
            const Format &f = kFormats[k];
            const FormatSuffix suffix = kSuffixes[k];
            const int pixelBytes = f.depth / 2;
            SCOPED_TRACE(testing::Message() << formatSuffixName(suffix) << (negative ? " negative stride" : ""));
            TestHost t;
            t.bridge.setThreadCount(3);
            LayerStyle style;
            style.whiteLevel = f.white;
            auto layerIn = t.makeLayer(data, f.depth, style);
            fillSmooth(*layerIn, f);
            auto leaf = std::make_shared<TestLeaf>(layerIn);
            leaf->reportedBounds = bounds;
            auto node = std::make_shared<ResizeFilter>(leaf, ResizeTarget(target, false));
            auto layerOut = t.makeLayer(target, f.depth, style);
            Layer *ins[1] = {layerIn.get()};
            // The result to compare with comes from the default tier, which is enough as all tiers
            // must give the same bits.
            node->processCpu(t.host, layerOut.get(), ins);

            Vek::Test::GuardedImage in({data, pixelBytes, 0, negative});
            for (std::int64_t y = data.y0; y < data.y1; ++y)
                std::memcpy(in.pixel(data.x0, y), layerIn->pixelAddress(data.x0, y),
                            std::size_t(data.width() * pixelBytes));
            for (Vek::Tier tier : Vek::Test::testedTiers()) {
                SCOPED_TRACE(Vek::tierName(tier));
                // Input and output use opposite row orders, so a tier has to handle a different
                // stride sign on each side. A pixel left unwritten keeps 0xcd and fails the
                // comparison below.
                Vek::Test::GuardedImage out({target, pixelBytes, 0, !negative});
                out.fill(0xcd);
                {
                    Vek::Test::TierScope scope(tier);
                    resizeImage(t.host, in.ref(), suffix, out.ref(), suffix, ax, ay, bounds.x0, bounds.y0, target,
                                false, false);
                    EXPECT_EQ(Vek::Kernels::lastTierRan(), int(tier));
                }
                for (std::int64_t y = target.y0; y < target.y1; ++y)
                    ASSERT_EQ(std::memcmp(out.pixel(target.x0, y), layerOut->pixelAddress(target.x0, y),
                                          std::size_t(target.width() * pixelBytes)),
                              0)
                        << "row " << y;
            }
            // Without input pixels the output is transparent black.
            Vek::Test::GuardedImage out({target, pixelBytes, 0, negative});
            out.fill(0xcd);
            // An empty ImageRef stands for no input. The 0xcd pattern was filled in first, so
            // zeros, alpha included, prove that the routine wrote them.
            resizeImage(t.host, ImageRef{}, suffix, out.ref(), suffix, ax, ay, bounds.x0, bounds.y0, target, false,
                        false);
            for (std::int64_t y = target.y0; y < target.y1; ++y)
                ASSERT_EQ(std::vector<std::uint8_t>(out.pixel(target.x0, y),
                                                    out.pixel(target.x0, y) + target.width() * pixelBytes),
                          std::vector<std::uint8_t>(std::size_t(target.width() * pixelBytes), 0))
                    << "row " << y;
        }
}

TEST(ResizeRender, UnsupportedDepthIsAnError) {
    // A 64-bit layer is refused when it is wrapped, before any pass could run on it.
    TestHost t;
    // The whole path sits in the block and only the exception type is checked, so the test does
    // not tell which step threw.
    EXPECT_THROW(
        {
            auto in = t.makeLayer({0, 0, 8, 8}, 64);
            auto out = t.makeLayer({0, 0, 4, 4}, 64);
            auto node =
                std::make_shared<ResizeFilter>(std::make_shared<TestLeaf>(in), ResizeTarget(Rect{0, 0, 4, 4}, false));
            Layer *ins[1] = {in.get()};
            node->processCpu(t.host, out.get(), ins);
        },
        Vek::Exception);
}

} // namespace
