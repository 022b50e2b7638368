/*
 * Tests a node that extends an image without limit by repeating its edge pixels. The first test
 * checks what the node tells the graph, above all that it requests no more than its input holds.
 * The second renders through the graph and compares each output pixel with the input at clamped
 * coordinates. The last calls the node directly with layers it must refuse and checks both the
 * message and that the output stays unwritten.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "filters/spatial/ExtendFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

TEST(ExtendFilter, DescribesItselfAndAsksOnlyForTheInputsBounds) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 100, 50}, 8);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto extend = std::make_shared<ExtendFilter>(leaf);
    EXPECT_STREQ(extend->name(), "Extend");
    EXPECT_EQ(extend->boundsExpression(), "infinite");
    EXPECT_EQ(extend->bounds(), Rect::infinite());
    EXPECT_EQ(extend->fusionKind(), 0);
    EXPECT_FALSE(extend->imagesAlways());
    // Constructing the node enters it once in its input's consumer list.
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase *>{extend.get()}));

    struct Case {
        Rect region, expected;
    } cases[] = {
        {{10, 10, 20, 20}, {10, 10, 20, 20}},   // inside: unchanged
        {Rect::infinite(), {0, 0, 100, 50}},    // infinite: the bounds
        {{-10, -5, 110, 55}, {0, 0, 100, 50}},  // around: cut to the bounds
        {{90, 40, 120, 60}, {90, 40, 100, 50}}, // partly outside
        {{200, 0, 300, 10}, {200, 0, 100, 10}}, // outside: no pixels, not normalised
    };
    // The cut takes the larger start and the smaller end on each axis. For x from 200 to 300
    // against 0 to 100 that gives 200 and 100, an inverted range that callers must treat as empty.
    for (const auto &c : cases)
        EXPECT_EQ(extend->inputRegion(c.region, 0), c.expected);

    auto unbounded =
        std::make_shared<ExtendFilter>(std::make_shared<Vek::Test::PixelNode>("Gen", std::vector<FilterBase::Ptr>{}));
    // This input is a node without inputs of its own, and it sets no limit, so the region comes
    // back uncut.
    EXPECT_EQ(unbounded->inputRegion(Rect{1, 2, 3, 4}, 0), (Rect{1, 2, 3, 4}));
}

TEST(ExtendFilter, RendersEveryFormatWithBottomUpLayers) {
    LayerStyle bottomUp;
    bottomUp.bottomUp = true;
    bottomUp.negativeStride = true;
    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        TestHost t;
        auto in = t.makeLayer({3, 4, 20, 11}, depth, bottomUp);
        Vek::Test::fillPattern(*in);
        auto extend = std::make_shared<ExtendFilter>(std::make_shared<TestLeaf>(in));
        // The output reaches past the input on all four sides, so corners, edges and interior are
        // covered in one render.
        auto out = t.makeLayer({-6, -7, 31, 19}, depth, bottomUp);
        renderToLayer(*extend, t.host, out.get());
        // The clamp limits are the input's first and last pixels, since its rectangle is
        // half-open: columns 3 to 19, rows 4 to 10. Output (-6, -7) takes pixel (3, 4) and (30,
        // 18) takes (19, 10).
        for (std::int64_t y = -7; y < 19; ++y)
            for (std::int64_t x = -6; x < 31; ++x)
                ASSERT_EQ(
                    Vek::Test::pixelBytes(*out, x, y),
                    Vek::Test::pixelBytes(*in, std::clamp<std::int64_t>(x, 3, 19), std::clamp<std::int64_t>(y, 4, 10)));
    }
}

TEST(ExtendFilter, RefusesLayersItCannotCopy) {
    // Each case leaves the output's canary fill untouched.
    struct Case {
        const char *what;
        int inDepth, outDepth;
        int claimedDepth; // 0: as made; else what both layers claim (a host no wrapper checked)
        const char *message;
    } cases[] = {
        {"unsupported depth", 8, 8, 64, "unsupported layer depth"},
        {"input of another pixel size", 16, 8, 0, "input and output differ in pixel size"},
        {"input of another pixel size, wider output", 8, 32, 0, "input and output differ in pixel size"},
        {"depth and pixel size disagree", 8, 8, 32, "pixel size does not match the bit depth"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost t;
        auto in = t.makeLayer({0, 0, 4, 4}, c.inDepth);
        auto out = t.makeLayer({-2, -2, 6, 6}, c.outDepth, LayerStyle{.fill = 0x11});
        if (c.claimedDepth) {
            // Writing the depth into the underlying structure changes the claim but not the pixels
            // already allocated. Both layers get the same claim, so they agree with each other and
            // the check on the depth itself has to catch it.
            in->implement().bitDepth = c.claimedDepth;
            out->implement().bitDepth = c.claimedDepth;
        }
        auto extend = std::make_shared<ExtendFilter>(std::make_shared<TestLeaf>(in));
        Layer *inputs[1] = {in.get()};
        // A plain try block is used because the message must be examined: the refusals share an
        // exception type, and the text shows which check fired.
        try {
            extend->processCpu(t.host, out.get(), inputs);
            ADD_FAILURE() << "no exception";
        } catch (const Vek::Exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Every byte still being 0x11 proves that the refusal came before the first write.
        for (std::int64_t y = -2; y < 6; ++y)
            for (std::int64_t x = -2; x < 6; ++x)
                ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y),
                          std::vector<std::uint8_t>(std::size_t(out->pixelBytes()), 0x11));
    }
}

} // namespace
