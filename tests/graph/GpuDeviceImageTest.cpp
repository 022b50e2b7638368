// Host images that live on the GPU, through a scripted driver: device-buffer destinations
// and leaves (no host here makes them), the ordering of the host's own GPU queue before the
// context's driver, and an output texture as a driver that shares OpenGL textures itself
// takes it, which no driver of this machine's OpenCL does.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterCodes.h"
#include "graph/FilterLayer.h"
#include "graph/GpuStubNodes.h"
#include "graph/RenderGpu.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::TestHost;
using Vek::Test::TestHostBridge;

// An 8-bit image in a device buffer of the host: a buffer word, maybe a texture, no pixels
// the CPU may read except through access.
class DeviceBufferImage final : public LayerImplement {
public:
    DeviceBufferImage(const Rect &rect, unsigned texture, std::vector<std::uint8_t> *pixels) : textureName(texture) {
        bufferWord = 0xB0F;
        dataRect = bounds = rect;
        rowBytes = (rect.x1 - rect.x0) * 4;
        pixelBytes = 4;
        bytesPerChannel = 1;
        bitDepth = 8;
        channels = 4;
        whiteLevel = 255;
        valid = true;
        if (pixels) {
            pixels->assign(std::size_t(rowBytes * (rect.y1 - rect.y0)), 0);
            data = pixels->data();
        }
    }
    unsigned textureName;
    int accesses = 0, accessEnds = 0;

    void beginAccess() override { ++accesses; }
    void endAccess() override { ++accessEnds; }
    void allocate(std::int64_t, std::int64_t, int) override {}
    void allocate(const Rect &, int, int) override {}
    void allocateLike(const LayerImplement &) override {}
    void allocateLike(const LayerImplement &, const Rect &) override {}
    void setRect(const Rect &) override {}
    void viewOf(const LayerImplement &, const Rect &) override {}
    void release() override {}
    void renderScale(float &x, float &y) const override { x = y = 1; }
    bool isBottomUp() const override { return true; }
    bool isPremultiplied() const override { return true; }
    bool isDeep() const override { return false; }
    bool isTexture() const override { return false; }
    bool isDeviceBuffer() const override { return true; }
    unsigned textureId() const override { return textureName; }
    unsigned textureTarget() const override { return textureName ? 0x84F5 : 0; }
    bool texture(unsigned &id, float &l, float &r, float &b, float &t) const override {
        id = 0;
        l = r = b = t = 0;
        return false;
    }
    void clear(const Rect &) override {}
    void clear() override {}
    void copyOverlap(const LayerImplement &) override {}
    bool channelOrder(unsigned order[4]) const override {
        for (unsigned i = 0; i < 4; ++i)
            order[i] = i;
        return true;
    }
};

class GpuDeviceImages : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = std::make_shared<GPGPUContext>();
        ctx->host = &gpuHost;
        ctx->driver = &FakeDriver::table();
        ctx->driverContext = fake.context();
        ctx->fallBack = false;
    }
    void TearDown() override { ctx.reset(); }

    // The fake's calls that begin with one of the words, in order.
    std::vector<std::string> callsOf(std::initializer_list<const char *> words) const {
        std::vector<std::string> out;
        for (const std::string &c : fake.calls())
            for (const char *w : words)
                if (c.rfind(w, 0) == 0)
                    out.push_back(c);
        return out;
    }

    TestHost host{2};
    Vek::GPGPU::HostWrap<TestHostBridge> gpuHost{&host.bridge};
    FakeDriver fake;
    std::shared_ptr<GPGPUContext> ctx;
};

// A device-buffer destination is adopted over its buffer word, or over its texture when it
// has one, marked as written by the device, rendered into on the device and freed.
TEST_F(GpuDeviceImages, DeviceBufferDestinationsAreRenderedOnTheDevice) {
    struct Case {
        unsigned texture;
        const char *adoption;
    };
    for (const Case c : {Case{0, "createSharedMemory 14 2"}, Case{5, "createSharedMemory 3 2"}}) {
        SCOPED_TRACE(c.adoption);
        fake.clearCalls();
        auto source = host.makeLayer(Rect{0, 0, 6, 4}, 8);
        Layer destination(std::make_unique<DeviceBufferImage>(Rect{0, 0, 6, 4}, c.texture, nullptr));
        auto node = std::make_shared<Vek::Test::GpuPixel>(
            "P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(source.get())}, 1.0f, 0.0f);
        renderToLayerGpu(*node, host.host, ctx, &destination);
        const auto calls = callsOf({"createSharedMemory", "memoryFlag 10", "runProgram"});
        ASSERT_GE(calls.size(), 3u) << ::testing::PrintToString(fake.calls());
        EXPECT_EQ(calls[0], c.adoption);
        EXPECT_EQ(calls[1], "memoryFlag 10 1");
        EXPECT_EQ(calls.back(), "runProgram 1");
        node.reset();
        EXPECT_EQ(fake.liveMemory(), 0u);
    }
}

// A device-buffer leaf becomes a device image by the first way open: its texture (kind by
// whether the context's GPU is enabled), its buffer word when the driver takes surfaces,
// else its pixels moved to the device, after which the host's access ends.
TEST_F(GpuDeviceImages, DeviceBufferLeavesBecomeDeviceImages) {
    struct Case {
        const char *name;
        unsigned texture;
        bool disabled;
        int surfaces; // answer to query 1026
        std::vector<std::string> calls;
        int accessEnds;
    };
    const Case cases[] = {
        {"texture, GPU enabled", 5, false, -1, {"createSharedMemory 5 2"}, 0},
        {"texture, GPU disabled", 5, true, -1, {"createSharedMemory 3 2"}, 0},
        {"buffer word", 0, false, 1, {"createSharedMemory 14 2"}, 0},
        {"pixels", 0, false, 0, {"createHostMemory", "upload 4", "memoryFlag 1030 0"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearCalls();
        fake.queries[DriverQuery::IOSurfaceSharing] = c.surfaces;
        ctx->disabled = c.disabled;
        std::vector<std::uint8_t> pixels;
        auto image = std::make_unique<DeviceBufferImage>(Rect{1, 2, 5, 5}, c.texture, &pixels);
        DeviceBufferImage *raw = image.get();
        Layer layer(std::move(image));
        FilterLayer leaf(&layer);
        auto g = leaf.gpuLayerOfLeaf(ctx);
        ASSERT_TRUE(g && g->memory);
        EXPECT_EQ(g->dataRect, (Rect{1, 2, 5, 5}));
        EXPECT_EQ(callsOf({"createSharedMemory", "createHostMemory", "upload", "memoryFlag"}), c.calls);
        EXPECT_EQ(raw->accessEnds, c.accessEnds);
        g.reset();
        EXPECT_EQ(fake.liveMemory(), 0u);
    }
    ctx->disabled = false;
}

// The host's queue comes first: the driver waits for the host queue's event when it can
// take one, else the host's driver finishes its queue; the event is released either way.
TEST_F(GpuDeviceImages, TheHostsQueueIsOrderedBeforeTheDriver) {
    FakeDriver second;
    ctx->secondDriver = &FakeDriver::table();
    ctx->secondDriverContext = second.context();
    int event = 0;
    second.onQuery = [&](int number, void *arg) {
        if (number == DriverQuery::QueueMarker) {
            *static_cast<void **>(arg) = &event;
            return 1;
        }
        return -1;
    };
    struct Case {
        int waits; // the driver's answer to query 1030
        std::vector<std::string> first, host;
    };
    const Case cases[] = {
        {1, {"query 1030", "control 1030 5"}, {"query 1054", "query 1055"}},
        {0, {"query 1030"}, {"control 1030 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.waits);
        fake.clearCalls();
        second.clearCalls();
        fake.queries[DriverQuery::EventWait] = c.waits;
        syncHostGpuQueue(*ctx);
        EXPECT_EQ(fake.calls(), c.first);
        EXPECT_EQ(second.calls(), c.host);
    }
    // Without a second driver nothing is asked.
    ctx->secondDriver = nullptr;
    ctx->secondDriverContext = nullptr;
    fake.clearCalls();
    syncHostGpuQueue(*ctx);
    EXPECT_TRUE(fake.calls().empty());
}

// A driver that shares OpenGL textures itself (query 1028) draws an output texture with
// coordinates where it lies in the host's drawing: the texture becomes the drawable of the
// calling thread's context (source kind 8, and no source, which that kind would take for an
// OpenGL context), placed at the coordinates' corners (the lower left first, whichever way
// up the image is), and the render runs into it. A texture without coordinates is adopted
// as a texture, as by any driver that adopts textures.
TEST_F(GpuDeviceImages, ADriverThatSharesTexturesDrawsAtTheTexturesCoordinates) {
    struct Case {
        const char *name;
        bool coordinates, bottomUp;
        const char *memory;
        std::vector<std::array<double, 4>> quads;
    };
    const Case cases[] = {
        {"at coordinates", true, false, "createSharedMemory 8 2", {{2, 1, 8, 5}}},
        {"at coordinates, bottom-up", true, true, "createSharedMemory 8 2", {{2, 1, 8, 5}}},
        {"without coordinates", false, false, "createSharedMemory 9 2", {}},
    };
    fake.queries = {{DriverQuery::OwnGlContext, 1}, {DriverQuery::GlSharing, 1}, {DriverQuery::ImagesInUse, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearCalls();
        Vek::Test::LayerStyle style;
        style.texture = true;
        style.textureCoordinates = c.coordinates;
        style.coordinates = std::array<float, 4>{2, 8, 1, 5};
        style.bottomUp = c.bottomUp;
        auto texture = host.makeLayer(Rect{0, 0, 6, 4}, 8, style);
        auto source = host.makeLayer(Rect{0, 0, 6, 4}, 8);
        auto node = std::make_shared<Vek::Test::GpuPixel>(
            "P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(source.get())}, 1.0f, 0.0f);
        renderToLayerGpu(*node, host.host, ctx, texture.get());
        const std::vector<std::string> calls = callsOf({"createSharedMemory", "memoryFlag 0", "runProgram"});
        std::vector<std::string> want = {c.memory};
        if (c.coordinates)
            want.push_back("memoryFlag 0 0");
        want.push_back("runProgram 1");
        EXPECT_EQ(calls, want);
        ASSERT_EQ(fake.sharedSources().size(), 1u);
        EXPECT_EQ(fake.sharedSources()[0] == nullptr, c.coordinates);
        EXPECT_EQ(fake.quads(), c.quads);
        node.reset();
        EXPECT_EQ(fake.liveMemory(), 0u);
    }
}

} // namespace
