// A program that links the spatial filters gets the edge-extension node in its render
// entries without naming the filter anywhere: its library is linked whole, so the maker it
// registers is never dropped by the linker.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

TEST(EdgeExtension, TheSpatialFiltersRegisterTheExtendNode) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 5, 3}, 8);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto wrapped = Vek::IP::wrapInExtend(leaf);
    ASSERT_TRUE(wrapped);
    EXPECT_STREQ(wrapped->name(), "Extend");
    ASSERT_EQ(wrapped->inputs.size(), 1u);
    EXPECT_EQ(wrapped->inputs[0], leaf);

    auto out = t.makeLayer({-1, -1, 7, 4}, 8);
    Vek::IP::renderToLayer(*leaf, t.host, out.get());
    for (std::int64_t y = -1; y < 4; ++y)
        for (std::int64_t x = -1; x < 7; ++x)
            ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y),
                      Vek::Test::pixelBytes(*in, std::clamp<std::int64_t>(x, 0, 4), std::clamp<std::int64_t>(y, 0, 2)))
                << x << "," << y;
}

} // namespace
