/*
 * Tests the memory and pixel layers of the host bridge, from single blocks up to a whole render.
 * The first tests check how a buffer asks the host for memory, pads and aligns it, and what
 * happens when the host refuses. The next ones check the rectangles, row sizes, channel orders,
 * copies and textures of layers built on such buffers or on host bitmaps. The last runs one blur
 * graph on host layers and on the test host and compares the bytes, so both must agree on
 * coordinates and margins.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "graph/FilterSeparable.h"
#include "graph/HostWrappers.h"
#include "graph/Layer.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "host/HostFixtures.h"
#include "host/fxplug/HostBuffer.h"
#include "host/fxplug/HostFrameList.h"
#include "support/TestHost.h"

using namespace Vek::Test;
using Vek::IP::Rect;

namespace {

// By the case names further down, layout 0 is RGBA and layout 2 is ARGB.
Fx::FxImageInfo info(std::uint32_t w, std::uint32_t h, std::uint32_t depth, std::uint32_t layout = 0,
                     std::uint32_t format = 1) {
    return Fx::FxImageInfo{w, h, depth, 4, format, 0, layout, true, 1.0};
}

} // namespace

TEST(HostBuffer, RequestsRoundUpAndAddressesAreAligned) {
    Bound b;
    struct Case {
        // The request is the size rounded up to 64 plus another 64: 65 becomes 128 + 64 = 192, and
        // 22400, already 350 * 64, becomes 22464. The extra 64 bytes leave room to move the start
        // up to an aligned address.
        std::size_t n, request;
    } cases[] = {{1, 128}, {64, 128}, {65, 192}, {22400, 22464}};
    for (const Case &c : cases) {
        FX::HostBuffer buffer(&b.plugin);
        buffer.allocate(c.n);
        EXPECT_EQ(b.host.allocationSizes().back(), c.request) << c.n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 64, 0u);
        EXPECT_EQ(buffer.size(), c.n);
        std::memset(buffer.data(), 0xAB, c.n); // the whole size is usable after alignment
    }
    // The buffers of the loop have gone out of scope, so their blocks must be back with the host.
    EXPECT_EQ(b.host.outstandingBlocks(), 0u);

    FX::HostBuffer buffer(&b.plugin);
    buffer.allocate(100);
    // Counted after the first allocation, so the one further call below can only come from
    // allocate(0).
    const auto calls = b.host.calls().size();
    buffer.allocate(0); // only frees
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(b.host.calls().size(), calls + 1);
    EXPECT_EQ(b.host.calls().back(), "freeMemory:error:");
}

namespace {
int handlerCalls = 0;
// A new handler is called again after each failed try until one succeeds or no handler is
// installed. Removing itself on the second call ends that loop.
void giveUpAfterTwo() {
    if (++handlerCalls >= 2)
        std::set_new_handler(nullptr);
}
} // namespace

TEST(HostBuffer, AnExhaustedHostCallsTheNewHandlerThenThrows) {
    Bound b;
    FX::HostBuffer buffer(&b.plugin);
    // The host refuses this many allocations before it gives memory again.
    b.host.failAllocations = 1;
    handlerCalls = 0;
    std::set_new_handler(giveUpAfterTwo);
    buffer.allocate(10); // the first answer is nil, the handler runs, the retry succeeds
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_NE(buffer.data(), nullptr);
    // More refusals than tries. The counter goes on from 1, so the next handler call is the
    // second, which uninstalls the handler, and the following refusal throws.
    b.host.failAllocations = 100;
    EXPECT_THROW(buffer.allocate(10), std::bad_alloc);
    EXPECT_EQ(handlerCalls, 2);
    // The handler belongs to the whole process; clearing it here keeps it from later tests even if
    // the second call never came.
    std::set_new_handler(nullptr);
    // The block of the earlier success is given up before the new request, so a failed allocate
    // leaves the buffer empty.
    EXPECT_EQ(buffer.data(), nullptr);
    // With no resources API there is nobody to ask, and with no handler installed the failure
    // throws at once.
    b.host.withhold("FxHostResourcesAPI");
    b.rebind();
    EXPECT_THROW(buffer.allocate(10), std::bad_alloc);
}

TEST(HostLayer, OwnedBitmapsKeepTheirRectangleAndPadRows) {
    Bound b;
    b.plugin.imageInfo = info(1920, 1080, 8);
    FX::Layer layer(&b.plugin);
    layer.allocateRect(Rect{10, 20, 110, 70}, 8);
    // 100 pixels of 4 bytes are 400 bytes, rounded up to the next multiple of 64.
    EXPECT_EQ(layer.rowBytes(), 448);
    // 50 rows of 448 bytes are 22400, plus the 64 bytes for alignment.
    EXPECT_EQ(b.host.allocationSizes().back(), 22464u);
    EXPECT_EQ(layer.dataRect, (Rect{10, 20, 110, 70}));
    EXPECT_EQ(layer.bounds, (Rect{10, 20, 110, 70}));
    EXPECT_EQ(layer.imageRect(), (Rect{10, 20, 110, 70}));
    EXPECT_TRUE(layer.owned);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(layer.imageData()) % 64, 0u);
    EXPECT_EQ(layer.image->imageInfo().format, 1u);

    // One float pixel takes 16 bytes and is padded to 64. The two rows of 1920 pixels are already
    // multiples of 64 and get no padding.
    EXPECT_EQ(FX::bitmapRowBytes(1, 32), 64u);
    EXPECT_EQ(FX::bitmapRowBytes(1920, 8), 7680u);
    EXPECT_EQ(FX::bitmapRowBytes(1920, 32), 30720u);
    // At 16 bytes a pixel the product is 2^66, which would wrap to 0 in 64 bits, so it has to be
    // refused before it is used as a size.
    EXPECT_THROW(FX::bitmapRowBytes(std::uint64_t(1) << 62, 32), std::bad_alloc);

    // An empty rectangle leaves no image, so the graph never sees a valid layer without
    // pixels behind its rectangle.
    Fx::FxImageInfo hostInfo = info(8, 8, 8);
    auto hostBitmap = Fx::FxBitmap::withStorage(hostInfo);
    FX::Layer borrowed(&b.plugin, hostBitmap.get(), nullptr);
    borrowed.allocateRect(Rect{5, 5, 5, 9}, 8);
    EXPECT_FALSE(borrowed.hasImage());
    // The rectangle is kept as given even though its width is 0 and the borrowed bitmap has been
    // let go.
    EXPECT_EQ(borrowed.dataRect, (Rect{5, 5, 5, 9}));
    // A negative width counts as empty too, and the block the layer owned goes back to the host.
    layer.allocateRect(Rect{0, 0, -3, 4}, 8);
    EXPECT_FALSE(layer.hasImage());
    EXPECT_EQ(b.host.outstandingBlocks(), 0u);
    EXPECT_THROW(layer.allocateRect(Rect{0, 0, 4, 4}, 12), Vek::Exception);
}

// The same RGBA image gets a rotated order in Motion and Final Cut Pro and the plain order
// elsewhere. For float ARGB it depends on the floatARGB capability, and an owned layer keeps the
// plain order whatever the host.
TEST(HostLayer, ChannelOrderFollowsTheHostAndTheImage) {
    struct Case {
        const char *name;
        bool caps;
        bool fcp, motion, floatARGB;
        std::uint32_t depth, layout, format;
        bool owned;
        std::array<unsigned, 4> order;
    } cases[] = {
        {"8-bit RGBA in Motion", true, false, true, false, 8, 0, 1, false, {1, 2, 3, 0}},
        {"8-bit RGBA in Final Cut Pro", true, true, false, false, 8, 0, 1, false, {1, 2, 3, 0}},
        {"8-bit RGBA elsewhere", true, false, false, false, 8, 0, 1, false, {0, 1, 2, 3}},
        {"float ARGB, host formats float as ARGB", true, false, false, true, 32, 2, 1, false, {0, 1, 2, 3}},
        {"float ARGB, host does not", true, false, false, false, 32, 2, 1, false, {1, 2, 3, 0}},
        {"ARGB with format 2", true, false, false, false, 8, 2, 2, false, {0, 1, 2, 3}},
        {"owned keeps its layout", true, true, false, false, 8, 0, 1, true, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        Bound b;
        b.host.capabilities.fcp = c.fcp;
        b.host.capabilities.motion = c.motion;
        b.host.capabilities.floatARGB = c.floatARGB;
        b.rebind();
        // The order depends on which application was recognised, so the new capabilities must be
        // bound and identified before the layer is asked.
        b.plugin.identify();
        auto bitmap = Fx::FxBitmap::withStorage(info(4, 4, c.depth, c.layout, c.format));
        FX::Layer layer(&b.plugin, bitmap.get(), nullptr);
        layer.owned = c.owned;
        // 9 is no channel index, so an entry that was not written shows.
        unsigned order[4] = {9, 9, 9, 9};
        ASSERT_TRUE(layer.channelOrder(order)) << c.name;
        EXPECT_EQ((std::array<unsigned, 4>{order[0], order[1], order[2], order[3]}), c.order) << c.name;
        // The pixels belong to the bitmap, so the layer must not still claim them when it is
        // destroyed.
        layer.owned = false;
    }
    Bound b;
    // Layout 5 is not one the layer knows: it answers false and leaves the array untouched.
    auto odd = Fx::FxBitmap::withStorage(info(4, 4, 8, 5));
    FX::Layer layer(&b.plugin, odd.get(), nullptr);
    unsigned order[4] = {9, 9, 9, 9};
    EXPECT_FALSE(layer.channelOrder(order));
    EXPECT_EQ(order[0], 9u);
}

TEST(HostLayer, LikeViewsCopiesAndClears) {
    Bound b;
    b.plugin.imageInfo = info(64, 64, 8);
    // The plug-in's own image is 8-bit, so a depth of 16 can only have come from the source layer.
    auto deep = Fx::FxBitmap::withStorage(info(16, 8, 16));
    FX::Layer source(&b.plugin, deep.get(), nullptr);
    FX::Layer like(&b.plugin);
    like.allocateLike(source);
    EXPECT_EQ(like.depth(), 16); // a working copy keeps the depth
    EXPECT_EQ(like.dataRect, (Rect{0, 0, 16, 8}));

    FX::Layer big(&b.plugin);
    big.allocateRect(Rect{0, 0, 100, 100}, 8);
    FX::Layer view(&b.plugin);
    view.viewOf(big, Rect{200, 200, 300, 300});
    // With no overlap the view is empty, and its corner stays where it was asked for.
    EXPECT_EQ(view.dataRect, (Rect{200, 200, 200, 200}));
    EXPECT_FALSE(view.owned);
    view.viewOf(big, Rect{-5, 10, 50, 20});
    EXPECT_EQ(view.dataRect, (Rect{0, 10, 50, 20}));
    // The data pointer stays at the parent's first pixel although the view starts at row 10, so it
    // must not be read as the address of the view's own corner.
    EXPECT_EQ(view.imageData(), big.imageData());

    // Rows copy and clear in layer coordinates, negative corners included.
    FX::Layer a(&b.plugin), c(&b.plugin);
    // The first stored row is y = -2 and the first column x = -4. Each pixel is filled with 16 *
    // row + column counted from there, so (0, 0) holds 16 * 2 + 4 = 36.
    a.allocateRect(Rect{-4, -2, 4, 2}, 8);
    for (std::int64_t y = -2; y < 2; ++y)
        for (std::int64_t x = -4; x < 4; ++x)
            std::memset(a.imageData() + (y + 2) * a.rowBytes() + (x + 4) * 4, int(16 * (y + 2) + x + 4), 4);
    // Shares only x 0 to 3 and y -1 to 1 with the other layer; the 0xEE filled in next must
    // survive everywhere else.
    c.allocateRect(Rect{0, -1, 8, 3}, 8);
    std::memset(c.imageData(), 0xEE, std::size_t(c.rowBytes()) * 4);
    c.copyOverlap(a);
    for (std::int64_t y = -1; y < 3; ++y)
        for (std::int64_t x = 0; x < 8; ++x) {
            const std::uint8_t got = c.imageData()[(y + 1) * c.rowBytes() + x * 4];
            const bool inside = x < 4 && y < 2;
            EXPECT_EQ(got, inside ? std::uint8_t(16 * (y + 2) + x + 4) : 0xEE) << x << "," << y;
        }
    // The right edge at 100 is cut to the layer's 8 columns. Only y = 0 is cleared, which is
    // stored row 1 because the layer starts at y = -1.
    c.clearRect(Rect{2, 0, 100, 1});
    EXPECT_EQ(c.imageData()[1 * c.rowBytes() + 1 * 4], std::uint8_t(16 * 2 + 5));
    EXPECT_EQ(c.imageData()[1 * c.rowBytes() + 2 * 4], 0);
    EXPECT_EQ(c.imageData()[1 * c.rowBytes() + 7 * 4 + 3], 0);
    EXPECT_EQ(c.imageData()[3 * c.rowBytes() + 2 * 4], 0xEE);

    // setBounds keeps the overlap at its coordinates.
    a.setBounds(Rect{0, 0, 6, 6});
    EXPECT_EQ(a.dataRect, (Rect{0, 0, 6, 6}));
    // Pixel (3, 1) was in stored row 3, column 7 and is now in row 1, column 3, with its old value
    // of 55.
    EXPECT_EQ(a.imageData()[1 * a.rowBytes() + 3 * 4], std::uint8_t(16 * 3 + 7));
}

TEST(HostLayer, TexturesAnswerTheirCoordinatesOnlyWithAContext) {
    Bound b;
    Fx::FxTexture tex(info(32, 16, 8), 5);
    tex.setTextureCoords(0, 32, 0, 16);
    int context = 0;
    FX::Layer output(&b.plugin, &tex, &context);
    unsigned id = 0;
    float l, r, bo, t;
    ASSERT_TRUE(output.texture(id, l, r, bo, t));
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(bo, 16.0f); // bottom-left origin: top and bottom exchanged
    EXPECT_EQ(t, 0.0f);
    // The same texture without a context. The id still holds 5 from the call above, so the 0 shows
    // that a refused call writes it.
    FX::Layer fetched(&b.plugin, &tex, nullptr);
    EXPECT_FALSE(fetched.texture(id, l, r, bo, t));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(fetched.imageData(), nullptr);
}

namespace {

// A separable binomial blur (1 4 6 4 1) / 16 along rows, then columns: a Gaussian of
// sigma 1 whose margins make the render allocate layers with negative corners.
class BinomialBlur final : public Vek::IP::FilterSeparable {
public:
    explicit BinomialBlur(const Vek::IP::FilterBase::Ptr &in) { addInput(in); }
    const char *name() override { return "BinomialBlur"; }
    // The kernel reaches two pixels to either side, so the input must be larger than the output by
    // that much on all four edges.
    Rect inputRegion(const Rect &region, int input) override {
        return grownInputRegion(region, Rect{-2, -2, 2, 2}, input);
    }
    // Filters the band's rows over the full width of the output layer instead of the band's own
    // columns; the second pass keeps to the band in both directions.
    void processBand(const Rect &band, std::uintptr_t) override { pass(band, outputLayer->dataRect(), 1, 0); }
    void processSecondPassBand(const Rect &band, std::uintptr_t) override { pass(band, band, 0, 1); }
    // The graph is rendered on the CPU here, so the GPU passes have nothing to do.
    void dispatchFirstPass(Vek::IP::Host &, Vek::IP::GPGPULayer &, void *, void *const *) override {}
    void dispatchSecondPass(Vek::IP::Host &, Vek::IP::GPGPULayer &, void *, void *const *) override {}

private:
    // The step (dx, dy) picks the direction: (1, 0) reads along the row, (0, 1) down the column.
    // The weights add up to 16, so the division keeps a constant image unchanged.
    void pass(const Rect &band, const Rect &cols, int dx, int dy) {
        static const float w[5] = {1, 4, 6, 4, 1};
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = cols.x0; x < cols.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    for (int k = -2; k <= 2; ++k)
                        v += w[k + 2] / 16 * loadSample(*inputLayers[0], x + k * dx, y + k * dy, c);
                    storeSample(*outputLayer, x, y, c, v);
                }
    }
};

// Steps differently in x, y and channel and wraps at 256, so swapped channels or shifted rows
// change the bytes: (22, 16, 3) gives 1149, kept as 125.
std::uint8_t pattern(std::int64_t x, std::int64_t y, int c) {
    return std::uint8_t((x * 37 + y * 11 + c * 53) & 0xFF);
}

} // namespace

TEST(HostLayer, ABlurGraphRendersTheSameOnHostLayersAsOnTheTestHost) {
    const int W = 23, H = 17;
    // The host side: an 8-bit host image in, a host bitmap out, layers made by the graph.
    Bound b;
    // More than one core, so that the render splits its work; the fan-out count is checked
    // afterwards.
    b.host.cores = 3;
    b.plugin.imageInfo = info(W, H, 8);
    // The pixels of a row take 92 bytes but the rows are 128 apart, so the render has to go by the
    // stride and not by the width.
    auto in = Fx::FxBitmap::withStorage(info(W, H, 8), 128);
    auto out = Fx::FxBitmap::withStorage(info(W, H, 8));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c)
                in->dataPtr()[y * 128 + x * 4 + c] = pattern(x, y, c);
    FX::Layer inLayer(&b.plugin, in.get(), nullptr), outLayer(&b.plugin, out.get(), nullptr);
    {
        // The inner scope destroys the graph and its layers before the outstanding blocks are
        // counted.
        Vek::IP::HostWrapper<FX::Host> host(&b.plugin);
        auto source = std::make_shared<Vek::IP::Layer>(host, &inLayer);
        auto leaf = std::make_shared<TestLeaf>(source);
        // The margins of two blurs in a row add up: the outer one needs its input from -2 to 25
        // across, the inner one from -4 to 27.
        auto blur = std::make_shared<BinomialBlur>(std::make_shared<BinomialBlur>(leaf));
        Vek::IP::Layer destination(host, &outLayer);
        Vek::IP::renderToLayer(*blur, host, &destination);
    }
    EXPECT_EQ(b.host.outstandingBlocks(), 0u);
    EXPECT_GT(b.host.fanOuts.load(), 0);

    // The same graph on the test host.
    TestHost t(3);
    // The layers made during the render get the same row order as the two made by hand below.
    t.bridge.newLayerStyle.bottomUp = true;
    LayerStyle style;
    style.bottomUp = true;
    auto tin = t.makeLayer(Rect{0, 0, W, H}, 8, style);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c)
                tin->pixelAddress(x, y)[c] = pattern(x, y, c);
    auto tout = t.makeLayer(Rect{0, 0, W, H}, 8, style);
    {
        auto leaf = std::make_shared<TestLeaf>(tin);
        auto blur = std::make_shared<BinomialBlur>(std::make_shared<BinomialBlur>(leaf));
        Vek::IP::renderToLayer(*blur, t.host, tout.get());
    }
    // Counts over the 1564 bytes, so a mismatch gives one failure and not hundreds.
    int differing = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c)
                differing += out->dataPtr()[y * out->rowBytes() + x * 4 + c] != tout->pixelAddress(x, y)[c];
    EXPECT_EQ(differing, 0);
}
