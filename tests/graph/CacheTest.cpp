#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "graph/GraphFixtures.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;

const Rect kRegion{0, 0, 6, 4};

TEST(CacheTest, SharedOutputLivesUntilItsLastEdge) {
    TestHost th;
    auto n = make({}, "n");
    auto a = make({n}, "a"), b = make({n}, "b");
    n->requestRegion(kRegion, PixelFormat{});

    LayerPair first;
    bool flag = true;
    EXPECT_FALSE(n->fetchCached(first, flag));
    EXPECT_EQ(n->cacheUses, 1u);
    first.cpu = th.makeLayer(kRegion, 8);
    n->storeCached(first, flag);
    EXPECT_FALSE(flag); // shared: never a consumer's in-place buffer
    std::weak_ptr<Layer> image = first.cpu;
    first = LayerPair{};
    EXPECT_FALSE(image.expired());

    LayerPair second;
    flag = true;
    EXPECT_TRUE(n->fetchCached(second, flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(second.cpu, image.lock());
    EXPECT_EQ(n->cacheUses, 2u);
    EXPECT_FALSE(n->cachedOutput.cpu);
    second = LayerPair{};
    EXPECT_TRUE(image.expired());
}

TEST(CacheTest, OneConsumerKeepsNothing) {
    TestHost th;
    auto n = make({}, "n");
    auto a = make({n}, "a");
    LayerPair out;
    out.cpu = th.makeLayer(kRegion, 8);
    bool flag = true;
    EXPECT_FALSE(n->fetchCached(out, flag));
    n->storeCached(out, flag);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(n->cachedOutput.cpu);
}

TEST(CacheTest, FetchIntoAValidLayerCopiesPixels) {
    TestHost th;
    auto n = make({}, "n");
    auto a = make({n, n}, "a");
    LayerPair stored;
    stored.cpu = th.makeLayer(kRegion, 8);
    std::memset(stored.cpu->data(), 0x5a, std::size_t(stored.cpu->rowBytes() * kRegion.height()));
    bool flag = true;
    n->fetchCached(stored, flag);
    n->storeCached(stored, flag);

    LayerPair target;
    target.cpu = th.makeLayer(Rect{2, 1, 10, 3}, 8);
    flag = true;
    ASSERT_TRUE(n->fetchCached(target, flag));
    EXPECT_NE(target.cpu, stored.cpu);
    EXPECT_EQ(target.cpu->pixelAddress(2, 1)[0], 0x5a);
    EXPECT_EQ(target.cpu->pixelAddress(5, 2)[3], 0x5a);
    EXPECT_EQ(target.cpu->pixelAddress(6, 2)[0], 0); // outside the cached image
}

TEST(CacheTest, SkipCountsTheEdgeAndPassesOnWhenNothingIsCached) {
    auto leaf = make({}, "leaf");
    auto n = make({leaf}, "n");
    auto other = make({leaf}, "other");
    auto c1 = make({n}, "c1"), c2 = make({n}, "c2");
    n->skip();
    EXPECT_EQ(n->cacheUses, 1u);
    EXPECT_EQ(leaf->cacheUses, 1u);
}

// A diamond and a node read twice by one consumer: the shared node renders once and its
// output is gone once every edge has taken it.
TEST(CacheTest, SharedNodesRenderOnce) {
    TestHost th;
    struct Case {
        const char *shape;
        bool diamond;
    } cases[] = {{"diamond", true}, {"read twice", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        auto leaf = make({}, "leaf");
        auto shared = make({leaf}, "shared");
        std::shared_ptr<Stub> top;
        if (c.diamond)
            top = make({make({shared}, "a"), make({shared}, "b")}, "top");
        else
            top = make({shared, shared}, "top");
        top->requestRegion(kRegion, PixelFormat{});
        LayerPair out;
        bool flag = true;
        renderNode(*top, th.host, out, flag);
        EXPECT_EQ(shared->renders, 1);
        EXPECT_EQ(leaf->renders, 1);
        EXPECT_EQ(shared->cacheUses, 2u);
        EXPECT_FALSE(shared->cachedOutput.cpu);

        // A new planning starts a new cycle.
        top->requestRegion(kRegion, PixelFormat{});
        renderNode(*top, th.host, out, flag);
        EXPECT_EQ(shared->renders, 2);
    }
}

} // namespace
