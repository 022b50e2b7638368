// The render entries' edge extension comes from a maker the spatial filters register. This
// program links the graph alone: without the maker a destination beyond the node's bounds
// is refused, never rendered with its uncovered pixels left as they were.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

TEST(EdgeExtension, WithoutARegisteredMakerADestinationBeyondTheBoundsIsRefused) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 6, 4}, 8);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto covered = t.makeLayer({1, 1, 5, 3}, 8);
    EXPECT_NO_THROW(Vek::IP::renderToLayer(*leaf, t.host, covered.get())); // no extension needed

    auto beyond = t.makeLayer({-2, 0, 6, 4}, 8);
    try {
        Vek::IP::renderToLayer(*leaf, t.host, beyond.get());
        FAIL() << "rendered without an edge extension";
    } catch (const Vek::Exception &e) {
        EXPECT_NE(std::strstr(e.what(), "no edge-extension node is registered"), nullptr) << e.what();
    }
}

} // namespace
