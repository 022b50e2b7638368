/*
 * Checks the nodes at the ends of a filter graph: those that fetch a host frame on demand, those
 * that wrap an existing image, and placeholders that hold just a rectangle and a format. A host
 * leaf answers planning questions from a stand-by layer, fetches its frame when the pixels are
 * first wanted, and gives it back once its last consumer is done. The tests follow that cycle
 * through the fetch and release counters of the test clip, and compare pixels with a pattern
 * computed from frame, position and byte. Consumer counting starts with a region request, so
 * requests come before rendering or reporting a consumer as done.
 */
#include <cstring>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/GraphFixtures.h"
#include "graph/LayerFormat.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using Vek::IP::FilterCompLayer;
using Vek::IP::FilterHostLayer;
using Vek::IP::FilterLayer;
using Vek::IP::FilterLayerWrapper;
using Vek::IP::GPGPUContext;
using Vek::IP::GPGPULayer;

// Rectangles are half-open: this one covers x 0 to 11 and y 0 to 7.
const Rect kFrame{0, 0, 12, 8};

// The stand-by layer is source 0 whatever the index, so before the fetch leaves of different
// frames give the same bounds and format.
std::shared_ptr<FilterHostLayer> hostLeaf(TestHost &th, TestClip &clip, std::size_t i) {
    return std::make_shared<FilterHostLayer>(th.host, clip, &clip.source(0), i);
}

// Compares every byte of the data rectangle with the pattern for that frame. A rectangle without
// pixels passes, because the loops never run.
bool holdsFrame(const Layer &layer, std::size_t frame) {
    const Rect r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int b = 0; b < layer.pixelBytes(); ++b)
                if (layer.pixelAddress(x, y)[b] != TestClip::pattern(frame, x, y, b))
                    return false;
    return true;
}

TEST(HostLeafTest, FramesAreFetchedOnceWhenRenderedAndReleasedAfterTheLastEdge) {
    TestHost th;
    TestClip clip(th.bridge, 4, kFrame);
    auto h0 = hostLeaf(th, clip, 0), h1 = hostLeaf(th, clip, 1), h2 = hostLeaf(th, clip, 2);
    // h0 is used twice, by "a" and by "top", while h1 and h2 have one consumer each. A release
    // after the first use of h0 would force a second fetch, which the counters below would show.
    auto a = make({h0, h2}, "a");
    auto top = make({a, h0, make({h1}, "b")}, "top");

    // Planning reads bounds and formats from the stand-by layer.
    top->planRegion(th.planning, kFrame, PixelFormat{});
    EXPECT_EQ(h0->bounds(), kFrame);
    EXPECT_EQ(top->format(), pixelFormatOf(Layer(th.host, &clip.source(0))));
    EXPECT_EQ(clip.totalFetches(), 0);

    top->requestRegion(kFrame, PixelFormat{});
    LayerPair out;
    bool flag = true;
    renderNode(*top, th.host, out, flag);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(clip.fetches(i), 1) << i;
        EXPECT_EQ(clip.releases(i), 1) << i;
    }
    // No leaf was made for frame 3, so rendering has no reason to touch it.
    EXPECT_EQ(clip.fetches(3), 0);
    EXPECT_EQ(clip.held(), 0u);
    EXPECT_FALSE(h0->layer);

    // Asked once more after the release, the frame is fetched again.
    ASSERT_NE(h0->leafLayer(), nullptr);
    EXPECT_TRUE(holdsFrame(*h0->layer, 0));
    EXPECT_EQ(clip.fetches(0), 2);
}

TEST(HostLeafTest, LastConsumerReleasesTheFrame) {
    TestHost th;
    TestClip clip(th.bridge, 2, kFrame);
    auto h = hostLeaf(th, clip, 1);
    auto a = make({h}, "a"), b = make({h}, "b");
    h->requestRegion(kFrame, PixelFormat{});
    // The first call fetches the frame and returns it as newly pending. The next one returns null,
    // so a caller can tell a fresh fetch from a layer that was already there.
    Layer *pending = h->pendingLeafLayer();
    ASSERT_TRUE(h->layer);
    EXPECT_EQ(pending, h->layer.get());
    EXPECT_EQ(h->pendingLeafLayer(), nullptr); // fetched already
    EXPECT_TRUE(holdsFrame(*h->layer, 1));
    // With two consumers, the last one is reached when one has finished: false at zero done, true
    // at one. The frame must stay held until the second consumerDone().
    EXPECT_FALSE(h->isLastConsumer());
    h->consumerDone();
    EXPECT_TRUE(h->isLastConsumer());
    EXPECT_EQ(clip.held(), 1u);
    h->consumerDone();
    EXPECT_EQ(clip.held(), 0u);
    EXPECT_EQ(clip.releases(1), 1);

    // A new planning counts the consumers afresh.
    h->requestRegion(kFrame, PixelFormat{});
    EXPECT_EQ(h->doneCount, 0u);
    EXPECT_FALSE(h->isLastConsumer());
}

TEST(HostLeafTest, CopiesTheFrameAndPassesAFetchFailureOn) {
    TestHost th;
    TestClip clip(th.bridge, 3, kFrame);
    auto h = hostLeaf(th, clip, 2);
    // The output covers x 2 to 19 and y 2 to 5, but the frame ends at x 11. Pixel (11, 5) is
    // therefore the last one copied in its row, and (12, 5) is expected to stay zero.
    auto out = th.makeLayer(Rect{2, 2, 20, 6}, 8);
    h->processCpu(th.host, out.get(), nullptr);
    EXPECT_TRUE(holdsFrame(*h->layer, 2));
    EXPECT_EQ(out->pixelAddress(11, 5)[2], TestClip::pattern(2, 11, 5, 2));
    EXPECT_EQ(out->pixelAddress(12, 5)[2], 0);

    // The two failures surface as different types: a failing fetch comes through as
    // std::invalid_argument, and index 7 in a clip of three frames gives Vek::Exception.
    clip.failPosition = 0;
    auto failing = hostLeaf(th, clip, 0);
    EXPECT_THROW(failing->leafLayer(), std::invalid_argument);
    auto outside = hostLeaf(th, clip, 7);
    EXPECT_THROW(outside->leafLayer(), Vek::Exception);
}

TEST(HostLeafTest, EqualityAndAnswersBeforeAndAfterTheFetch) {
    TestHost th;
    TestClip clip(th.bridge, 3, kFrame, 16);
    TestHostLayer standBy(&th.bridge);
    standBy.allocateRect(Rect{0, 0, 4, 4}, 16);
    FilterHostLayer h(th.host, clip, &standBy, 1);
    // Equality depends on the frame index and not on the stand-by: "same" has another stand-by but
    // the same index, and "other" the reverse.
    FilterHostLayer same(th.host, clip, &clip.source(2), 1), other(th.host, clip, &standBy, 2);
    EXPECT_TRUE(h.equals(same));
    EXPECT_FALSE(h.equals(other));
    EXPECT_EQ(h.passCount(), 0u);
    EXPECT_STREQ(h.name(), "hostLayer");

    EXPECT_EQ(h.bounds(), (Rect{0, 0, 4, 4}));
    EXPECT_EQ(h.format().type, 4); // a 16-bit host layer
    h.requestRegion(Rect{0, 0, 4, 4}, PixelFormat{});
    EXPECT_GT(h.memoryEstimate(nullptr), 0u); // a frame still to fetch counts
    EXPECT_EQ(clip.totalFetches(), 0);
    // The stand-by is 4 x 4 and the frame 12 x 8, so the change in bounds shows which of the two
    // answers.
    h.leafLayer();
    EXPECT_EQ(h.bounds(), kFrame); // now answered by the frame itself
    EXPECT_EQ(h.format().type, 4);
    EXPECT_EQ(h.memoryEstimate(nullptr), 0u);
    // A fetched frame fixes the format, so the one passed in is not taken over.
    h.setFormat(PixelFormat{});
    EXPECT_EQ(h.storedFormat.type, 4);

    // Planned with a stand-by of another depth: the fetched frame is refused and given back.
    TestHostLayer byteStandBy(&th.bridge);
    byteStandBy.allocateRect(kFrame, 8);
    // The clip delivers 16-bit frames, but planning has already promised type 0 from the 8-bit
    // stand-by. Accepting the frame would contradict what the consumers were told.
    FilterHostLayer planned8(th.host, clip, &byteStandBy, 0);
    planned8.requestRegion(kFrame, PixelFormat{});
    EXPECT_EQ(planned8.format().type, 0);
    EXPECT_THROW(planned8.leafLayer(), Vek::Exception);
    EXPECT_FALSE(planned8.fetched());
}

TEST(LayerLeafTest, LayerLeavesAndPlaceholders) {
    TestHost th;
    auto image = th.makeLayer(Rect{0, 0, 6, 6}, 8);
    // Fills six whole rows, padding included. The size is right only for a positive row stride,
    // since a negative one would convert to a huge count.
    std::memset(image->data(), 7, std::size_t(image->rowBytes() * 6));
    FilterLayer leaf(image.get()), twin(image.get());
    EXPECT_TRUE(leaf.equals(twin));
    EXPECT_TRUE(leaf.isLeaf());
    EXPECT_EQ(leaf.bounds(), (Rect{0, 0, 6, 6}));
    EXPECT_EQ(leaf.memoryEstimate(nullptr), 0u);
    // Image and output overlap at x and y 4 to 5, so (5, 5) receives 7 and (6, 6) lies just
    // outside the copy.
    auto out = th.makeLayer(Rect{4, 4, 9, 9}, 8);
    leaf.processCpu(th.host, out.get(), nullptr);
    EXPECT_EQ(out->pixelAddress(5, 5)[0], 7);
    EXPECT_EQ(out->pixelAddress(6, 6)[0], 0);

    PixelFormat f;
    f.type = 5;
    // Without an image there is nothing to fix the format, so setFormat() takes effect. Nor is
    // there anything to compare, so two placeholders with the same rectangle and format still
    // differ.
    FilterLayer placeholder(Rect{1, 2, 3, 4}, f), other(Rect{1, 2, 3, 4}, f);
    EXPECT_EQ(placeholder.bounds(), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(placeholder.format(), f);
    placeholder.setFormat(PixelFormat{});
    EXPECT_EQ(placeholder.format(), PixelFormat{});
    EXPECT_FALSE(placeholder.equals(other));

    TestHostLayer hostImage(&th.bridge);
    hostImage.allocateRect(Rect{0, 0, 3, 5}, 32);
    FilterLayerWrapper wrapper(th.host, &hostImage);
    // The wrapper hands out a layer that it stores itself, so the pointer is valid only as long as
    // the wrapper lives.
    EXPECT_EQ(wrapper.leafLayer(), &wrapper.ownLayer);
    EXPECT_EQ(wrapper.bounds(), (Rect{0, 0, 3, 5}));
    EXPECT_EQ(wrapper.format().type, 5);
    EXPECT_STREQ(wrapper.name(), "layer");
}

TEST(LayerLeafTest, CompLayerWithOnlyAGpuImage) {
    TestHost th;
    auto ctx = std::make_shared<GPGPUContext>();
    int deviceMemory = 0;
    LayerPair gpuOnly;
    gpuOnly.gpu = std::make_shared<GPGPULayer>(ctx);
    // Any non-null address makes the GPU image count as present. The CPU path has no pixels to
    // copy from it and leaves the output at zero.
    gpuOnly.gpu->memory = &deviceMemory;
    gpuOnly.gpu->dataRect = Rect{0, 0, 7, 7};
    gpuOnly.gpu->format.type = 5;
    FilterCompLayer leaf(gpuOnly);
    auto out = th.makeLayer(Rect{0, 0, 7, 7}, 8);
    leaf.processCpu(th.host, out.get(), nullptr);
    EXPECT_EQ(out->pixelAddress(0, 0)[0], 0);
    EXPECT_EQ(leaf.format().type, 5);
    EXPECT_EQ(leaf.bounds(), (Rect{0, 0, 7, 7}));
    EXPECT_EQ(leaf.leafLayer(), nullptr);
    EXPECT_EQ(leaf.leafPair().gpu, gpuOnly.gpu);

    // Two leaves sharing one GPU image are equal, while two empty pairs are not, even with the
    // same rectangle. An empty pair takes its bounds from the constructor argument.
    FilterCompLayer twin(gpuOnly), empty(LayerPair{}, Rect{0, 0, 2, 2}), empty2(LayerPair{}, Rect{0, 0, 2, 2});
    EXPECT_TRUE(leaf.equals(twin));
    EXPECT_FALSE(empty.equals(empty2));
    EXPECT_EQ(empty.bounds(), (Rect{0, 0, 2, 2}));
    EXPECT_STREQ(leaf.name(), "compLayer");
}

} // namespace
