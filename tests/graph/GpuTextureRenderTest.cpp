// The graph's GPU render into and out of textures of the host's OpenGL context (rectangle
// textures of a headless compatibility context current on the test thread), on PoCL through
// the driver's GL copy layer, with the CPU fallback off: what lands in the texture is what
// the CPU render writes into a bitmap. The driver adopts the textures itself, or, where it
// cannot adopt textures, reaches them through the host's OpenGL queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "fxplug/GLHost.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/gl/OpenGLDriver.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/FilterCodes.h"
#include "graph/FilterLayer.h"
#include "graph/GpuStubNodes.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpu.h"
#include "graph/RenderGpuTexture.h"
#include "support/ClBufferPixels.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::GpuPixel;
using Vek::Test::TestHost;
using Vek::Test::TestHostBridge;

// The OpenCL driver with its copy layer's reach for textures switched off: it shares OpenGL
// buffers (query 1023) but adopts no texture as an image (query 1029).
const Driver &openClWithoutTextureReach() {
    static const Driver table = [] {
        Driver d = Vek::GPGPU::openCLDriver();
        d.query = [](Vek::GPGPU::Host *host, void *context, int number, void *arg) {
            if (number == DriverQuery::ImagesInUse)
                return 0;
            return Vek::GPGPU::openCLDriver().query(host, context, number, arg);
        };
        return d;
    }();
    return table;
}

// The pixel program's sum (GpuPixel) over images or, without image objects, over pitched
// buffers of the variant's sample type (each bound with its rectangle and its row step in
// pixels), the samples scaled as the CPU scales them.
std::string pixelProgramOverAnyStorage(int inputs) {
    std::string params, imageParams, body;
    for (int i = 0; i < inputs; ++i) {
        const std::string n = std::to_string(i);
        params += ", __global const Pixel *a" + n + ", int4 r" + n + ", int p" + n;
        imageParams += ", read_only image2d_t a" + n + ", int4 r" + n;
        body += "    v += weight * AT(a" + n + ", r" + n + ", p" + n + ", x + d.x, y + d.y);\n";
    }
    const std::string bounds = "if (x < r.x || y < r.y || x >= r.z || y >= r.w) return (float4)(0.0f);\n";
    return "#pragma OPENCL FP_CONTRACT OFF\n"
           "#ifdef FAKE_IMAGE_SUPPORT\n" VEK_TEST_CL_BUFFER_PIXELS
           "float4 at(__global const Pixel *img, int4 r, int pitch, int x, int y) {\n    " +
           bounds +
           "    return LOAD(img[(y - r.y) * pitch + x - r.x]);\n"
           "}\n"
           "#define AT(img, r, p, x, y) at(img, r, p, x, y)\n"
           "__kernel void kmain(__global Pixel *dst, int4 d, int dp" +
           params +
           ", float weight, float bias) {\n"
           "#define WRITE(v) dst[y * dp + x] = STORE(v)\n"
           "#else\n"
           "__constant sampler_t S = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;\n"
           "float4 at(read_only image2d_t img, int4 r, int x, int y) {\n    " +
           bounds +
           "    return read_imagef(img, S, (int2)(x - r.x, y - r.y));\n"
           "}\n"
           "#define AT(img, r, p, x, y) at(img, r, x, y)\n"
           "__kernel void kmain(write_only image2d_t dst, int4 d" +
           imageParams +
           ", float weight, float bias) {\n"
           "#define WRITE(v) write_imagef(dst, (int2)(x, y), v)\n"
           "#endif\n"
           "    int x = get_global_id(0), y = get_global_id(1);\n"
           "    if (x >= d.z - d.x || y >= d.w - d.y) return;\n"
           "    float4 v = (float4)(bias);\n" +
           body + "    WRITE(v);\n}\n";
}

class GpuTextureRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        host = new TestHost(8);
        gpuHost = new Vek::GPGPU::HostWrap<TestHostBridge>(&host->bridge);
    }
    static void TearDownTestSuite() {
        delete gpuHost;
        delete host;
    }
    void SetUp() override {
        gl = Fx::FxGLHost::create();
        gl->makeCurrent();
        makeContext("config=test");
    }
    void makeContext(const char *options) {
        ctx = std::make_shared<GPGPUContext>();
        ctx->host = gpuHost;
        ctx->driver = &Vek::GPGPU::openCLDriver();
        ctx->driverContext = ctx->driver->createContext(gpuHost, nullptr, nullptr, nullptr, 0, options);
        ctx->fallBack = false;
        ASSERT_NE(ctx->driverContext, nullptr);
    }
    void TearDown() override {
        ctx.reset();
        if (hostQueue)
            Vek::GPGPU::openGLDriver().destroyContext(gpuHost, hostQueue);
        textures.clear();
        Fx::FxGLHost::clearCurrent();
    }

    // The context's driver loses its reach for textures; with `queue` the host's OpenGL
    // queue becomes its second driver.
    void withoutTextureReach(bool queue) {
        ctx->driver = &openClWithoutTextureReach();
        if (queue)
            withHostQueue();
    }
    // The host's OpenGL queue, an OpenGL driver context on the host's context, as the
    // context's second driver.
    void withHostQueue() {
        if (!hostQueue)
            hostQueue = Vek::GPGPU::openGLDriver().createContext(gpuHost, nullptr, nullptr, nullptr, 1, "");
        ASSERT_NE(hostQueue, nullptr);
        ctx->secondDriver = &Vek::GPGPU::openGLDriver();
        ctx->secondDriverContext = hostQueue;
    }

    static Fx::FxImageInfo info(const Rect &r, int depth) {
        return Fx::FxImageInfo{std::uint32_t(r.x1 - r.x0),
                               std::uint32_t(r.y1 - r.y0),
                               std::uint32_t(depth),
                               4,
                               1,
                               0,
                               Fx::kFxPixelLayout_RGBA,
                               true,
                               1.0};
    }

    // A layer over a new rectangle texture of the host's context holding `pixels`' rows
    // (bottom row first), or bytes of 0x3C without them; with coordinates in the host's
    // drawing (a drawing of its own size) or without.
    std::shared_ptr<Layer> textureLayer(const Rect &r, int depth, const Layer *pixels = nullptr,
                                        bool coordinates = true) {
        const Fx::FxImageInfo i = info(r, depth);
        const std::size_t row = std::size_t(i.width) * 4 * std::size_t(depth / 8);
        std::vector<std::uint8_t> bytes(row * i.height, 0x3C);
        if (pixels)
            for (std::uint32_t y = 0; y < i.height; ++y)
                std::memcpy(bytes.data() + y * row, pixels->pixelAddress(r.x0, r.y0 + y), row);
        auto t = gl->newTexture(i, bytes.data(), std::ptrdiff_t(row));
        textures.push_back(t);
        return textureLayerOver(*t, r, depth, coordinates);
    }
    std::shared_ptr<Layer> textureLayerOver(const Fx::FxTexture &t, const Rect &r, int depth, bool coordinates,
                                            std::optional<std::array<float, 4>> at = std::nullopt) {
        Vek::Test::LayerStyle style;
        style.texture = true;
        style.textureName = t.textureId();
        style.textureTarget = t.target();
        style.textureCoordinates = coordinates;
        style.coordinates = at;
        return host->makeLayer(r, depth, style);
    }

    // The texture behind the last textureLayer, as rows bottom row first.
    std::vector<std::uint8_t> readLast(const Rect &r, int depth) {
        const std::size_t row = std::size_t(r.x1 - r.x0) * 4 * std::size_t(depth / 8);
        std::vector<std::uint8_t> bytes(row * std::size_t(r.y1 - r.y0));
        gl->readTexture(*textures.back(), bytes.data(), std::ptrdiff_t(row));
        return bytes;
    }

    static std::vector<std::uint8_t> rowsOf(const Layer &layer) {
        const Rect &r = layer.dataRect();
        const std::size_t row = std::size_t(r.x1 - r.x0) * std::size_t(layer.pixelBytes());
        std::vector<std::uint8_t> bytes;
        for (std::int64_t y = r.y0; y < r.y1; ++y) {
            const auto *p = static_cast<const std::uint8_t *>(layer.pixelAddress(r.x0, y));
            bytes.insert(bytes.end(), p, p + row);
        }
        return bytes;
    }

    // The index of the first byte that differs, -1 when none does (a size apart counts).
    static std::ptrdiff_t firstDifference(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return std::ptrdiff_t(i);
        return a.size() == b.size() ? -1 : std::ptrdiff_t(n);
    }

    std::shared_ptr<Layer> source(const Rect &r, int depth, float seed) {
        auto layer = host->makeLayer(r, depth);
        if (depth == 32) {
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        Vek::Test::floatAt(*layer, x, y, c) = float((x * 7 + y * 13 + c * 5) % 23) * 0.125f + seed;
        } else {
            Vek::Test::fillPattern(*layer);
        }
        return layer;
    }

    // Graphs rendered into a texture output give the bitmap the CPU render writes: a node on
    // the GPU over bitmap leaves, one over a leaf that is itself a texture, a node over two
    // inputs, and a bare leaf (the render hands over the leaf's own image, copied in); the
    // texture's pixels outside what the graph covers cleared as on the CPU. A texture output
    // with coordinates is drawn into by the host where it lies (its framebuffer bound while
    // the render runs), as a host's drawing context is.
    void expectTextureOutputsHoldTheCpuRender(const std::vector<int> &depths, bool coordinates) {
        const Rect out{0, 0, 19, 13};
        for (const int depth : depths) {
            SCOPED_TRACE(depth);
            auto a = source(out, depth, 0.0f);
            auto b = source(Rect{2, 1, 17, 12}, depth, 0.5f);
            const float weight = depth == 32 ? 1.5f : 0.5f, bias = depth == 32 ? 0.25f : 0.125f;
            struct Case {
                const char *name;
                std::function<FilterBase::Ptr(const std::shared_ptr<Layer> &)> build; // from the leaf image of a
            };
            const Case cases[] = {
                {"one input",
                 [&](const std::shared_ptr<Layer> &x) {
                     return pixel("P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(x.get())}, weight,
                                  bias);
                 }},
                {"two inputs, one not covering",
                 [&](const std::shared_ptr<Layer> &x) {
                     return pixel("Q",
                                  std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(x.get()),
                                                               std::make_shared<FilterLayer>(b.get())},
                                  weight, bias);
                 }},
                {"a bare leaf",
                 [&](const std::shared_ptr<Layer> &x) { return std::make_shared<FilterLayer>(x.get()); }},
            };
            for (const Case &c : cases)
                for (const bool textureLeaf : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + (textureLeaf ? ", leaf a texture" : ", leaf a bitmap"));
                    auto cpu = host->makeLayer(out, depth);
                    Vek::Test::fillBytes(*cpu, 0x5A);
                    renderToLayer(*c.build(a), host->host, cpu.get());

                    const std::shared_ptr<Layer> leaf = textureLeaf ? textureLayer(out, depth, a.get()) : a;
                    auto texture = textureLayer(out, depth, nullptr, coordinates);
                    try {
                        std::unique_ptr<Fx::FxGLHost::Target> drawing;
                        if (coordinates)
                            drawing = std::make_unique<Fx::FxGLHost::Target>(*gl, *textures.back());
                        renderToLayerGpu(*c.build(leaf), host->host, ctx, texture.get());
                    } catch (const std::exception &e) {
                        ADD_FAILURE() << e.what();
                        continue;
                    }
                    EXPECT_EQ(firstDifference(readLast(out, depth), rowsOf(*cpu)), -1);
                }
        }
    }

    // A pixel node whose program also runs where images are pitched buffers, once the test
    // asks for that.
    FilterBase::Ptr pixel(const char *name, std::vector<FilterBase::Ptr> inputs, float weight, float bias) const {
        const int n = static_cast<int>(inputs.size());
        auto node = std::make_shared<GpuPixel>(name, std::move(inputs), weight, bias);
        if (anyStorage) {
            node->programName = "pixel-any-storage" + std::to_string(n);
            node->programText = pixelProgramOverAnyStorage(n);
        }
        return node;
    }

    static TestHost *host;
    static Vek::GPGPU::HostWrap<TestHostBridge> *gpuHost;
    bool anyStorage = false;
    std::shared_ptr<Fx::FxGLHost> gl;
    std::shared_ptr<GPGPUContext> ctx;
    std::vector<std::shared_ptr<Fx::FxTexture>> textures;
    void *hostQueue = nullptr;
};

TestHost *GpuTextureRender::host = nullptr;
Vek::GPGPU::HostWrap<TestHostBridge> *GpuTextureRender::gpuHost = nullptr;

TEST_F(GpuTextureRender, TheDriverReachesTheCurrentContextsTextures) {
    EXPECT_EQ(ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::GlSharing, nullptr), 1);
}

TEST_F(GpuTextureRender, TextureOutputsHoldTheCpuRender) {
    expectTextureOutputsHoldTheCpuRender({8, 32}, false);
}

// A context that keeps its images in pitched buffers (a processor device where images are
// not required, as the effect asks) adopts the textures all the same, without exchanging
// their pixels through the host's queue; an output at coordinates is drawn back there by
// the queue. What lands in the textures is still the CPU render.
TEST_F(GpuTextureRender, AContextOfPitchedBuffersAdoptsTheTexturesItself) {
    makeContext("config=test image=0");
    anyStorage = true;
    if (ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::BuffersOnly, nullptr) != 1)
        GTEST_SKIP() << "the device keeps image objects";
    EXPECT_EQ(textureReach(*ctx), TextureReach::Direct);
    expectTextureOutputsHoldTheCpuRender({8, 32}, false);
    withHostQueue();
    SCOPED_TRACE("at coordinates");
    expectTextureOutputsHoldTheCpuRender({8, 32}, true);
}

// An output texture whose coordinates place it in part of the host's drawing (a larger
// texture the host draws into) is not adopted where it would land at the drawing's origin:
// the render is drawn back at the coordinates through the host's queue, so that part holds
// the CPU render's bytes and the rest of the drawing keeps its pixels. With images and with
// pitched buffers; without the host's queue the render says what it lacks.
TEST_F(GpuTextureRender, ATextureAtCoordinatesIsDrawnWhereItLies) {
    const Rect drawing{0, 0, 19, 13}, out{0, 0, 11, 7};
    const int x0 = 5, y0 = 4; // where the output lies in the drawing
    for (const char *options : {"config=test", "config=test image=0"}) {
        makeContext(options);
        anyStorage = true;
        ASSERT_EQ(textureReach(*ctx), TextureReach::Direct) << options;
        withHostQueue();
        for (const int depth : {8, 32}) {
            SCOPED_TRACE(std::string(options) + ", depth " + std::to_string(depth));
            auto a = source(out, depth, 0.0f);
            auto node = pixel("P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(a.get())}, 0.5f,
                              depth == 32 ? 0.25f : 0.125f);
            auto cpu = host->makeLayer(out, depth);
            renderToLayer(*node, host->host, cpu.get());

            textureLayer(drawing, depth); // the host's drawing, bytes of 0x3C
            const auto texture =
                textureLayerOver(*textures.back(), out, depth, true,
                                 std::array<float, 4>{float(x0), float(x0 + out.x1), float(y0), float(y0 + out.y1)});
            {
                Fx::FxGLHost::Target drawn(*gl, *textures.back());
                renderToLayerGpu(*node, host->host, ctx, texture.get());
            }
            const std::vector<std::uint8_t> got = readLast(drawing, depth), render = rowsOf(*cpu);
            const std::size_t pixel = std::size_t(depth / 2), row = std::size_t(drawing.x1) * pixel,
                              outRow = std::size_t(out.x1) * pixel;
            std::vector<std::uint8_t> want(got.size(), 0x3C);
            for (int y = 0; y < out.y1; ++y)
                std::memcpy(want.data() + std::size_t(y0 + y) * row + std::size_t(x0) * pixel,
                            render.data() + std::size_t(y) * outRow, outRow);
            EXPECT_EQ(firstDifference(got, want), -1);
        }
    }
    // Without the queue there is nothing to draw the render where the texture lies.
    ctx->secondDriver = nullptr;
    ctx->secondDriverContext = nullptr;
    auto a = source(out, 8, 0.0f);
    auto node = pixel("P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(a.get())}, 1.0f, 0.0f);
    auto texture = textureLayer(out, 8);
    try {
        renderToLayerGpu(*node, host->host, ctx, texture.get());
        ADD_FAILURE() << "rendered at coordinates without the host's queue";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "renderToLayerGpu: the host's texture at its coordinates needs the host's OpenGL queue");
    }
}

// Without its reach for textures the driver exchanges the pixels with them through OpenGL
// buffers of the host's OpenGL queue: outputs at coordinates and without, leaves that are
// textures, byte for byte the CPU render.
TEST_F(GpuTextureRender, WithoutTextureReachTheHostsQueueCarriesThePixels) {
    withoutTextureReach(true);
    for (const bool coordinates : {true, false}) {
        SCOPED_TRACE(coordinates ? "at coordinates" : "without coordinates");
        expectTextureOutputsHoldTheCpuRender({8, 32}, coordinates);
    }
}

// Without an OpenGL context current the driver cannot reach the texture: the render says
// so rather than leaving the host's image unwritten.
TEST_F(GpuTextureRender, WithoutTheHostsContextTheTextureIsRefused) {
    const Rect out{0, 0, 4, 4};
    auto a = source(out, 8, 0.0f);
    auto texture = textureLayer(out, 8);
    Fx::FxGLHost::clearCurrent();
    auto node = std::make_shared<GpuPixel>("P", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(a.get())},
                                           1.0f, 0.0f);
    try {
        renderToLayerGpu(*node, host->host, ctx, texture.get());
        ADD_FAILURE() << "rendered into a texture it cannot reach";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "renderToLayerGpu: the driver cannot reach the host's texture");
    }
    gl->makeCurrent();
}

// A driver that can adopt no texture and has no host queue to go through refuses the
// texture, output or leaf, and says so.
TEST_F(GpuTextureRender, WithoutTextureReachOrHostQueueTheTextureIsRefused) {
    withoutTextureReach(false);
    const Rect out{0, 0, 4, 4};
    auto a = source(out, 8, 0.0f);
    auto leaf = textureLayer(out, 8, a.get());
    auto bitmap = host->makeLayer(out, 8);
    auto texture = textureLayer(out, 8);
    for (Layer *destination : {texture.get(), bitmap.get()}) {
        auto node = std::make_shared<GpuPixel>("P",
                                               std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(
                                                   destination == texture.get() ? a.get() : leaf.get())},
                                               1.0f, 0.0f);
        try {
            renderToLayerGpu(*node, host->host, ctx, destination);
            ADD_FAILURE() << "rendered with a texture it cannot reach";
        } catch (const Vek::Exception &e) {
            EXPECT_NE(std::string(e.what()).find("the driver cannot reach the host's texture"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
