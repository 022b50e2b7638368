/*
 * Tests a node that fills its output with zeros and a node that joins the colour of input 0 with
 * the alpha of input 1. The alpha kernels are first run directly on guarded images, for each
 * listed pixel format, in place and with inputs that cover just part of the band. The node is then
 * built into small graphs, optimised and rendered, to show that rewriting a chain keeps its
 * pixels. The zero-filling node serves there as an input without bounds.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "filters/spatial/ClearFilter.h"
#include "filters/spatial/CopyAlphaFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/ProgressRecorder.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::GuardedImage;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// The node has no inputs and covers the infinite rectangle. The exact answers matter because other
// nodes combine with them, such as the bounds of an intersection.
TEST(ClearFilter, AnswersAndZeroFill) {
    auto clear = std::make_shared<ClearFilter>();
    EXPECT_STREQ(clear->name(), "clear");
    EXPECT_EQ(clear->boundsExpression(), "infinite");
    EXPECT_EQ(clear->bounds(), Rect::infinite());
    EXPECT_EQ(clear->passCount(), 0u);
    EXPECT_EQ(clear->fusionKind(), 3);
    EXPECT_EQ(clear->gpuMode(nullptr), 0);
    // Far outside any other image, every depth, signed 16-bit included (0, not mid-level).
    LayerStyle signed16;
    signed16.whiteLevel = 16384;
    struct Case {
        int depth;
        LayerStyle style;
    } cases[] = {{8, {}}, {16, signed16}, {16, {}}, {32, {}}};
    for (const auto &c : cases) {
        TestHost t;
        LayerStyle s = c.style;
        // The layer starts out as 0x77 bytes, so a byte that the fill skipped would be seen.
        s.fill = 0x77;
        s.bottomUp = s.negativeStride = true;
        // Coordinates around plus and minus 2^29 would expose pixel offsets computed from the
        // origin in too narrow an integer. The layer itself is just 13 by 9 pixels.
        auto out = t.makeLayer({1 << 29, -(1 << 29), (1 << 29) + 13, -(1 << 29) + 9}, c.depth, s);
        renderToLayer(*clear, t.host, out.get());
        for (std::int64_t y = out->dataRect().y0; y < out->dataRect().y1; ++y)
            for (std::int64_t x = out->dataRect().x0; x < out->dataRect().x1; ++x)
                for (auto b : Vek::Test::pixelBytes(*out, x, y))
                    ASSERT_EQ(b, 0);
    }
    TestHost t;
    // A layer without pixels must be accepted quietly, and the null input array is in order
    // because the node has no inputs.
    auto empty = t.makeLayer({5, 5, 5, 5}, 8);
    EXPECT_NO_THROW(clear->processCpu(t.host, empty.get(), nullptr));
}

// The kernel of every format against the rule, on guarded images with an odd width and a
// negative stride: colour from input 0, alpha from input 1 at the format's alpha position.
TEST(CopyAlphaKernel, EveryFormatTakesAlphaFromInputOne) {
    // Here alpha is the sample index within the pixel, 0 or 3 depending on the format, and not a
    // byte offset.
    struct Format {
        FormatSuffix suffix;
        int sampleBytes, alpha;
    } formats[] = {
        {FormatSuffix::F32R0, 4, 3},       {FormatSuffix::F32R1, 4, 0},       {FormatSuffix::F32R2, 4, 3},
        {FormatSuffix::F32R3, 4, 0},       {FormatSuffix::U16W32768R1, 2, 0}, {FormatSuffix::U16W32768R2, 2, 3},
        {FormatSuffix::S16W16384R0, 2, 3}, {FormatSuffix::S16W16384R1, 2, 0}, {FormatSuffix::S16W16384R2, 2, 3},
        {FormatSuffix::S16W16384R3, 2, 0}, {FormatSuffix::U16W65535R0, 2, 3}, {FormatSuffix::U8R0, 1, 3},
        {FormatSuffix::U8R1, 1, 0},        {FormatSuffix::U8R2, 1, 3},        {FormatSuffix::U8R3, 1, 0},
    };
    // 17 columns and 7 rows with a negative left edge, so indexing has to be relative to the
    // rectangle's origin.
    const Rect r{-3, 2, 14, 9};
    for (const auto &f : formats) {
        SCOPED_TRACE(formatSuffixName(f.suffix));
        const int P = 4 * f.sampleBytes;
        GuardedImage out({r, P, 0, true}), a({r, P, 8}), b({r, P, 0, true, 3});
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                for (int k = 0; k < P; ++k) {
                    a.pixel(x, y)[k] = Vek::Test::patternByte(x, y, k);
                    // The second input uses the pattern shifted by five columns and one byte, so
                    // that taking a byte from the wrong input gives a different value in general.
                    b.pixel(x, y)[k] = Vek::Test::patternByte(x + 5, y, k + 1);
                }
        out.fill(0xcd);
        Vek::Test::ProgressRecorder progress;
        // The band leaves out the first and the last row, 2 and 8. Those must keep the 0xcd fill.
        const Rect band{r.x0, 3, r.x1, 8};
        copyAlphaKernelFor(f.suffix)(out.ref(), a.ref(), b.ref(), band, progress);
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                for (int k = 0; k < P; ++k) {
                    const bool inBand = y >= band.y0 && y < band.y1;
                    // Dividing the byte index by the sample size gives the sample it belongs to.
                    // With 2-byte samples and alpha at 3, bytes 6 and 7 come from the second
                    // input.
                    const bool alpha = k / f.sampleBytes == f.alpha;
                    const std::uint8_t expect = !inBand ? 0xcd : alpha ? b.pixel(x, y)[k] : a.pixel(x, y)[k];
                    ASSERT_EQ(out.pixel(x, y)[k], expect) << x << "," << y << " byte " << k;
                }
        // Five rows give a single report, made at the start, with the band's height as total and
        // not the image's.
        EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5}}));
    }
}

// In place over either input, and inputs that do not cover the band read as zero.
TEST(CopyAlphaKernel, InPlaceAndPartialCoverage) {
    const Rect r{0, 0, 9, 5};
    auto kernel = copyAlphaKernelFor(FormatSuffix::U8R0);
    auto fill = [](GuardedImage &img, int base) {
        const Rect b = img.layout().bounds;
        for (std::int64_t y = b.y0; y < b.y1; ++y)
            for (std::int64_t x = b.x0; x < b.x1; ++x)
                for (int k = 0; k < 4; ++k)
                    img.pixel(x, y)[k] = std::uint8_t(base + k);
    };
    Vek::Image::Progress none;
    for (int target : {0, 1}) {
        // Both images are made afresh for each target, because the kernel overwrites one of its
        // own inputs.
        GuardedImage a({r, 4}), b({r, 4});
        fill(a, 10), fill(b, 100);
        // The output shares memory with an input, so the kernel has to read what it needs of a
        // pixel before writing it. Either way the result is colour 10, 11, 12 and alpha 103.
        kernel(target == 0 ? a.ref() : b.ref(), a.ref(), b.ref(), r, none);
        const GuardedImage &o = target == 0 ? a : b;
        for (std::int64_t y = 0; y < 5; ++y)
            for (std::int64_t x = 0; x < 9; ++x) {
                const std::uint8_t *p = o.pixel(x, y);
                ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{10, 11, 12, 103}));
            }
    }
    // The first input lacks columns 0 and 1, the second lacks rows 0, 3 and 4. The gaps differ, so
    // the two halves of a pixel are tested apart.
    GuardedImage out({r, 4}), a({{2, 0, 9, 5}, 4}), b({{0, 1, 9, 3}, 4});
    fill(a, 10), fill(b, 100);
    kernel(out.ref(), a.ref(), b.ref(), r, none);
    for (std::int64_t y = 0; y < 5; ++y)
        for (std::int64_t x = 0; x < 9; ++x) {
            const std::uint8_t *p = out.pixel(x, y);
            // Missing coverage zeroes just the part that input supplies: (0, 1) gives 0, 0, 0, 103
            // and (5, 0) gives 10, 11, 12, 0.
            const bool colour = x >= 2, alpha = y >= 1 && y < 3;
            ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                      (std::array<int, 4>{colour ? 10 : 0, colour ? 11 : 0, colour ? 12 : 0, alpha ? 103 : 0}))
                << x << "," << y;
        }
}

// Optimiser rules: same input twice is an identity; chains flatten; a shared inner node is
// left alone. Rendering a flattened chain gives the colour of one and the alpha of another.
TEST(CopyAlphaFilter, OptimiserRulesAndRender) {
    TestHost t;
    const Rect r{0, 0, 6, 4};
    auto la = t.makeLayer(r, 8), lb = t.makeLayer(r, 8), lc = t.makeLayer(r, 8);
    // Each leaf is one constant byte, so the result names its sources: 1, 1, 1, 3 means colour
    // from the first leaf and alpha from the third.
    Vek::Test::fillBytes(*la, 1), Vek::Test::fillBytes(*lb, 2), Vek::Test::fillBytes(*lc, 3);
    auto a = std::make_shared<TestLeaf>(la), b = std::make_shared<TestLeaf>(lb), c = std::make_shared<TestLeaf>(lc);

    auto same = std::make_shared<CopyAlphaFilter>(a, a);
    EXPECT_EQ(same->identityInput(), 0);
    EXPECT_STREQ(same->name(), "CopyAlpha");
    EXPECT_EQ(same->boundsExpression(), "intersect(bounds1, bounds2)");
    EXPECT_EQ(same->fusionKind(), 3);
    EXPECT_TRUE(same->supportsInPlace(0));
    EXPECT_TRUE(same->supportsInPlace(1));

    // Each case on fresh leaves, so that no two cases share (and merge) nodes.
    using Leaves = std::array<FilterBase::Ptr, 3>;
    // The inner node adds one useful half. As colour input it is replaced by its own colour
    // source, as alpha input by its own alpha source. In the last case that leaves the same leaf
    // on both sides, so the outer node vanishes too.
    struct Case {
        std::function<FilterBase::Ptr(const Leaves &)> make;
        std::array<std::uint8_t, 4> expected;
        bool collapses;
    } cases[] = {
        {[](const Leaves &l) {
             return std::make_shared<CopyAlphaFilter>(std::make_shared<CopyAlphaFilter>(l[0], l[1]), l[2]);
         },
         {1, 1, 1, 3},
         false},
        {[](const Leaves &l) {
             return std::make_shared<CopyAlphaFilter>(l[2], std::make_shared<CopyAlphaFilter>(l[0], l[1]));
         },
         {3, 3, 3, 2},
         false},
        {[](const Leaves &l) {
             return std::make_shared<CopyAlphaFilter>(std::make_shared<CopyAlphaFilter>(l[0], l[1]), l[0]);
         },
         {1, 1, 1, 1},
         true},
    };
    for (const auto &k : cases) {
        const Leaves l{std::make_shared<TestLeaf>(la), std::make_shared<TestLeaf>(lb), std::make_shared<TestLeaf>(lc)};
        auto node = k.make(l);
        // The root gives the optimiser a place to put a replacement: when the node collapses, it
        // is the root's input that changes.
        auto root = FilterBase::makeRoot();
        root->addInput(node);
        FilterBase::optimiseGraph(root);
        if (k.collapses) {
            // Pointer equality shows that the node was removed from the graph, not just that its
            // pixels match.
            EXPECT_EQ(root->inputs.at(0).get(), l[0].get());
        } else {
            EXPECT_TRUE(node->inputs.at(0)->isLeaf());
            EXPECT_TRUE(node->inputs.at(1)->isLeaf());
        }
        auto out = t.makeLayer(r, 8);
        // Rendering starts from the root's input instead of the built node, so that it runs what
        // the optimiser left behind.
        renderToLayer(*root->inputs.at(0), t.host, out.get());
        const auto px = Vek::Test::pixelBytes(*out, 3, 2);
        EXPECT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}), k.expected);
    }

    // Inner node with a second consumer: not flattened.
    auto inner = std::make_shared<CopyAlphaFilter>(a, b);
    auto outer = std::make_shared<CopyAlphaFilter>(inner, c);
    // This extra consumer still needs the inner result, so bypassing the inner node would not
    // spare its work.
    auto other = std::make_shared<Vek::Test::PixelNode>("other", std::vector<FilterBase::Ptr>{inner});
    auto root = FilterBase::makeRoot();
    root->addInput(outer);
    root->addInput(other);
    FilterBase::optimiseGraph(root);
    EXPECT_EQ(outer->inputs.at(0).get(), inner.get());

    // Bounds: an infinite input sets no limit; disjoint inputs give no pixels.
    auto withClear = std::make_shared<CopyAlphaFilter>(a, std::make_shared<ClearFilter>());
    EXPECT_EQ(withClear->bounds(), r);
    auto far = std::make_shared<TestLeaf>(t.makeLayer({10, 10, 12, 12}, 8));
    EXPECT_FALSE(std::make_shared<CopyAlphaFilter>(a, far)->bounds().hasPixels());
}

TEST(CopyAlphaFilter, MismatchedLayoutsAreAnError) {
    TestHost t;
    auto a = t.makeLayer({0, 0, 4, 4}, 8), b = t.makeLayer({0, 0, 4, 4}, 32), out = t.makeLayer({0, 0, 4, 4}, 8);
    auto node = std::make_shared<CopyAlphaFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b));
    // The node is run directly with an 8-bit and a 32-bit input. Their pixels are 4 and 16 bytes,
    // so one kernel cannot read both, and an exception is required.
    Layer *ins[2] = {a.get(), b.get()};
    EXPECT_THROW(node->processCpu(t.host, out.get(), ins), Vek::Exception);
}

} // namespace
