/*
 * Checks how a node's output is cached when several edges read it, and that it is released once
 * the last edge has taken it. The first tests call fetchCached, storeCached and skip directly, in
 * the order a renderer would: a failed fetch, a store, then a fetch for each remaining edge. The
 * later ones let a renderer walk whole graphs and look at the shared node's render count, its use
 * count and its emptied cache. Planning through requestRegion starts each cycle.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "graph/GraphFixtures.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;

const Rect kRegion{0, 0, 6, 4};

TEST(CacheTest, SharedOutputLivesUntilItsLastEdge) {
    TestHost th;
    auto n = make({}, "n");
    // Neither consumer is used again: making them is what gives n two outgoing edges.
    auto a = make({n}, "a"), b = make({n}, "b");
    n->requestRegion(kRegion, PixelFormat{});

    LayerPair first;
    // True means the consumer may work in place on the image it receives. It starts true so that
    // the call under test has to clear it.
    bool flag = true;
    EXPECT_FALSE(n->fetchCached(first, flag));
    EXPECT_EQ(n->cacheUses, 1u);
    first.cpu = th.makeLayer(kRegion, 8);
    n->storeCached(first, flag);
    EXPECT_FALSE(flag); // shared: never a consumer's in-place buffer
    std::weak_ptr<Layer> image = first.cpu;
    // Drops the test's own reference; the image can now live only through the node's cache.
    first = LayerPair{};
    EXPECT_FALSE(image.expired());

    LayerPair second;
    // Set again so that the expectation below shows the fetch clearing it, not a leftover from the
    // store.
    flag = true;
    EXPECT_TRUE(n->fetchCached(second, flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(second.cpu, image.lock());
    EXPECT_EQ(n->cacheUses, 2u);
    // The second of two edges takes the cached reference with it, so the image dies as soon as
    // this consumer lets go.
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
    // With a single edge no later reader exists, so the node keeps no reference and the consumer
    // may still overwrite the image.
    n->storeCached(out, flag);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(n->cachedOutput.cpu);
}

TEST(CacheTest, FetchIntoAValidLayerCopiesPixels) {
    TestHost th;
    auto n = make({}, "n");
    // Reading n twice from one consumer counts as two edges, which is enough for the output to be
    // cached.
    auto a = make({n, n}, "a");
    LayerPair stored;
    stored.cpu = th.makeLayer(kRegion, 8);
    std::memset(stored.cpu->data(), 0x5a, std::size_t(stored.cpu->rowBytes() * kRegion.height()));
    bool flag = true;
    n->fetchCached(stored, flag);
    n->storeCached(stored, flag);

    LayerPair target;
    // Covers x 2 to 9 and y 1 to 2, while the cached image ends at x 5. The pixel (5, 2) is the
    // last one in the overlap and (6, 2) the first one beyond it.
    target.cpu = th.makeLayer(Rect{2, 1, 10, 3}, 8);
    flag = true;
    ASSERT_TRUE(n->fetchCached(target, flag));
    // A caller that brings its own layer keeps it: pixels are copied in, and the pointer is not
    // swapped for the cached one.
    EXPECT_NE(target.cpu, stored.cpu);
    EXPECT_EQ(target.cpu->pixelAddress(2, 1)[0], 0x5a);
    EXPECT_EQ(target.cpu->pixelAddress(5, 2)[3], 0x5a);
    EXPECT_EQ(target.cpu->pixelAddress(6, 2)[0], 0); // outside the cached image
}

TEST(CacheTest, SkipCountsTheEdgeAndPassesOnWhenNothingIsCached) {
    auto leaf = make({}, "leaf");
    auto n = make({leaf}, "n");
    // Gives leaf a second edge, so the single use counted below leaves one still open.
    auto other = make({leaf}, "other");
    auto c1 = make({n}, "c1"), c2 = make({n}, "c2");
    // Nothing is cached in n, so the skipped edge also means n will not read leaf for it, and
    // leaf's count must advance as well.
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
        // One use per edge, whether the edges lead to two consumers or to the same one.
        EXPECT_EQ(shared->cacheUses, 2u);
        EXPECT_FALSE(shared->cachedOutput.cpu);

        // A new planning starts a new cycle.
        top->requestRegion(kRegion, PixelFormat{});
        renderNode(*top, th.host, out, flag);
        EXPECT_EQ(shared->renders, 2);
    }
}

// The same protocol under the real CPU renderer. The shared node's consumers both work in
// place, so an image handed over from the cache that a consumer took as its own would be
// overwritten before the second consumer reads it.
TEST(CacheTest, RealRendererRendersSharedNodesOnceAndNeverOverwritesThem) {
    TestHost th(3);
    const Rect r{0, 0, 7, 5};
    auto in = th.makeLayer(r, 32);
    // Small whole numbers, so the float results are exact and can be compared for equality.
    auto value = [](std::int64_t x, std::int64_t y, int c) { return float(x + 10 * y + c); };
    using Nodes = std::vector<FilterBase::Ptr>;
    // Serves both cases and outlives each top, whose nodes are destroyed at the end of their
    // iteration. It computes 2 * in + 1.
    auto shared = std::make_shared<PixelNode>("shared", Nodes{std::make_shared<TestLeaf>(in)}, 2.0f, 1.0f);
    struct Case {
        const char *shape;
        bool diamond;
    } cases[] = {{"diamond", true}, {"read twice", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        std::shared_ptr<PixelNode> top;
        if (c.diamond) {
            auto a = std::make_shared<PixelNode>("a", Nodes{shared}, 3.0f, 0.0f);
            auto b = std::make_shared<PixelNode>("b", Nodes{shared}, 5.0f, 0.0f);
            // If a had overwritten the shared image with 3s, b would compute 15s from it and the
            // sum would no longer be 8s. Both shapes add up to 8s: for value 24 in cycle 1, s is 2
            // * 25 + 1 = 51 and the output 408.
            top = std::make_shared<PixelNode>("top", Nodes{a, b}, 1.0f, 0.0f); // 3s + 5s
        } else {
            top = std::make_shared<PixelNode>("top", Nodes{shared, shared}, 4.0f, 0.0f); // 4s + 4s
        }
        for (int cycle = 1; cycle <= 3; ++cycle) {
            // New pixels each render: a render served a cached image of the one before
            // would show the old ones.
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int ch = 0; ch < 4; ++ch)
                        reinterpret_cast<float *>(in->pixelAddress(x, y))[ch] = value(x, y, ch) + float(cycle);
            // The counter runs on over cycles and cases, so the difference is checked. The use
            // count, by contrast, is expected to be 2 after each render.
            const int before = shared->processed.load();
            auto out = th.makeLayer(r, 32);
            Vek::IP::renderToLayer(*top, th.host, out.get());
            EXPECT_EQ(shared->processed.load(), before + 1) << "cycle " << cycle;
            EXPECT_EQ(shared->cacheUses, 2u);
            EXPECT_FALSE(shared->cachedOutput.cpu) << "released after its last edge";
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int ch = 0; ch < 4; ++ch)
                        ASSERT_EQ(reinterpret_cast<float *>(out->pixelAddress(x, y))[ch],
                                  8.0f * (2.0f * (value(x, y, ch) + float(cycle)) + 1.0f))
                            << x << "," << y << "," << ch;
        }
    }
}

} // namespace
