/*
 * Checks how a region request travels from the top of a graph to its leaves and what each node
 * keeps from it. A node unites the requests of its consumers, widens the result by its margin and
 * asks its inputs again only when the union has grown. Bounds and formats travel the other way,
 * from the leaves up. The remaining tests cover checking rendered inputs against the planned
 * regions, allocating outputs, and the full planning call, which also simplifies the graph before
 * regions are requested.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/GraphFixtures.h"
#include "graph/LayerFormat.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using Vek::IP::FilterHostLayer;
using Vek::IP::FilterLayer;

constexpr Rect kInfinite = Rect::infinite();
constexpr Rect kEmpty = Rect::empty();

// Type 5 is the 32-bit float format, which tells it apart from the 8-bit and 16-bit host images
// used below.
PixelFormat floatFormat(std::int64_t channels) {
    PixelFormat f;
    f.channels = channels;
    f.type = 5;
    return f;
}

TEST(RegionPlanTest, ConsumersOfAMarginNodeGetTheUnion) {
    auto leaf = make({}, "leaf");
    auto blur = make({leaf}, "blur");
    blur->margin = 2;
    auto a = make({blur}, "a"), b = make({blur}, "b");
    auto top = make({a, b}, "top");
    // Gives each input its own region, so "a" and "b" ask the shared blur for two areas that do
    // not touch.
    top->regionPerInput = {Rect{10, 10, 20, 20}, Rect{30, 30, 40, 40}};

    top->requestRegion(Rect{0, 0, 50, 50}, PixelFormat{});
    EXPECT_EQ(blur->requestedRegion, (Rect{10, 10, 40, 40}));
    EXPECT_EQ(blur->renderRegion, (Rect{10, 10, 40, 40}));
    // The input is asked for what the whole union needs, margin included.
    EXPECT_EQ(leaf->requestedRegion, (Rect{8, 8, 42, 42}));
    // The first request reaches the leaf as 8 to 22 on both axes. The second enlarges the union to
    // 10 to 40, so the leaf is asked again for 8 to 42.
    EXPECT_EQ(leaf->requests, 2);

    // A contained re-request asks no input again; a larger one asks for the whole union.
    top->requestRegion(Rect{0, 0, 50, 50}, PixelFormat{});
    EXPECT_EQ(leaf->requests, 2);
    a->requestRegion(Rect{12, 12, 18, 18}, PixelFormat{});
    EXPECT_EQ(blur->requests, 2);
    // The new area is not inside what "a" already has, so the request goes on. At the blur it
    // joins 10 to 40 into x 0 to 60 and y 0 to 40, and the margin of 2 then widens the leaf's
    // region on every side.
    a->requestRegion(Rect{0, 0, 60, 5}, PixelFormat{});
    EXPECT_EQ(blur->requestedRegion, (Rect{0, 0, 60, 40}));
    EXPECT_EQ(leaf->requestedRegion, (Rect{-2, -2, 62, 42}));
}

TEST(RegionPlanTest, EmptyAndInfiniteRequests) {
    auto leaf = make({}, "leaf");
    auto n = make({leaf}, "n");
    // A layer without an implementation is enough here, because the test only looks at whether the
    // pointer gets cleared.
    n->cachedOutput.cpu = std::make_shared<Vek::IP::Layer>(std::unique_ptr<Vek::IP::LayerImplement>());
    n->cacheUses = 3;
    // An empty request stops at this node and the leaf is not asked. It still drops the cached
    // output, clears its use count and stores the format.
    n->requestRegion(kEmpty, floatFormat(4));
    EXPECT_EQ(n->requestedRegion, kEmpty);
    EXPECT_EQ(leaf->requests, 0);
    EXPECT_FALSE(n->cachedOutput.cpu);
    EXPECT_EQ(n->cacheUses, 0u);
    EXPECT_EQ(n->storedFormat, floatFormat(4)); // a generator leaf accepts any format

    n->requestRegion(kInfinite, PixelFormat{});
    EXPECT_EQ(leaf->requestedRegion, kInfinite);
    // A finite region lies within the infinite one already requested, so the node keeps the larger
    // region and sends nothing further.
    n->requestRegion(Rect{1, 2, 3, 4}, PixelFormat{});
    EXPECT_EQ(n->requestedRegion, kInfinite);
    EXPECT_EQ(leaf->requests, 1);
}

// The available region has to contain the needed one. Four cases miss by one pixel on a single
// edge each, so a wrong comparison on any side shows up. A needed region without pixels passes
// whatever is available.
TEST(RegionPlanTest, CheckInputRegion) {
    FilterBase n;
    const Rect needed{10, 20, 30, 40};
    struct Case {
        Rect available;
        Rect needed;
        bool passes;
    } cases[] = {
        {needed, needed, true},
        {kInfinite, needed, true},
        {Rect{0, 0, 1, 1}, kEmpty, true},
        {Rect{0, 0, 1, 1}, Rect{5, 5, 5, 9}, true}, // no pixels needed
        {Rect{11, 20, 30, 40}, needed, false},
        {Rect{10, 21, 30, 40}, needed, false},
        {Rect{10, 20, 29, 40}, needed, false},
        {Rect{10, 20, 30, 39}, needed, false},
        {kEmpty, needed, false},
    };
    for (const auto &c : cases) {
        if (c.passes) {
            EXPECT_NO_THROW(n.checkInputRegion(c.available, c.needed));
        } else {
            // Caught by hand because the message is compared as well. Reaching the line after the
            // call means that nothing was thrown, which has to be reported as a failure.
            try {
                n.checkInputRegion(c.available, c.needed);
                ADD_FAILURE() << "no failure for available " << c.available.x0 << "," << c.available.y0;
            } catch (const Vek::Exception &e) {
                EXPECT_STREQ(e.what(), "Input region mismatch.");
            }
        }
    }
}

TEST(RegionPlanTest, CheckInputsMessages) {
    TestHost th;
    auto leaf = make({}, "leaf");
    // The same leaf is connected twice, so checkInputs() expects two pairs, one for each
    // connection and not one for each distinct node.
    auto n = make({leaf, leaf}, "n");
    n->requestRegion(Rect{0, 0, 4, 4}, PixelFormat{});
    // Turns the outcome into text, so that each failure can be told from the others and from
    // success.
    auto message = [&](const std::vector<LayerPair> &pairs, bool gpu) {
        try {
            n->checkInputs(pairs, gpu);
        } catch (const Vek::Exception &e) {
            return std::string(e.what());
        }
        return std::string("passed");
    };
    LayerPair good;
    good.cpu = th.makeLayer(Rect{0, 0, 4, 4}, 8);
    LayerPair small;
    small.cpu = th.makeLayer(Rect{0, 0, 3, 4}, 8);
    EXPECT_EQ(message({good}, false), "Missing inputs.");
    EXPECT_EQ(message({good, LayerPair{}}, false), "Missing input.");
    EXPECT_EQ(message({good, good}, true), "Missing input."); // no GPU layers
    // The second image is 3 pixels wide where the plan asked for 4.
    EXPECT_EQ(message({good, small}, false), "Input region mismatch.");
    EXPECT_EQ(message({good, good}, false), "passed");
}

TEST(RegionPlanTest, BoundsOfInputs) {
    auto gen = make({}, "gen");
    EXPECT_EQ(gen->bounds(), kInfinite);
    EXPECT_EQ(gen->boundsExpression(), "infinite");
    EXPECT_TRUE(gen->formatOk(PixelFormat{}));
    EXPECT_EQ(gen->inputBoundsIntersection(), kInfinite);

    // Placeholder leaves supply finite bounds without needing an image.
    auto a = make<FilterLayer>({}, Rect{0, 0, 10, 10}, PixelFormat{});
    auto b = make<FilterLayer>({}, Rect{20, 0, 30, 10}, PixelFormat{});
    // The generator is unbounded and does not narrow the intersection, so the bounds of "a"
    // remain.
    auto n = make({a, gen}, "n");
    EXPECT_EQ(n->bounds(), (Rect{0, 0, 10, 10}));
    EXPECT_EQ(n->boundsExpression(), "bounds1");
    EXPECT_EQ(n->inputBoundsIntersection(), (Rect{0, 0, 10, 10}));
    auto m = make({gen, a, b}, "m");
    EXPECT_EQ(m->inputBoundsIntersection(), (Rect{20, 0, 10, 10})); // not normalised
}

TEST(RegionPlanTest, FormatFollowsTheFirstInput) {
    TestHost th;
    auto layer = th.makeLayer(Rect{0, 0, 4, 4}, 16);
    auto image = make<FilterLayer>({}, layer.get());
    auto gen = make({}, "gen");
    auto n = make({image, gen}, "n");
    const PixelFormat imageFormat = pixelFormatOf(*layer);
    EXPECT_EQ(n->format(), imageFormat);
    EXPECT_FALSE(n->formatOk(floatFormat(1))); // the chain ends in an image
    // The format asked for is dropped and the one from the image is stored, since the pixels at
    // the end of the chain already exist in it.
    n->setFormat(floatFormat(1));
    EXPECT_EQ(n->storedFormat, imageFormat);
    EXPECT_EQ(n->format(), imageFormat);

    // A chain ending in a generator takes the requested format.
    auto g = make({gen}, "g");
    g->requestRegion(Rect{0, 0, 2, 2}, floatFormat(1));
    EXPECT_EQ(g->storedFormat, floatFormat(1));
    EXPECT_EQ(gen->storedFormat, floatFormat(1));
    EXPECT_EQ(g->format(), floatFormat(1));

    // A format source wins over input 0.
    auto follower = make({image}, "follower");
    // Input 0 would give the 16-bit format of the image. The one-channel answer shows that the
    // source is consulted first.
    follower->formatSource = g;
    EXPECT_EQ(follower->format(), floatFormat(1));
}

TEST(RegionPlanTest, AllocateOutput) {
    TestHost th;
    FilterBase n;
    auto fresh = [&] { return std::make_shared<Vek::IP::Layer>(th.host); };
    const Rect r{0, 0, 5, 3};
    auto l = fresh();
    // Here a type 5 format does not set the depth: the result has 8 bits and four channels.
    // allocateOutputByFormat() below does follow such a format and gives 32 bits.
    n.allocateOutput(*l, nullptr, floatFormat(1), r);
    EXPECT_EQ(l->bitDepth(), 8);
    EXPECT_EQ(l->channels(), 4);
    // A 16-bit host format stays 16-bit, in the like layer's layout when there is one.
    PixelFormat host16;
    host16.type = 4;
    l = fresh();
    n.allocateOutput(*l, nullptr, host16, r);
    EXPECT_EQ(l->bitDepth(), 16);
    LayerStyle argb;
    argb.order = std::array<unsigned, 4>{1, 2, 3, 0};
    auto like16 = th.makeLayer(Rect{0, 0, 9, 9}, 16, argb);
    l = fresh();
    // Only the layout comes from the like layer: its order 1, 2, 3, 0 puts channel 0 at position
    // 1.
    n.allocateOutput(*l, like16.get(), host16, r);
    EXPECT_EQ(l->bitDepth(), 16);
    EXPECT_EQ(l->channelPosition(0), 1u);
    l = fresh();
    // With no pixels to hold, nothing is allocated and the layer stays invalid.
    n.allocateOutput(*l, nullptr, PixelFormat{}, kEmpty);
    EXPECT_FALSE(l->isValid());

    // By format: a like layer of the right depth lends its layout; the bounds are the node's.
    LayerStyle flipped;
    // The negative stride serves as a marker: a negative rowBytes() on the result shows that the
    // layout was copied.
    flipped.negativeStride = true;
    auto like = th.makeLayer(Rect{0, 0, 9, 9}, 8, flipped);
    auto leaf = make<FilterLayer>({}, Rect{-5, -5, 50, 50}, PixelFormat{});
    auto m = make({leaf}, "m");
    l = fresh();
    m->allocateOutputByFormat(*l, like.get(), r);
    EXPECT_EQ(l->dataRect(), r);
    EXPECT_LT(l->rowBytes(), 0);
    EXPECT_EQ(l->bounds(), (Rect{-5, -5, 50, 50}));
    // "m" takes its format from its first input, so changing the leaf is enough to ask for 32
    // bits. The 8-bit like layer no longer matches, and its flipped layout is not used.
    leaf->storedFormat = floatFormat(4);
    l = fresh();
    m->allocateOutputByFormat(*l, like.get(), r);
    EXPECT_EQ(l->bitDepth(), 32);
    EXPECT_GT(l->rowBytes(), 0);
}

TEST(RegionPlanTest, PlanRegionPreparesTheGraphWithoutFetching) {
    TestHost th;
    TestClip clip(th.bridge, 3, Rect{0, 0, 16, 16});
    auto h0 = std::make_shared<FilterHostLayer>(th.planning, clip, &clip.source(1), 0);
    auto h0again = std::make_shared<FilterHostLayer>(th.planning, clip, &clip.source(1), 0);
    auto h2 = std::make_shared<FilterHostLayer>(th.planning, clip, &clip.source(1), 2);
    auto pass = make({h0again}, "pass");
    // Declares that the node's output equals input 0, which lets planning connect "top" straight
    // to that input.
    pass->identity = 0;
    auto blur = make({h2}, "blur");
    blur->margin = 3;
    auto top = make({h0, pass, blur}, "top");
    top->planRegion(th.planning, Rect{4, 4, 8, 8}, PixelFormat{});

    // The pass-through node is gone and the two leaves of frame 0 merged into one.
    ASSERT_EQ(top->inputs.size(), 3u);
    EXPECT_EQ(top->inputs[0], top->inputs[1]);
    // The merged leaf counts one consumer for each connection, so "top" appears twice. With a
    // single entry the frame would be given back after its first use.
    EXPECT_EQ(top->inputs[0]->consumers.size(), 2u);
    EXPECT_EQ(top->inputs[0]->requestedRegion, (Rect{4, 4, 8, 8}));
    // The blur widens 4 to 8 by its margin of 3, giving 1 to 11.
    EXPECT_EQ(h2->requestedRegion, (Rect{1, 1, 11, 11}));
    EXPECT_EQ(clip.totalFetches(), 0);

    // planRegion() needs a shared pointer to the node itself, so a node on the stack throws. The
    // checking and allocating calls above have no such need and do run on stack nodes.
    FilterBase unowned;
    EXPECT_THROW(unowned.planRegion(th.planning, Rect{0, 0, 1, 1}, PixelFormat{}), std::bad_weak_ptr);
}

} // namespace
