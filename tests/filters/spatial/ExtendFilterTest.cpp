#include <gtest/gtest.h>

#include <memory>

#include "filters/spatial/ExtendFilter.h"
#include "graph/Exception.h"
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
    for (const auto &c : cases)
        EXPECT_EQ(extend->inputRegion(c.region, 0), c.expected);

    auto unbounded =
        std::make_shared<ExtendFilter>(std::make_shared<Vek::Test::PixelNode>("Gen", std::vector<FilterBase::Ptr>{}));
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
        auto out = t.makeLayer({-6, -7, 31, 19}, depth, bottomUp);
        renderToLayer(*extend, t.host, out.get());
        for (std::int64_t y = -7; y < 19; ++y)
            for (std::int64_t x = -6; x < 31; ++x)
                ASSERT_EQ(
                    Vek::Test::pixelBytes(*out, x, y),
                    Vek::Test::pixelBytes(*in, std::clamp<std::int64_t>(x, 3, 19), std::clamp<std::int64_t>(y, 4, 10)));
    }
}

TEST(ExtendFilter, UnsupportedDepthIsAnError) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 4, 4}, 64);
    auto out = t.makeLayer({-2, -2, 6, 6}, 64, LayerStyle{.fill = 0x11});
    auto extend = std::make_shared<ExtendFilter>(std::make_shared<TestLeaf>(in));
    Layer *inputs[1] = {in.get()};
    EXPECT_THROW(extend->processCpu(t.host, out.get(), inputs), Vek::Exception);
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 0, 0)[0], 0x11);
}

} // namespace
