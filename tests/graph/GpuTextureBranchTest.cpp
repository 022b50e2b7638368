// The GPU render into an output texture of the host through a scripted driver: the way a
// driver that shares OpenGL textures itself takes it, which no driver of this machine's
// OpenCL does.

#include <gtest/gtest.h>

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

// A driver that shares OpenGL textures itself (query 1028) draws an output texture with
// coordinates where it lies in the host's drawing: the texture becomes the drawable of the
// calling thread's context (source kind 8, and no source, which that kind would take for an
// OpenGL context), placed at the coordinates' corners (the lower left first, whichever way
// up the image is), and the render runs into it. A texture without coordinates is adopted
// as a texture, as by any driver that adopts textures.
TEST(GpuTextureBranches, ADriverThatSharesTexturesDrawsAtTheTexturesCoordinates) {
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
    TestHost host(2);
    Vek::GPGPU::HostWrap<TestHostBridge> gpuHost(&host.bridge);
    FakeDriver fake;
    fake.queries = {{DriverQuery::OwnGlContext, 1}, {DriverQuery::GlSharing, 1}, {DriverQuery::ImagesInUse, 1}};
    auto ctx = std::make_shared<GPGPUContext>();
    ctx->host = &gpuHost;
    ctx->driver = &FakeDriver::table();
    ctx->driverContext = fake.context();
    ctx->fallBack = false;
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
        std::vector<std::string> calls;
        for (const std::string &call : fake.calls())
            if (call.rfind("createSharedMemory", 0) == 0 || call.rfind("memoryFlag 0", 0) == 0 ||
                call.rfind("runProgram", 0) == 0)
                calls.push_back(call);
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
