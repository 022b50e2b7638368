// Images of the host that live on the GPU: a texture of the host's OpenGL context or a device
// buffer, as the destination of a GPU render and as a leaf's image, and the ordering of the
// host's own GPU queue before the context's driver.
//
// A driver that adopts OpenGL textures (query ImagesInUse) and shares with OpenGL (query
// GlSharing) reaches the host's textures itself. One that shares only OpenGL buffers reaches
// them through the host's own OpenGL queue, the context's second driver: there the texture
// is wrapped, and its pixels cross in an OpenGL buffer (an exchange object) that both
// drivers see, the second driver copying between the texture and the buffer, the context's
// driver between the buffer and its own image.
//
// An output texture with coordinates lies at them in the host's drawing, which the host's
// current OpenGL context draws into. A driver that shares OpenGL textures itself (query
// OwnGlContext) renders into that drawing at the coordinates; one that adopts textures
// renders into a texture of the host's queue, which the queue then draws at the coordinates.

#include <algorithm>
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
namespace Info = Vek::GPGPU::MemoryInfo;
namespace Flag = Vek::GPGPU::MemoryFlag;
using Vek::GPGPU::GpuMemoryGuard;
using Vek::GPGPU::MemoryUseScope;

int query(const GPGPUContext &c, int number, void *arg = nullptr) {
    if (!c.driver || !c.driver->query)
        return -1;
    return c.driver->query(c.host, c.driverContext, number, arg);
}

bool hasHostQueue(const GPGPUContext &c) {
    return c.secondDriver != nullptr && c.secondDriverContext != nullptr;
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

// Where a texture lies in the host's drawing, as the corners {x0, y0, x1, y1} of the quad it
// is drawn at (the row order is the format's, not the coordinates'); none for a texture
// without coordinates.
struct Placement {
    explicit Placement(const Layer &layer) {
        unsigned id = 0;
        float left = 0, right = 0, bottom = 0, top = 0;
        placed = layer.texture(id, left, right, bottom, top);
        quad[0] = std::min(left, right);
        quad[1] = std::min(bottom, top);
        quad[2] = std::max(left, right);
        quad[3] = std::max(bottom, top);
    }
    bool placed;
    double quad[4];
};

void *adoptTexture(GPGPUContext &c, const Layer &layer, const GPGPULayer &g, int access) {
    TextureSource source(layer);
    return c.driver->createSharedMemory(c.host, c.driverContext, g.dataRect, g.format, source.words, Source::GlTexture,
                                        access);
}

// A device-buffer layer of the host as the driver's memory: its texture's {name, target} in
// the source kind given when it has a texture, else its buffer word as a surface.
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

// The pixels as they cross between the two drivers: in an order OpenGL transfers as they
// lie, and 16-bit integers as floats. The OpenGL driver keeps no 16-bit integers on the
// device, and floats carry every one of them exactly both ways.
PixelFormat exchangeFormatOf(PixelFormat f) {
    if (f.order != 27 && !(f.order == 147 && (f.channels == 3 || f.channels == 4)))
        f.order = 27;
    if (f.type == SampleType::U16 || f.type == SampleType::S16) {
        f.type = SampleType::Float;
        f.max = 0;
    }
    return f;
}

// The second driver's calls on its own context.
struct HostQueue {
    explicit HostQueue(GPGPUContext &c) : c(c), d(*c.secondDriver), context(c.secondDriverContext) {}
    GPGPUContext &c;
    const Driver &d;
    void *context;

    // The context's driver tells the host's queue how it lays out the rows of buffers and
    // how it uses them.
    void handOver() const {
        for (const int number : {DriverQuery::CompilesKernels, DriverQuery::RowAlignment}) {
            const int answer = query(c, number);
            if (answer >= 0)
                d.control(c.host, context, number, answer, nullptr);
        }
    }
    // The queue with a render's work begun in it, which `work` holds until the render ends:
    // what the context's driver lays out is handed over first.
    static HostQueue begun(GPGPUContext &c, std::unique_ptr<Vek::GPGPU::DriverWorkScope> &work) {
        HostQueue q(c);
        q.handOver();
        work = std::make_unique<Vek::GPGPU::DriverWorkScope>(&q.d, c.host, q.context, true, false);
        return q;
    }
    void finish() const { d.control(c.host, context, DriverQuery::EventWait, Vek::GPGPU::EventKind::WaitAll, nullptr); }
    std::unique_ptr<GpuMemoryGuard> guard() const { return std::make_unique<GpuMemoryGuard>(&d, c.host, context); }
    // The host's drawing where a texture with coordinates lies in it, at the quad's corners.
    std::unique_ptr<GpuMemoryGuard> placedDrawing(const Rect &rect, const PixelFormat &format, double quad[4]) const {
        auto wrap = guard();
        wrap->memory =
            d.createSharedMemory(c.host, context, rect, format, nullptr, Source::GlContextDrawable, Access::ReadWrite);
        if (!wrap->memory)
            throw Vek::Exception("renderToLayerGpu", "the host's texture could not be wrapped");
        d.memoryFlag(c.host, context, wrap->memory, Flag::DestinationQuad, 0, quad);
        return wrap;
    }
};

// An exchange object of the host's queue and its import by the context's driver.
struct Exchange {
    Exchange(GPGPUContext &c, const HostQueue &q, const Rect &rect, const PixelFormat &format)
        : buffer(q.guard()), import(std::make_unique<GpuMemoryGuard>(c.driver, c.host, c.driverContext)) {
        buffer->memory =
            q.d.createSharedMemory(c.host, q.context, rect, format, nullptr, Source::GlBuffer, Access::ReadWrite);
        if (!buffer->memory)
            throw Vek::Exception("renderToLayerGpu", "the host's OpenGL context has no buffer objects");
    }
    // Once the host's queue has filled the buffer: the context's driver takes it over.
    void importInto(GPGPUContext &c, const HostQueue &q, const Rect &rect, const PixelFormat &format) {
        std::uint64_t handle[2] = {0, 0};
        if (q.d.memoryInfo(c.host, q.context, buffer->memory, Info::GlBufferName, handle) < 1)
            throw Vek::Exception("renderToLayerGpu", "the host's OpenGL buffer has no name");
        q.finish();
        import->memory = c.driver->createSharedMemory(c.host, c.driverContext, rect, format, handle, Source::GlBuffer,
                                                      Access::ReadWrite);
        if (!import->memory)
            throw Vek::Exception("renderToLayerGpu", "the driver cannot reach the host's OpenGL buffer");
    }
    std::unique_ptr<GpuMemoryGuard> buffer, import;
};

} // namespace

TextureReach textureReach(const GPGPUContext &c) {
    if (query(c, DriverQuery::GlSharing) != 1)
        return TextureReach::None;
    return query(c, DriverQuery::ImagesInUse) == 1 ? TextureReach::Direct : TextureReach::ThroughHostQueue;
}

GpuDestination::GpuDestination(const std::shared_ptr<GPGPUContext> &ctx, Layer &destination) : ctx_(ctx) {
    GPGPUContext &c = *ctx;
    target_ = emptyLayerLike(ctx, destination);
    GPGPULayer &g = *target_;
    if (destination.isTexture()) {
        Placement at(destination);
        if (at.placed && query(c, DriverQuery::OwnGlContext) == 1) {
            // The driver draws into the host's drawing itself. Its drawable is that of the
            // thread's current context, the host's: a source would be taken for an OpenGL
            // context, which a texture's name is not.
            g.memory = c.driver->createSharedMemory(c.host, c.driverContext, g.dataRect, g.format, nullptr,
                                                    Source::GlContextDrawable, Access::ReadWrite);
            if (!g.memory)
                throw Vek::Exception("renderToLayerGpu", "the driver cannot draw where the host's texture lies");
            c.driver->memoryFlag(c.host, c.driverContext, g.memory, Flag::DestinationQuad, 0, at.quad);
            return;
        }
        const TextureReach reach = textureReach(c);
        if (reach == TextureReach::ThroughHostQueue && hasHostQueue(c)) {
            throughHostQueue(destination, at.placed ? at.quad : nullptr);
            return;
        }
        if (reach != TextureReach::Direct)
            throw Vek::Exception("renderToLayerGpu", "the driver cannot reach the host's texture");
        if (at.placed) {
            // Adopting the texture would put the render at its own origin, not where the
            // texture lies in the host's drawing.
            if (!hasHostQueue(c))
                throw Vek::Exception("renderToLayerGpu", "the host's texture at its coordinates needs the host's "
                                                         "OpenGL queue");
            drawnBackByHostQueue(at.quad);
            return;
        }
        g.memory = adoptTexture(c, destination, g, Access::ReadWrite);
        if (!g.memory)
            throw Vek::Exception("renderToLayerGpu", "the host's texture could not be adopted");
        // Brings the texture's pixels over.
        c.driver->beginMemoryUse(c.host, c.driverContext, g.memory);
        adopted_ = true;
        return;
    }
    g.memory = adoptDeviceBuffer(c, destination, g, Source::ClBufferWithStride);
    if (!g.memory)
        throw Vek::Exception("renderToLayerGpu", "the host's device buffer could not be adopted");
    c.driver->memoryFlag(c.host, c.driverContext, g.memory, Flag::ViewSync, 1, nullptr);
}

void GpuDestination::throughHostQueue(Layer &destination, double *quad) {
    GPGPUContext &c = *ctx_;
    GPGPULayer &g = *target_;
    const HostQueue q = HostQueue::begun(c, hostWork_);
    const Rect &rect = g.dataRect;
    const PixelFormat exchangeFormat = exchangeFormatOf(g.format);

    // The host's image in its queue: where the texture lies in the host's drawing, at its
    // coordinates, or the texture itself.
    if (quad) {
        wrap_ = q.placedDrawing(rect, exchangeFormat, quad);
    } else {
        wrap_ = q.guard();
        TextureSource source(destination);
        wrap_->memory = q.d.createSharedMemory(c.host, q.context, rect, exchangeFormat, source.words, Source::GlTexture,
                                               Access::ReadWrite);
        if (!wrap_->memory)
            throw Vek::Exception("renderToLayerGpu", "the host's texture could not be wrapped");
    }

    // The texture's pixels cross into the render's image, so that what the render leaves
    // unwritten keeps them.
    Exchange x(c, q, rect, exchangeFormat);
    q.d.copy(c.host, q.context, rect, rect, wrap_->memory, x.buffer->memory);
    x.importInto(c, q, rect, exchangeFormat);
    importUse_ = std::make_unique<MemoryUseScope>(c.driver, c.host, c.driverContext, x.import->memory);
    g.memory = c.driver->createSharedMemory(c.host, c.driverContext, rect, g.format, nullptr, Source::ClBuffer,
                                            Access::ReadWrite);
    if (!g.memory)
        throw Vek::Exception("renderToLayerGpu", "no device image for the host's texture");
    c.driver->copy(c.host, c.driverContext, rect, rect, x.import->memory, g.memory);
    exchange_ = std::move(x.buffer);
    import_ = std::move(x.import);
    syncHostGpuQueue(c);
}

void GpuDestination::drawnBackByHostQueue(double quad[4]) {
    GPGPUContext &c = *ctx_;
    GPGPULayer &g = *target_;
    const HostQueue q = HostQueue::begun(c, hostWork_);
    const Rect &rect = g.dataRect;
    const PixelFormat exchangeFormat = exchangeFormatOf(g.format);
    wrap_ = q.placedDrawing(rect, exchangeFormat, quad);
    // The queue only draws from its texture (the context's driver fills it): as a texture
    // the queue does not render into, it binds no framebuffer of its own in place of the
    // host's.
    drawn_ = q.guard();
    drawn_->memory = q.d.createImage(c.host, q.context, rect, exchangeFormat, Access::ReadOnly);
    std::uint64_t handle[2] = {0, 0};
    if (!drawn_->memory || q.d.memoryInfo(c.host, q.context, drawn_->memory, Info::GlTextureName, handle) < 1)
        throw Vek::Exception("renderToLayerGpu", "the host's OpenGL queue has no texture to render into");
    g.memory = c.driver->createSharedMemory(c.host, c.driverContext, rect, g.format, handle, Source::GlTexture,
                                            Access::ReadWrite);
    if (!g.memory)
        throw Vek::Exception("renderToLayerGpu", "the driver cannot reach the host queue's texture");
    // The texture is drawn back as pixels from an OpenGL buffer: pixels land at the
    // coordinates in the host's window whatever transformation the host has set, where a
    // textured quad would be placed by it.
    // Only the buffer is kept: the driver never imports it here.
    Exchange x(c, q, rect, exchangeFormat);
    exchange_ = std::move(x.buffer);
    syncHostGpuQueue(c);
}

void GpuDestination::finish() {
    GPGPUContext &c = *ctx_;
    GPGPULayer &g = *target_;
    if (adopted_) {
        adopted_ = false;
        c.driver->endMemoryUse(c.host, c.driverContext, g.memory);
        return;
    }
    if (!wrap_)
        return;
    const HostQueue q(c);
    const Rect &rect = g.dataRect;
    c.driver->memoryFlag(c.host, c.driverContext, g.memory, Flag::WaitForObject, 0, nullptr);
    if (drawn_) {
        // Ending the use hands the render's pixels to the queue's texture, which the queue
        // then draws where the host's texture lies.
        c.driver->endMemoryUse(c.host, c.driverContext, g.memory);
        q.d.copy(c.host, q.context, rect, rect, drawn_->memory, exchange_->memory);
        q.d.copy(c.host, q.context, rect, rect, exchange_->memory, wrap_->memory);
    } else {
        c.driver->copy(c.host, c.driverContext, rect, rect, g.memory, import_->memory);
        // Ending the import's use hands the buffer's pixels to the host's queue; a failure
        // there must reach the caller, which the scope would swallow.
        importUse_->memory = nullptr;
        importUse_.reset();
        c.driver->endMemoryUse(c.host, c.driverContext, import_->memory);
        c.driver->memoryFlag(c.host, c.driverContext, import_->memory, Flag::WaitForObject, 0, nullptr);
        q.d.copy(c.host, q.context, rect, rect, exchange_->memory, wrap_->memory);
    }
    q.finish();
    releaseExchange();
    if (hostWork_) {
        auto work = std::move(hostWork_);
        work->end();
    }
}

void GpuDestination::releaseExchange() noexcept {
    importUse_.reset();
    import_.reset();
    exchange_.reset();
    // The render's image over the queue's texture goes before the texture does.
    if (drawn_ && target_ && target_->memory) {
        try {
            ctx_->driver->freeMemory(ctx_->host, ctx_->driverContext, target_->memory);
        } catch (const std::exception &) {
            // Nothing is left to report to: the render has ended either way.
        }
        target_->memory = nullptr;
    }
    drawn_.reset();
    wrap_.reset();
}

GpuDestination::~GpuDestination() {
    GPGPUContext &c = *ctx_;
    if (adopted_ && target_ && target_->memory) {
        try {
            c.driver->endMemoryUse(c.host, c.driverContext, target_->memory);
        } catch (const std::exception &) {
            // The render's own failure is what the caller reports.
        }
    }
    releaseExchange();
}

std::shared_ptr<GPGPULayer> FilterBase::gpuLayerOfLeaf(const ContextPtr &ctx) {
    Layer *y = leafLayer();
    if (!y || !ctx || !ctx->driver)
        return nullptr;
    GPGPUContext &c = *ctx;
    if (y->isTexture()) {
        const TextureReach reach = textureReach(c);
        auto g = emptyLayerLike(ctx, *y);
        if (reach == TextureReach::ThroughHostQueue && hasHostQueue(c)) {
            std::unique_ptr<Vek::GPGPU::DriverWorkScope> work;
            const HostQueue q = HostQueue::begun(c, work);
            const Rect &rect = g->dataRect;
            const PixelFormat exchangeFormat = exchangeFormatOf(g->format);
            const auto wrap = q.guard();
            TextureSource source(*y);
            wrap->memory = q.d.createSharedMemory(c.host, q.context, rect, exchangeFormat, source.words,
                                                  Source::GlTexture, Access::ReadOnly);
            if (!wrap->memory)
                throw Vek::Exception(nameString(), "the host's texture could not be wrapped");
            Exchange x(c, q, rect, exchangeFormat);
            q.d.copy(c.host, q.context, rect, rect, wrap->memory, x.buffer->memory);
            x.importInto(c, q, rect, exchangeFormat);
            GpuMemoryGuard image(c.driver, c.host, c.driverContext);
            image.memory = c.driver->createImage(c.host, c.driverContext, rect, g->format, Access::ReadWrite);
            if (!image.memory)
                throw Vek::Exception(nameString(), "no device image for the host's texture");
            {
                MemoryUseScope use(c.driver, c.host, c.driverContext, x.import->memory);
                c.driver->copy(c.host, c.driverContext, rect, rect, x.import->memory, image.memory);
            }
            c.driver->memoryFlag(c.host, c.driverContext, image.memory, Flag::WaitForObject, 0, nullptr);
            g->memory = image.memory;
            image.memory = nullptr;
            work->end();
            return g;
        }
        if (reach != TextureReach::Direct)
            throw Vek::Exception(nameString(), "the driver cannot reach the host's texture");
        g->memory = adoptTexture(c, *y, *g, Access::ReadOnly);
        if (!g->memory)
            throw Vek::Exception(nameString(), "the host's texture could not be adopted");
        // Reading only: the pixels come over now and nothing goes back.
        MemoryUseScope use(c.driver, c.host, c.driverContext, g->memory);
        return g;
    }
    if (!y->isDeviceBuffer())
        return nullptr;
    auto g = emptyLayerLike(ctx, *y);
    if (y->textureId() != 0 || query(c, DriverQuery::IOSurfaceSharing) == 1) {
        g->memory =
            adoptDeviceBuffer(c, *y, *g, c.disabled ? Source::ClBufferWithStride : Source::ClBufferWithStrideAsImage);
    } else {
        g->memory =
            c.driver->createHostMemory(c.host, c.driverContext, g->dataRect, g->format, y->data(), y->rowBytes());
        if (g->memory) {
            c.driver->upload(c.host, c.driverContext, g->memory, Vek::GPGPU::UseCode::DeviceRead);
            c.driver->memoryFlag(c.host, c.driverContext, g->memory, Flag::WaitForObject, 0, nullptr);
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
    second.control(ctx.host, ctx.secondDriverContext, DriverQuery::EventWait, Vek::GPGPU::EventKind::WaitAll, nullptr);
}

} // namespace Vek::IP
