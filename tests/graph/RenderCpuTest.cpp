#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "filters/spatial/ExtendFilter.h"
#include "graph/FilterHostLayer.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::PixelNode;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

void fillFloat(Layer &layer) {
    const Rect &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                Vek::Test::floatAt(layer, x, y, c) = float(x) * 0.25f + float(y) * 0.5f + float(c);
}

std::shared_ptr<PixelNode> pixel(const std::string &name, std::vector<FilterBase::Ptr> ins, float w, float b) {
    return std::make_shared<PixelNode>(name, std::move(ins), w, b);
}

TEST(RenderCpu, SmallGraphsRenderRightOnEightThreads) {
    // leaf -> filter; a diamond (one input read twice); a chain; all on 8 bands.
    TestHost t(8);
    const Rect r{-3, 2, 61, 39};
    auto in = t.makeLayer(r, 32);
    fillFloat(*in);
    // Each render rewrites its graph and cuts links from outside it, so every case builds
    // its own graph over the same image.
    std::shared_ptr<PixelNode> shared;
    struct Case {
        std::function<FilterBase::Ptr()> build;
        float w, b;
    } cases[] = {
        {[&] { return pixel("Scale", {std::make_shared<TestLeaf>(in)}, 2.0f, 1.0f); }, 2.0f, 1.0f},
        {[&] {
             shared = pixel("A", {std::make_shared<TestLeaf>(in)}, 1.0f, 0.5f);
             return pixel("Join", {shared, shared}, 1.0f, 0.0f); // 2 * (in + 0.5)
         },
         2.0f, 1.0f},
        {[&] {
             auto c1 = pixel("C1", {std::make_shared<TestLeaf>(in)}, 0.5f, 0.0f);
             auto c2 = pixel("C2", {c1}, 4.0f, 0.0f);
             return pixel("C3", {c2}, 1.0f, -1.0f); // 2 * in - 1
         },
         2.0f, -1.0f},
    };
    for (auto &c : cases) {
        auto node = c.build();
        auto out = t.makeLayer(r, 32);
        renderToLayer(*node, t.host, out.get());
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(Vek::Test::floatAt(*out, x, y, ch), c.w * Vek::Test::floatAt(*in, x, y, ch) + c.b)
                        << node->nameString() << " at " << x << "," << y;
    }
    // The shared input of the diamond rendered once.
    EXPECT_EQ(shared->processed.load(), 1);
}

TEST(RenderCpu, PixelWiseChainWorksInTheDestinationBuffer) {
    TestHost t;
    const Rect r{0, 0, 33, 17};
    auto in = t.makeLayer(r, 32);
    fillFloat(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto f1 = pixel("F1", {leaf}, 1.0f, 1.0f);
    auto f2 = pixel("F2", {f1}, 2.0f, 0.0f);
    auto f3 = pixel("F3", {f2}, 1.0f, -3.0f);
    auto out = t.makeLayer(r, 32);
    const auto before = t.bridge.imageAllocations.load();
    renderToLayer(*f3, t.host, out.get());
    EXPECT_EQ(t.bridge.imageAllocations.load() - before, 0);
    for (std::int64_t y = 0; y < r.y1; ++y)
        for (std::int64_t x = 0; x < r.x1; ++x)
            ASSERT_EQ(Vek::Test::floatAt(*out, x, y, 1), 2.0f * (Vek::Test::floatAt(*in, x, y, 1) + 1.0f) - 3.0f);
}

TEST(RenderCpu, FormatChangeInTheChainAllocatesOnce) {
    // 8-bit leaf -> 8-bit F1 -> F2 producing float -> F3 -> float destination: only F1's
    // output needs an image of its own.
    TestHost t;
    const Rect r{0, 0, 20, 9};
    auto in = t.makeLayer(r, 8);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto f1 = pixel("F1", {leaf}, 0.5f, 0.0f);
    auto f2 = pixel("F2", {f1}, 2.0f, 0.0f);
    PixelFormat flt;
    flt.type = 5;
    flt.flags = 0;
    f2->producesFormat = flt;
    auto f3 = pixel("F3", {f2}, 1.0f, 0.25f);
    auto out = t.makeLayer(r, 32);
    const auto before = t.bridge.imageAllocations.load();
    renderToLayer(*f3, t.host, out.get());
    EXPECT_EQ(t.bridge.imageAllocations.load() - before, 1);
    for (std::int64_t y = 0; y < r.y1; ++y)
        for (std::int64_t x = 0; x < r.x1; ++x) {
            const float half = std::uint8_t(Vek::Test::loadSample(*in, x, y, 2) * 0.5f * 255.0f + 0.5f) / 255.0f;
            ASSERT_EQ(Vek::Test::floatAt(*out, x, y, 2), 2.0f * half + 0.25f);
        }
}

TEST(RenderCpu, InPlaceViewOnlyWhenTheOutputLayerHoldsTheInputRegion) {
    // The node asks for more than its output layer holds. Its input must not render into a
    // view of that layer (clipped, it would miss part of the input's region); it renders
    // into its own image instead and the node writes what the layer holds.
    TestHost t;
    const Rect wide{0, 0, 20, 10};
    auto in = t.makeLayer(wide, 32);
    fillFloat(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto x = pixel("X", {leaf}, 1.0f, 1.0f);
    auto n = pixel("N", {x}, 2.0f, 0.0f);
    for (FilterBase *node : {static_cast<FilterBase *>(leaf.get()), static_cast<FilterBase *>(x.get()),
                             static_cast<FilterBase *>(n.get())})
        node->requestedRegion = node->renderRegion = wide;
    LayerPair out;
    out.cpu = t.makeLayer({0, 0, 10, 10}, 32);
    bool flag = true;
    n->renderCpu(t.host, nullptr, out, flag);
    EXPECT_TRUE(flag);
    for (std::int64_t y = 0; y < 10; ++y)
        for (std::int64_t x0 = 0; x0 < 10; ++x0)
            ASSERT_EQ(Vek::Test::floatAt(*out.cpu, x0, y, 0), 2.0f * (Vek::Test::floatAt(*in, x0, y, 0) + 1.0f));
}

TEST(RenderCpu, SharedAndLeafImagesAreNeverOverwritten) {
    // The leaf covers the region: its image is a view, never the filter's output buffer.
    // A node with two consumers hands both the same pixels.
    TestHost t;
    const Rect r{0, 0, 16, 8};
    auto in = t.makeLayer(r, 32);
    fillFloat(*in);
    const std::vector<std::uint8_t> original = Vek::Test::pixelBytes(*in, 3, 3);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto shared = pixel("S", {leaf}, 1.0f, 1.0f);
    auto left = pixel("L", {shared}, 1.0f, 1.0f);
    auto right = pixel("R", {shared}, 1.0f, 2.0f);
    auto join = pixel("J", {left, right}, 1.0f, 0.0f);
    auto out = t.makeLayer(r, 32);
    renderToLayer(*join, t.host, out.get());
    EXPECT_EQ(Vek::Test::pixelBytes(*in, 3, 3), original);
    for (std::int64_t y = 0; y < r.y1; ++y)
        for (std::int64_t x = 0; x < r.x1; ++x)
            ASSERT_EQ(Vek::Test::floatAt(*out, x, y, 0), 2.0f * (Vek::Test::floatAt(*in, x, y, 0) + 1.0f) + 3.0f);
    EXPECT_EQ(shared->processed.load(), 1);
}

TEST(RenderCpu, ProgressCountsThePassesOfTheGraph) {
    TestHost t;
    const Rect r{0, 0, 4, 4};
    auto in = t.makeLayer(r, 32);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto f1 = pixel("F1", {leaf}, 1.0f, 0.0f);
    auto f2 = pixel("F2", {f1}, 1.0f, 0.0f);
    auto out = t.makeLayer(r, 32);
    renderToLayer(*f2, t.host, out.get());
    const auto &level1 = t.bridge.renderStats()->level[1];
    EXPECT_EQ(level1.total, 2u); // the leaf has no pass
    EXPECT_EQ(level1.done, 2u);
    // One report per node with passes; the pixel stubs report nothing themselves.
    EXPECT_EQ(t.bridge.reports().size(), 2u);
}

TEST(RenderCpu, DestinationOfAnotherFormatIsRefused) {
    // Graph in one channel order and row direction, destination in another: nothing
    // converts yet, so only an exact match renders; anything else throws and leaves the
    // destination untouched (its canary fill stays).
    using Order = std::array<unsigned, 4>;
    const Order orders[] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 1, 0, 3}, {3, 2, 1, 0}};
    struct Rows {
        bool bottomUp, negativeStride;
    } const rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const Rect r{0, 0, 5, 3};
    TestHost t(2);
    for (int depth : {8, 32})
        for (const Order &graphOrder : orders)
            for (const Rows &graphRows : rows)
                for (const Order &destOrder : orders)
                    for (const Rows &destRows : rows) {
                        LayerStyle in;
                        in.order = graphOrder;
                        in.bottomUp = graphRows.bottomUp;
                        in.negativeStride = graphRows.negativeStride;
                        LayerStyle dest = in;
                        dest.order = destOrder;
                        dest.bottomUp = destRows.bottomUp;
                        dest.negativeStride = destRows.negativeStride;
                        dest.fill = 0x5a;
                        auto source = t.makeLayer(r, depth, in);
                        Vek::Test::fillPattern(*source);
                        auto node = pixel("F", {std::make_shared<TestLeaf>(source)}, 1.0f, 0.0f);
                        auto out = t.makeLayer(r, depth, dest);
                        const bool same = pixelFormatOf(*source) == pixelFormatOf(*out);
                        SCOPED_TRACE(::testing::Message() << "depth " << depth << " order " << graphOrder[0]
                                                          << graphOrder[1] << " -> " << destOrder[0] << destOrder[1]
                                                          << " rows " << graphRows.bottomUp << graphRows.negativeStride
                                                          << " -> " << destRows.bottomUp << destRows.negativeStride);
                        // Equal formats exactly when order and the row direction in memory agree.
                        const bool sameRows = (graphRows.bottomUp != graphRows.negativeStride) ==
                                              (destRows.bottomUp != destRows.negativeStride);
                        EXPECT_EQ(same, graphOrder == destOrder && sameRows);
                        if (same) {
                            renderToLayer(*node, t.host, out.get());
                            EXPECT_EQ(Vek::Test::pixelBytes(*out, 4, 2), Vek::Test::pixelBytes(*source, 4, 2));
                        } else {
                            EXPECT_THROW(renderToLayer(*node, t.host, out.get()), Vek::Exception);
                            EXPECT_EQ(Vek::Test::pixelBytes(*out, 4, 2),
                                      std::vector<std::uint8_t>(std::size_t(out->pixelBytes()), 0x5a));
                        }
                    }

    // Another sample size is refused as well.
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(r, 8));
    auto out = t.makeLayer(r, 32, LayerStyle{.fill = 0x5a});
    EXPECT_THROW(renderToLayer(*leaf, t.host, out.get()), Vek::Exception);
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 4, 2), std::vector<std::uint8_t>(16, 0x5a));
}

TEST(RenderCpu, UnsupportedDepthAndGpuOnlyLeavesAreErrors) {
    TestHost t;
    const Rect r{0, 0, 8, 8};
    {
        // A layer of a depth no kernel exists for (a host the wrapper would refuse; the
        // renderer must refuse it as well).
        auto in = t.makeLayer(r, 8);
        in->implement().bitDepth = 24;
        auto leaf = std::make_shared<TestLeaf>(in);
        auto node = pixel("F", {leaf}, 1.0f, 0.0f);
        auto out = t.makeLayer(r, 8);
        out->implement().bitDepth = 24;
        EXPECT_THROW(renderToLayer(*node, t.host, out.get()), Vek::Exception);
    }
    {
        // A texture leaf has no pixels on the CPU.
        LayerStyle texture;
        texture.texture = true;
        auto in = t.makeLayer(r, 32, texture);
        auto leaf = std::make_shared<TestLeaf>(in);
        auto node = pixel("F", {leaf}, 1.0f, 0.0f);
        auto out = t.makeLayer(r, 32);
        EXPECT_THROW(renderToLayer(*node, t.host, out.get()), Vek::Exception);
        // Nor can a texture destination be written on the CPU.
        auto memoryLeaf = std::make_shared<TestLeaf>(t.makeLayer(r, 32));
        auto node2 = pixel("F", {memoryLeaf}, 1.0f, 0.0f);
        auto textureOut = t.makeLayer(r, 32, texture);
        EXPECT_THROW(renderToLayer(*node2, t.host, textureOut.get()), Vek::Exception);
        EXPECT_TRUE(textureOut->isTexture());
    }
}

TEST(RenderCpu, LeafCopyIntoAnOutputOfAnotherPixelSizeIsRefused) {
    // A leaf copies its samples as stored; an output of another pixel size would be
    // overrun (or half written), whoever handed it over.
    TestHost t;
    const Rect r{0, 0, 6, 4};
    auto leaf = std::make_shared<TestLeaf>(t.makeLayer(r, 8));
    leaf->requestRegion(r, leaf->format());
    LayerPair out;
    out.cpu = t.makeLayer(r, 32, LayerStyle{.fill = 0x5a});
    bool own = true;
    try {
        leaf->renderCpu(t.host, nullptr, out, own);
        ADD_FAILURE() << "no exception";
    } catch (const Vek::Exception &e) {
        EXPECT_NE(std::string(e.what()).find("differ in pixel size"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Vek::Test::pixelBytes(*out.cpu, 5, 3), std::vector<std::uint8_t>(16, 0x5a));
}

TEST(RenderCpu, LeafSmallerThanPlannedReadsZeroOutsideItsImage) {
    // A neighbour frame smaller than the stand-by layer it was planned with.
    TestHost t;
    t.bridge.newLayerStyle.fill = 0xee;
    auto in = t.makeLayer({0, 0, 10, 6}, 32, LayerStyle{.fill = 0xee}); // its copies start as garbage
    fillFloat(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    leaf->reportedBounds = Rect{0, 0, 20, 12};
    auto node = pixel("F", {leaf}, 1.0f, 0.0f);
    node->inPlace = false;
    // The destination's layout is what new images copy: it starts as garbage too.
    auto out = t.makeLayer({0, 0, 20, 12}, 32, LayerStyle{.fill = 0xee});
    renderToLayer(*node, t.host, out.get());
    for (std::int64_t y = 0; y < 12; ++y)
        for (std::int64_t x = 0; x < 20; ++x) {
            const float expected = (x < 10 && y < 6) ? Vek::Test::floatAt(*in, x, y, 3) : 0.0f;
            ASSERT_EQ(Vek::Test::floatAt(*out, x, y, 3), expected) << x << "," << y;
        }
}

TEST(RenderCpu, NeighbourFrameSmallerThanTheStandByLayerReadsZeroOutside) {
    TestHost t;
    LayerStyle garbage;
    garbage.fill = 0xee; // what a fresh image holds before anything writes it
    Vek::Test::TestClip frames(t.bridge, 1, {0, 0, 9, 5}, 8, garbage);
    Vek::Test::TestClip standBy(t.bridge, 1, {0, 0, 16, 11}, 8, garbage);
    auto leaf = std::make_shared<Vek::IP::FilterHostLayer>(t.host, frames, &standBy.source(0), 0);
    auto node = pixel("F", {leaf}, 1.0f, 0.0f);
    node->inPlace = false;
    auto out = t.makeLayer({0, 0, 16, 11}, 8, garbage);
    renderToLayer(*node, t.host, out.get());
    for (std::int64_t y = 0; y < 11; ++y)
        for (std::int64_t x = 0; x < 16; ++x) {
            const std::uint8_t expected = (x < 9 && y < 5) ? Vek::Test::TestClip::pattern(0, x, y, 2) : 0;
            ASSERT_EQ(out->pixelAddress(x, y)[2], expected) << x << "," << y;
        }
    EXPECT_EQ(frames.held(), 0u);
}

TEST(RenderCpu, DeepLeafSmallerThanPlannedCopiesIntoItsOwnLayout) {
    // A 16-bit frame's format asks for float samples; the leaf's own copy must still be
    // made in the frame's 16-bit layout, with zeros where the frame has no pixels.
    TestHost t;
    auto in = t.makeLayer({0, 0, 7, 5}, 16);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    leaf->reportedBounds = Rect{0, 0, 12, 9};
    auto extend = std::make_shared<ExtendFilter>(leaf);
    auto out = t.makeLayer({0, 0, 12, 9}, 16, LayerStyle{.fill = 0xee});
    renderToLayer(*extend, t.host, out.get());
    for (std::int64_t y = 0; y < 9; ++y)
        for (std::int64_t x = 0; x < 12; ++x)
            ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y),
                      (x < 7 && y < 5) ? Vek::Test::pixelBytes(*in, x, y) : std::vector<std::uint8_t>(8, 0))
                << x << "," << y;
}

TEST(RenderCpu, DestinationBeyondTheBoundsRepeatsEdgePixels) {
    TestHost t;
    const Rect r{0, 0, 12, 7};
    auto in = t.makeLayer(r, 8);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto out = t.makeLayer({-4, -2, 15, 10}, 8);
    renderToLayer(*leaf, t.host, out.get());
    for (std::int64_t y = -2; y < 10; ++y)
        for (std::int64_t x = -4; x < 15; ++x)
            ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y), Vek::Test::pixelBytes(*in, std::clamp<std::int64_t>(x, 0, 11),
                                                                               std::clamp<std::int64_t>(y, 0, 6)));
}

// A generator without limits that writes a constant.
class Generator final : public Vek::IP::Filter {
public:
    std::atomic<std::uint8_t *> wroteInto{nullptr};
    const char *name() override { return "Gen"; }
    PixelFormat format() override {
        PixelFormat f;
        f.flags = 0;
        return f;
    }
    std::atomic<bool> hadInputList{false};
    void processBand(const Rect &band, std::uintptr_t) override {
        wroteInto = outputLayer->data();
        if (inputLayers)
            hadInputList = true;
        for (int y = band.y0; y < band.y1; ++y)
            std::memset(outputLayer->pixelAddress(outputLayer->dataRect().x0, y), 7,
                        std::size_t(outputLayer->width() * 4));
    }
};

TEST(RenderCpu, InfiniteBoundsAreNeverWrapped) {
    TestHost t;
    auto gen = std::make_shared<Generator>();
    auto out = t.makeLayer({-50, -50, 50, 50}, 8);
    const auto before = t.bridge.imageAllocations.load();
    renderToLayer(*gen, t.host, out.get());
    EXPECT_EQ(t.bridge.imageAllocations.load() - before, 0); // no extension, no copy
    EXPECT_EQ(gen->wroteInto.load(), out->data());
    EXPECT_FALSE(gen->hadInputList.load()); // no inputs: no list

    // A destination without layers is never wrapped: the node's own extent is rendered.
    auto in = t.makeLayer({2, 3, 9, 8}, 8);
    Vek::Test::fillPattern(*in);
    auto node = pixel("F", {std::make_shared<TestLeaf>(in)}, 1.0f, 0.0f);
    LayerPair pair;
    renderToLayerPair(*node, t.host, pair);
    ASSERT_TRUE(pair.cpu);
    EXPECT_EQ(pair.cpu->dataRect(), (Rect{2, 3, 9, 8}));
    EXPECT_EQ(Vek::Test::pixelBytes(*pair.cpu, 8, 7), Vek::Test::pixelBytes(*in, 8, 7));
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 49, -50), std::vector<std::uint8_t>(4, 7));
}

TEST(RenderCpu, ExtendOfAnInputWithoutPixelsWritesZeros) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 10, 10}, 8);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<TestLeaf>(in);
    auto mid = pixel("Mid", {leaf}, 1.0f, 0.0f);
    auto out = t.makeLayer({100, 100, 111, 104}, 8, LayerStyle{.fill = 0xab});
    renderToLayer(*mid, t.host, out.get()); // wrapped: the destination misses the bounds
    for (std::int64_t y = 100; y < 104; ++y)
        for (std::int64_t x = 100; x < 111; ++x)
            ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(mid->processed.load(), 0);
}

TEST(RenderCpu, UnownedNodeIsRefused) {
    TestHost t;
    PixelNode loose("Loose", {}, 1.0f, 0.0f);
    auto out = t.makeLayer({0, 0, 2, 2}, 8);
    EXPECT_THROW(renderToLayer(loose, t.host, out.get()), std::bad_weak_ptr);
}

} // namespace
