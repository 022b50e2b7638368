// Images of the host that live on the GPU: a texture of the host's OpenGL context or a device
// buffer, as the destination of a GPU render and as a leaf's image, and the ordering of the
// host's own GPU queue before the context's driver.

#include <cstdint>
#include <exception>
#include <memory>

#include "core/Exception.h"
#include "gpu/DriverGuards.h"
#include "graph/FilterCodes.h"
#include "graph/LayerFormat.h"
#include "graph/RenderGpu.h"
#include "graph/RenderGpuTexture.h"

namespace Vek::IP {

namespace {

namespace Access = Vek::GPGPU::AccessMode;
namespace Source = Vek::GPGPU::SourceKind;

// Source kinds of a device buffer's texture descriptor: for the host's use, and for a context
// whose GPU runs the render.
constexpr int kTextureDescriptor = 3;
constexpr int kTextureDescriptorGpu = 5;

int query(const GPGPUContext &c, int number, void *arg = nullptr) {
    if (!c.driver || !c.driver->query)
        return -1;
    return c.driver->query(c.host, c.driverContext, number, arg);
}

// The driver adopts an OpenGL texture itself (with or without real sharing, a copy layer
// moves the pixels), so the graph reaches the host's texture directly.
bool adoptsTextures(const GPGPUContext &c) {
    return query(c, DriverQuery::GlSharing) == 1;
}

std::shared_ptr<GPGPULayer> emptyLayerLike(const std::shared_ptr<GPGPUContext> &ctx, const Layer &layer) {
    auto g = std::make_shared<GPGPULayer>(ctx);
    g->format = ctx->layerFormat(pixelFormatOf(layer));
    g->dataRect = layer.dataRect();
    g->bounds = layer.bounds();
    return g;
}

// The texture {name, target} the driver adopts as a shared memory source.
struct TextureSource {
    explicit TextureSource(const Layer &layer) : words{layer.textureId(), layer.textureTarget()} {}
    std::uint64_t words[2];
};

void *adoptTexture(GPGPUContext &c, const Layer &layer, const GPGPULayer &g, int access) {
    TextureSource source(layer);
    return c.driver->createSharedMemory(c.host, c.driverContext, g.dataRect, g.format, source.words, Source::GlTexture,
                                        access);
}

// A device-buffer layer of the host as the driver's memory: over its texture descriptor when
// it has a texture, else over its buffer word.
void *adoptDeviceBuffer(GPGPUContext &c, const Layer &layer, const GPGPULayer &g, int textureKind) {
    if (layer.textureId() != 0) {
        TextureSource source(layer);
        return c.driver->createSharedMemory(c.host, c.driverContext, g.dataRect, g.format, source.words, textureKind,
                                            Access::ReadWrite);
    }
    std::uintptr_t word = layer.bufferWord();
    return c.driver->createSharedMemory(c.host, c.driverContext, g.dataRect, g.format, &word, Source::Surface,
                                        Access::ReadWrite);
}

} // namespace

std::shared_ptr<GPGPULayer> gpuDestinationOf(const std::shared_ptr<GPGPUContext> &ctx, const Layer &destination) {
    GPGPUContext &c = *ctx;
    auto g = emptyLayerLike(ctx, destination);
    if (destination.isTexture()) {
        if (!adoptsTextures(c))
            throw Vek::Exception("renderToLayerGpu", "the driver cannot reach the host's texture");
        g->memory = adoptTexture(c, destination, *g, Access::ReadWrite);
        if (!g->memory)
            throw Vek::Exception("renderToLayerGpu", "the host's texture could not be adopted");
        // Brings the texture's pixels over, so that what the render leaves unwritten keeps them.
        c.driver->beginMemoryUse(c.host, c.driverContext, g->memory);
        return g;
    }
    g->memory = adoptDeviceBuffer(c, destination, *g, kTextureDescriptor);
    if (!g->memory)
        throw Vek::Exception("renderToLayerGpu", "the host's device buffer could not be adopted");
    c.driver->memoryFlag(c.host, c.driverContext, g->memory, 10, 1, nullptr);
    return g;
}

void finishGpuDestination(GPGPUContext &c, const Layer &destination, GPGPULayer &target) {
    if (destination.isTexture() && target.memory)
        c.driver->endMemoryUse(c.host, c.driverContext, target.memory);
}

void abandonGpuDestination(GPGPUContext &c, const Layer &destination, GPGPULayer &target) noexcept {
    if (!destination.isTexture() || !target.memory)
        return;
    try {
        c.driver->endMemoryUse(c.host, c.driverContext, target.memory);
    } catch (const std::exception &) {
        // The render's own failure is what the caller reports.
    }
}

std::shared_ptr<GPGPULayer> FilterBase::gpuLayerOfLeaf(const ContextPtr &ctx) {
    Layer *y = leafLayer();
    if (!y || !ctx || !ctx->driver)
        return nullptr;
    GPGPUContext &c = *ctx;
    if (y->isTexture()) {
        if (!adoptsTextures(c))
            throw Vek::Exception(nameString(), "the driver cannot reach the host's texture");
        auto g = emptyLayerLike(ctx, *y);
        g->memory = adoptTexture(c, *y, *g, Access::ReadOnly);
        if (!g->memory)
            throw Vek::Exception(nameString(), "the host's texture could not be adopted");
        // Reading only: the pixels come over now and nothing goes back.
        Vek::GPGPU::MemoryUseScope use(c.driver, c.host, c.driverContext, g->memory);
        return g;
    }
    if (!y->isDeviceBuffer())
        return nullptr;
    auto g = emptyLayerLike(ctx, *y);
    if (y->textureId() != 0 || query(c, DriverQuery::IOSurfaceSharing) == 1) {
        g->memory = adoptDeviceBuffer(c, *y, *g, c.disabled ? kTextureDescriptor : kTextureDescriptorGpu);
    } else {
        g->memory =
            c.driver->createHostMemory(c.host, c.driverContext, g->dataRect, g->format, y->data(), y->rowBytes());
        if (g->memory) {
            c.driver->upload(c.host, c.driverContext, g->memory, Vek::GPGPU::UseCode::DeviceRead);
            c.driver->memoryFlag(c.host, c.driverContext, g->memory, DriverQuery::EventWait, 0, nullptr);
        }
        y->endAccess();
    }
    if (!g->memory)
        throw Vek::Exception(nameString(), "the host's device buffer could not be adopted");
    return g;
}

void syncHostGpuQueue(GPGPUContext &ctx) {
    if (!ctx.secondDriver || !ctx.secondDriverContext || !ctx.driver)
        return;
    const Driver &second = *ctx.secondDriver;
    std::int32_t eventKind = Vek::GPGPU::EventKind::GlSync;
    void *event = nullptr;
    if (query(ctx, DriverQuery::EventWait, &eventKind) == 1 && second.query &&
        second.query(ctx.host, ctx.secondDriverContext, DriverQuery::QueueMarker, &event) >= 1 && event) {
        // The event is released however the wait ends.
        struct Release {
            const Driver &driver;
            GPGPUContext &c;
            void *&event;
            ~Release() {
                try {
                    driver.query(c.host, c.secondDriverContext, DriverQuery::ReleaseEvent, &event);
                } catch (const std::exception &) {
                }
            }
        } release{second, ctx, event};
        ctx.driver->control(ctx.host, ctx.driverContext, DriverQuery::EventWait, Vek::GPGPU::EventKind::GlSync, event);
        return;
    }
    second.control(ctx.host, ctx.secondDriverContext, DriverQuery::EventWait, Vek::GPGPU::EventKind::WaitAll0, nullptr);
}

} // namespace Vek::IP
