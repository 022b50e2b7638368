/*
 * Tests a filter that moves image pixels by a per-pixel offset field: the output at (x, y) is
 * sampled from the image at (x + u, y + v). One helper builds the field layer from a function; the
 * other wraps image and field as leaf nodes, renders the filter on the test host and returns the
 * output. The tests work out the expected pixels themselves, by clamping sample positions into the
 * image and, for fractional offsets, blending four taps with bilinear weights. They also cover the
 * node's answers to the graph, non-finite offsets, progress reports and cancelling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "filters/motion/WarpFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::fillPattern;
using Vek::Test::floatAt;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// A field layer over rect holding (u, v) = fn(x, y).
template <class Fn> std::shared_ptr<Layer> field(TestHost &t, const Rect &rect, Fn fn) {
    // The field is a 32-bit float layer whatever the image depth, with u in channel 0 and v in
    // channel 1. The rectangle is half-open, so column x1 and row y1 are not filled.
    auto f = t.makeLayer(rect, 32);
    for (int y = rect.y0; y < rect.y1; ++y)
        for (int x = rect.x0; x < rect.x1; ++x) {
            float u, v;
            fn(x, y, u, v);
            floatAt(*f, x, y, 0) = u;
            floatAt(*f, x, y, 1) = v;
            // Huge values of opposite sign make a mix-up visible: a warp that took its offset from
            // channel 2 or 3 would land on an edge pixel instead of the expected one.
            floatAt(*f, x, y, 2) = 1e30f; // never read
            floatAt(*f, x, y, 3) = -1e30f;
        }
    return f;
}

// Input 0 is the image and input 1 the field. The output layer is made anew on each call, with the
// caller's rectangle and depth, so one result cannot hide behind the pixels of an earlier one.
std::shared_ptr<Layer> warp(TestHost &t, const std::shared_ptr<Layer> &image, const std::shared_ptr<Layer> &fld,
                            const Rect &outRect, int depth, const LayerStyle &style = {}) {
    auto node = std::make_shared<WarpFilter>(std::make_shared<TestLeaf>(image), std::make_shared<TestLeaf>(fld));
    auto out = t.makeLayer(outRect, depth, style);
    renderToLayer(*node, t.host, out.get());
    return out;
}

TEST(WarpFilter, DescribesItself) {
    TestHost t;
    auto img = t.makeLayer({0, 0, 50, 40}, 8);
    auto fld = t.makeLayer({10, 0, 80, 30}, 32);
    auto node = std::make_shared<WarpFilter>(std::make_shared<TestLeaf>(img), std::make_shared<TestLeaf>(fld));
    EXPECT_STREQ(node->name(), "Warp");
    EXPECT_EQ(node->fusionKind(), 0);
    // The output exists where both inputs do: x from max(0, 10) to min(50, 80), y from 0 to
    // min(40, 30).
    EXPECT_EQ(node->bounds(), (Rect{10, 0, 50, 30}));
    EXPECT_EQ(node->boundsExpression(), "intersect(bounds1, bounds2)");
    // An offset may point anywhere, so even a small output region asks for the whole image. The
    // field is read at the output pixel itself, so its region is passed on unchanged.
    EXPECT_EQ(node->inputRegion({12, 3, 20, 9}, 0), (Rect{0, 0, 50, 40}));
    EXPECT_EQ(node->inputRegion({12, 3, 20, 9}, 1), (Rect{12, 3, 20, 9}));
    PixelFormat in;
    in.type = 0;
    in.channels = 4;
    in.order = 0x93;
    // The field's type becomes 5 even when the format passed in has type 0, while its order is
    // kept. The image accepts the incoming format as it is.
    const PixelFormat f1 = node->inputFormat(in, 1);
    EXPECT_EQ(f1.type, 5);
    EXPECT_EQ(f1.order, 0x93);
    EXPECT_EQ(node->inputFormat(in, 0), in);
}

TEST(WarpFilter, IntegerShiftCopiesTheInteriorAndClampsAtEdges) {
    LayerStyle bottomUp;
    bottomUp.negativeStride = true;
    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        TestHost t;
        const Rect r{0, 0, 37, 21};
        auto img = t.makeLayer(r, depth, bottomUp);
        fillPattern(*img);
        // Arbitrary bytes read as floats can be NaN or infinite, and zero times infinity is NaN,
        // so a blend with zero weights would no longer be an exact copy.
        if (depth == 32) // finite float samples
            for (int y = 0; y < r.y1; ++y)
                for (int x = 0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        floatAt(*img, x, y, c) = float(x * 5 + y * 3 + c) * 0.01f;
        auto fld = field(t, r, [](int, int, float &u, float &v) { u = 3.0f, v = -2.0f; });
        auto out = warp(t, img, fld, r, depth, bottomUp);
        for (int y = 0; y < r.y1; ++y)
            for (int x = 0; x < r.x1; ++x) {
                // Sample position for u = 3, v = -2, clamped to the last column 36 and the first
                // row 0. Output (35, 1) would come from (38, -1) and so takes pixel (36, 0).
                const int sx = std::min(x + 3, 36), sy = std::max(y - 2, 0);
                ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y), Vek::Test::pixelBytes(*img, sx, sy)) << x << "," << y;
            }
    }
}

TEST(WarpFilter, BilinearTruncatesIntegerSamples) {
    TestHost t;
    auto img = t.makeLayer({0, 0, 2, 1}, 8);
    // Two pixels, all 0 and all 255, put the blend halfway between two integers: 0.5 * 0 + 0.5 *
    // 255 = 127.5, which must be stored as 127. Rounding to nearest would give 128.
    std::memset(img->pixelAddress(0, 0), 0, 4);
    std::memset(img->pixelAddress(1, 0), 255, 4);
    auto fld = field(t, {0, 0, 1, 1}, [](int, int, float &u, float &v) { u = 0.5f, v = 0.0f; });
    auto node = std::make_shared<WarpFilter>(std::make_shared<TestLeaf>(img), std::make_shared<TestLeaf>(fld));
    auto out = t.makeLayer({0, 0, 1, 1}, 8);
    renderToLayer(*node, t.host, out.get());
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 0, 0), (std::vector<std::uint8_t>{127, 127, 127, 127}));

    // A position ten pixels left of the image takes the row's edge pixel, alpha included.
    auto far = field(t, {0, 0, 1, 1}, [](int, int, float &u, float &v) { u = -10.0f, v = 0.0f; });
    auto node2 = std::make_shared<WarpFilter>(std::make_shared<TestLeaf>(img), std::make_shared<TestLeaf>(far));
    renderToLayer(*node2, t.host, out.get());
    // Position -10 puts both horizontal taps left of the image. Both clamp to column 0, whose
    // bytes are 0, so nothing of the 255 pixel may leak in.
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// Fractional offsets, positive and negative, over an image whose channels all differ: each
// output sample is ((p00 w00 + p10 w10) + p01 w01) + p11 w11 of its own channel of the four
// taps, truncated for integer samples, in every depth.
TEST(WarpFilter, FractionalOffsetsBlendEachChannelOfItsFourTaps) {
    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        TestHost t;
        const Rect r{0, 0, 13, 9};
        auto img = t.makeLayer(r, depth);
        // Hashing x, y and c gives neighbouring pixels and channels unrelated values, so a wrong
        // tap or a swapped channel shows up. The modulus keeps a value within its sample type; the
        // float values stay below about 10.3.
        const auto sampleAt = [&](int x, int y, int c) -> float {
            const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
            if (depth == 8)
                return float(h % 256u);
            if (depth == 16)
                return float(h % 65536u);
            return float(h % 10007u) / 977.0f;
        };
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    const float v = sampleAt(x, y, c);
                    // Byte address of channel c: the samples of a pixel lie side by side, each
                    // depth / 8 bytes wide. Wider samples go through memcpy, which needs no
                    // aligned or typed pointer.
                    std::uint8_t *p = img->pixelAddress(x, y) + c * (depth / 8);
                    if (depth == 8) {
                        *p = std::uint8_t(v);
                    } else if (depth == 16) {
                        const auto s = std::uint16_t(v);
                        std::memcpy(p, &s, 2);
                    } else {
                        std::memcpy(p, &v, 4);
                    }
                }
        // The offsets vary from pixel to pixel, u between -1.1 and 1.12 and v between -0.55 and
        // 0.61, so taps fall on both sides of the pixel and outside the image at its borders.
        const auto offset = [](int x, int y, float &u, float &v) {
            u = 0.37f * float((x * 5 + y * 3) % 7) - 1.1f;
            v = 0.29f * float((x * 2 + y * 7) % 5) - 0.55f;
        };
        auto fld = field(t, r, offset);
        auto out = warp(t, img, fld, r, depth);
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                float u, v;
                offset(x, y, u, v);
                const float sx = float(x) + u, sy = float(y) + v;
                // Floor, not truncation, keeps the fractions in range for negative positions. At
                // (0, 0) u is -1.1, so the left tap is -2 and fx is 0.9.
                const float fx0 = std::floor(sx), fy0 = std::floor(sy);
                const float fx = sx - fx0, fy = sy - fy0;
                // Clamping comes after the fractions are taken, so a tap moved to the edge keeps
                // its weight. For sx = -1.1 the taps -2 and -1 both become column 0.
                const int x0 = std::clamp(int(fx0), 0, 12), x1 = std::clamp(int(fx0) + 1, 0, 12);
                const int y0 = std::clamp(int(fy0), 0, 8), y1 = std::clamp(int(fy0) + 1, 0, 8);
                // The four weights add up to 1. At (1, 0) u is 0.75 and v is 0.03, giving about
                // 0.2425, 0.7275, 0.0075 and 0.0225.
                const float w00 = (1.0f - fx) * (1.0f - fy), w10 = (1.0f - fy) * fx, w01 = (1.0f - fx) * fy,
                            w11 = fy * fx;
                for (int c = 0; c < 4; ++c) {
                    // The order of the additions is part of the check: float sums depend on it,
                    // and the 32-bit case compares for exact equality.
                    const float e =
                        ((sampleAt(x0, y0, c) * w00 + sampleAt(x1, y0, c) * w10) + sampleAt(x0, y1, c) * w01) +
                        sampleAt(x1, y1, c) * w11;
                    const std::uint8_t *p = out->pixelAddress(x, y) + c * (depth / 8);
                    if (depth == 8) {
                        EXPECT_EQ(*p, std::uint8_t(std::int32_t(e))) << x << "," << y << " c" << c;
                    } else if (depth == 16) {
                        std::uint16_t s;
                        std::memcpy(&s, p, 2);
                        EXPECT_EQ(s, std::uint16_t(std::int32_t(e))) << x << "," << y << " c" << c;
                    } else {
                        float f;
                        std::memcpy(&f, p, 4);
                        EXPECT_EQ(f, e) << x << "," << y << " c" << c;
                    }
                }
            }
    }
}

TEST(WarpFilter, NonFiniteAndHugeOffsetsStayInsideTheImage) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // 3e9 lies beyond the range of a 32-bit integer, so converting it without a clamp would be
    // undefined. The last pair shows that a NaN in u leaves v in force.
    const float offsets[][2] = {{nan, nan}, {inf, -inf}, {-inf, inf}, {3e9f, -3e9f}, {nan, 2.0f}};
    for (int depth : {8, 32}) {
        TestHost t;
        const Rect r{0, 0, 9, 7};
        auto img = t.makeLayer(r, depth);
        fillPattern(*img);
        // The value x + 10 * y is unique to its pixel, since x stays below 9, so the result tells
        // which pixel was read.
        if (depth == 32)
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 9; ++x)
                    for (int c = 0; c < 4; ++c)
                        floatAt(*img, x, y, c) = float(x + 10 * y);
        for (const auto &o : offsets) {
            SCOPED_TRACE(testing::Message() << depth << ": " << o[0] << "," << o[1]);
            auto fld = field(t, r, [&](int, int, float &u, float &v) { u = o[0], v = o[1]; });
            auto out = warp(t, img, fld, r, depth);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 9; ++x) {
                    // Each result is one of the image's pixels: an edge, a corner or (NaN
                    // taken as no offset) the pixel itself.
                    auto expect = [](float o, int p, int last) {
                        // Limiting the offset to a million either way before the cast keeps the
                        // conversion to int defined. Infinity in x at p = 4 becomes 1000004 and
                        // clamps to the last column, 8.
                        return std::isnan(o) ? p : std::clamp(int(std::fmax(std::fmin(o, 1e6f), -1e6f)) + p, 0, last);
                    };
                    const int ex = expect(o[0], x, 8), ey = expect(o[1], y, 6);
                    if (depth == 32)
                        EXPECT_NEAR(floatAt(*out, x, y, 0), floatAt(*img, ex, ey, 0), 1e-4f);
                    else
                        EXPECT_NEAR(out->pixelAddress(x, y)[0], img->pixelAddress(ex, ey)[0], 1);
                }
        }
    }
}

TEST(WarpFilter, ReportsProgressEveryThirtyTwoRowsAndStopsOnCancel) {
    TestHost t;
    // A single thread makes the reports one ordered sequence over the 70 rows, which the exact
    // comparison below relies on.
    t.bridge.setThreadCount(1);
    const Rect r{0, 0, 5, 70};
    auto img = t.makeLayer(r, 8);
    auto fld = field(t, r, [](int, int, float &u, float &v) { u = 0, v = 0; });
    warp(t, img, fld, r, 8);
    std::vector<std::int64_t> rows;
    // Only reports whose total equals the row count are kept, as other steps of the render may
    // report totals of their own.
    for (const auto &rep : t.bridge.reports())
        if (rep.total == 70)
            rows.push_back(rep.done);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{0, 32, 64}));

    // A second host is cancelled before its render starts, so the exception has to come out of the
    // render itself.
    TestHost c;
    auto img2 = c.makeLayer(r, 8);
    auto fld2 = field(c, r, [](int, int, float &u, float &v) { u = 0, v = 0; });
    c.bridge.cancel();
    EXPECT_THROW(warp(c, img2, fld2, r, 8), Vek::Interrupted);
}

} // namespace
