#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/ImageRef.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"
#include "support/TestHost.h"

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestHostLayer;

namespace {

// Writes a distinct value into every pixel through pixelAddress and reads it back; under
// AddressSanitizer any address outside the image is caught.
void fillAndCheck(Layer &layer) {
    const Rect r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            std::memset(layer.pixelAddress(x, y), int((x * 7 + y * 13) & 0xFF), layer.pixelBytes());
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            ASSERT_EQ(layer.pixelAddress(x, y)[layer.pixelBytes() - 1], std::uint8_t((x * 7 + y * 13) & 0xFF));
}

} // namespace

TEST(Layer, AddressesPixelsFromTheImageOriginAtAnyCorner) {
    TestHost th;
    for (bool negative : {false, true}) {
        th.bridge.newLayerStyle.negativeStride = negative;
        Layer layer(th.host);
        layer.allocate(Rect{-16, -8, 21, 10}, 32, 4); // margins give a negative corner
        ASSERT_TRUE(layer.isValid());
        EXPECT_EQ(layer.dataRect(), (Rect{-16, -8, 21, 10}));
        EXPECT_EQ(layer.pixelAddress(-16, -8), layer.data());
        EXPECT_EQ(layer.pixelAddress(-16, -7) - layer.data(), layer.rowBytes());
        EXPECT_EQ(layer.rowBytes() < 0, negative);
        fillAndCheck(layer);

        // A view of an inner rectangle addresses the same memory.
        Layer view(th.host);
        view.viewOf(layer, Rect{-3, 0, 4, 5});
        EXPECT_EQ(view.dataRect(), (Rect{-3, 0, 4, 5}));
        EXPECT_EQ(view.bounds(), layer.bounds());
        EXPECT_EQ(view.pixelAddress(-3, 0), layer.pixelAddress(-3, 0));
        EXPECT_EQ(imageRefOf(view).pixelAddress(2, 4, view.pixelBytes()), layer.pixelAddress(2, 4));
    }
}

TEST(Layer, ViewsTexturesAndEmptyAllocations) {
    TestHost th;
    auto source = th.makeLayer(Rect{0, 0, 10, 10}, 8);

    Layer right(th.host);
    right.viewOf(*source, Rect{20, 2, 30, 8}); // wholly to the right: no pixels
    EXPECT_EQ(right.dataRect().x1, right.dataRect().x0);
    EXPECT_EQ(right.bounds(), (Rect{0, 0, 10, 10}));

    LayerStyle tex;
    tex.texture = true;
    auto texture = th.makeLayer(Rect{0, 0, 4, 4}, 8, tex);
    EXPECT_TRUE(texture->isValid());
    EXPECT_TRUE(texture->isTexture());
    EXPECT_EQ(texture->data(), nullptr);

    Layer none(th.host);
    none.allocate(Rect{5, 5, 5, 9}, 8, 4);
    EXPECT_EQ(none.dataRect(), (Rect{5, 5, 5, 9}));
    EXPECT_EQ(none.bounds(), (Rect{5, 5, 5, 9}));
    EXPECT_FALSE(none.isValid());
}

TEST(Layer, MovesClearsAndCopiesWithinTheDataRectangle) {
    TestHost th;
    Layer a(th.host);
    a.allocate(Rect{0, 0, 4, 4}, 8, 4);
    for (int y = 0; y < 4; ++y)
        std::memset(a.pixelAddress(0, y), 9, 16);
    a.clear(Rect{2, -5, 100, 1}); // clipped to the data rectangle
    EXPECT_EQ(a.pixelAddress(1, 0)[0], 9);
    EXPECT_EQ(a.pixelAddress(2, 0)[0], 0);
    EXPECT_EQ(a.pixelAddress(3, 1)[0], 9);

    a.setRect(Rect{-2, -2, 3, 3}); // overlapping pixels survive the move
    EXPECT_EQ(a.dataRect(), (Rect{-2, -2, 3, 3}));
    EXPECT_EQ(a.pixelAddress(1, 0)[0], 9);
    EXPECT_EQ(a.pixelAddress(-1, -1)[0], 0);

    Layer b(th.host);
    b.allocate(Rect{1, 1, 6, 6}, 8, 4);
    b.copyOverlap(a);
    EXPECT_EQ(b.pixelAddress(2, 2)[0], 9);
    EXPECT_EQ(b.pixelAddress(5, 5)[0], 0);

    Layer deep(th.host);
    deep.allocate(Rect{0, 0, 2, 2}, 32, 4);
    EXPECT_THROW(deep.copyOverlap(a), Vek::Exception); // never copies across pixel sizes
}

TEST(Layer, RefusesImpossibleSizesAndBadHostGeometry) {
    TestHost th;
    Layer huge(th.host);
    EXPECT_THROW(huge.allocate(Rect{0, 0, INT_MAX, INT_MAX}, 32, 4), std::bad_alloc);

    LayerStyle shortRows;
    shortRows.rowPadding = -4; // rows shorter than width x pixel bytes
    EXPECT_THROW(th.makeLayer(Rect{0, 0, 8, 2}, 8, shortRows), Vek::Exception);

    TestHostLayer outside(&th.bridge);
    outside.allocateRect(Rect{0, 0, 4, 4}, 8, LayerStyle{});
    outside.dataRect = Rect{0, 0, 5, 4}; // claims more than the image holds
    EXPECT_THROW(Layer(th.host, &outside), Vek::Exception);

    // An image that claims pixels but has no memory for them.
    TestHostLayer noPixels(&th.bridge);
    noPixels.allocateRect(Rect{0, 0, 4, 4}, 8, LayerStyle{});
    noPixels.image()->origin = nullptr;
    try {
        Layer view(th.host, &noPixels);
        ADD_FAILURE() << "no exception";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "LayerWrapper: image without pixel data");
    }
}

TEST(HostWrappers, BitDepthMustMatchTheBytesPerChannel) {
    // Kernels are chosen by the depth and step by the pixel size; a host image claiming a
    // depth its samples do not have is refused when it is wrapped, before any kernel sees it.
    TestHost th;
    for (int depth : {8, 16, 32})
        for (int bytes : {1, 2, 4}) {
            SCOPED_TRACE(::testing::Message() << depth << " bits, " << bytes << " bytes");
            LayerStyle style;
            style.bytesPerChannel = bytes;
            if (depth == 8 * bytes) {
                auto layer = th.makeLayer(Rect{0, 0, 3, 2}, depth, style);
                EXPECT_EQ(layer->pixelBytes(), 4 * bytes);
                EXPECT_EQ(layer->bitDepth(), depth);
            } else {
                EXPECT_THROW(th.makeLayer(Rect{0, 0, 3, 2}, depth, style), Vek::Exception);
            }
        }
    // A texture has no samples in memory to disagree with.
    LayerStyle texture;
    texture.texture = true;
    texture.bytesPerChannel = 1;
    EXPECT_TRUE(th.makeLayer(Rect{0, 0, 3, 2}, 32, texture)->isValid());
}

TEST(HostWrappers, FailedAllocationLeavesALayerThatTellsTheTruth) {
    TestHost th;
    Layer layer(th.host);
    layer.allocate(Rect{0, 0, 4, 4}, 8, 4);
    fillAndCheck(layer);
    std::uint8_t *const before = layer.data();

    // This host makes the new image before it frees the old one: the old image stays,
    // and so does the layer's description of it.
    th.bridge.failAllocations = 1;
    EXPECT_THROW(layer.allocate(Rect{0, 0, 8, 8}, 32, 4), std::bad_alloc);
    EXPECT_TRUE(layer.isValid());
    EXPECT_EQ(layer.data(), before);
    EXPECT_EQ(layer.dataRect(), (Rect{0, 0, 4, 4}));
    EXPECT_EQ(layer.bitDepth(), 8);
    fillAndCheck(layer);

    // A host that frees first: the old image is gone, and the layer must say so instead of
    // pointing into freed memory.
    Layer other(th.host);
    other.allocate(Rect{0, 0, 2, 2}, 8, 4);
    th.bridge.releaseBeforeAllocate = true;
    th.bridge.failAllocations = 1;
    EXPECT_THROW(layer.allocateLike(other, Rect{0, 0, 8, 8}), std::bad_alloc);
    EXPECT_FALSE(layer.isValid());
    EXPECT_EQ(layer.data(), nullptr);
    EXPECT_EQ(layer.pixelBytes(), 0);

    // The layer is usable again afterwards.
    layer.allocate(Rect{1, 1, 3, 5}, 16, 4);
    EXPECT_TRUE(layer.isValid());
    fillAndCheck(layer);
}

TEST(HostWrappers, PlanningHostNeverRenders) {
    TestHost th;
    Host &planning = th.planning;
    bool called = false;
    planning.runParallel([](int, int, std::uintptr_t, void *d) { *static_cast<bool *>(d) = true; }, &called, 4);
    EXPECT_FALSE(called);
    EXPECT_EQ(planning.threadCount(), 0);
    EXPECT_EQ(planning.coreCount(), 0);
    th.bridge.cancel();
    EXPECT_NO_THROW(planning.checkCancel(0));
    EXPECT_NO_THROW(planning.progress(0, 1, 2));
    try {
        planning.renderStats();
        FAIL();
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "ConstHostWrapper: unimplemented");
    }
    Layer layer(planning); // layers can still be made for planning
    layer.allocate(Rect{0, 0, 2, 2}, 8, 4);
    EXPECT_TRUE(layer.isValid());

    Host &host = th.host;
    Memory memory(host, 1000);
    EXPECT_EQ(memory.size(), 1000u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % 64, 0u);
    host.setThreadCount(3);
    EXPECT_EQ(host.threadCount(), 3);
    host.setThreadCount(0);
    EXPECT_EQ(host.threadCount(), host.coreCount());
}
