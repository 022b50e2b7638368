/*
 * Binds programs and layers to a GPU context, decides which pixel conversion its programs apply,
 * and hands the context mutex between scopes. Layers and programs free their driver objects
 * through a plain back-pointer, so the context must outlive them, and teardown must drop the
 * programs while the driver is still set. A thread-local marker records the mutex this thread
 * holds. GpuContextLock sets it, and GpuContextUnlock uses it to release the mutex without knowing
 * the lock object.
 */
#include "gpu/DriverCodes.h"
#include "gpu/GpuTypes.h"

#include <exception>

#include "core/FormatToString.h"
#include "gpu/GpuLog.h"

namespace Vek::IP {

namespace {
// The mutex this thread holds through a GpuContextLock. A thread holds at most one.
thread_local std::mutex *tHeldContextMutex = nullptr;

// Used from destructors, where an escaping exception would end the process: whatever f throws is
// logged under the given name and dropped.
template <class F> void logFailures(const char *where, F &&f) noexcept {
    try {
        f();
    } catch (const std::exception &e) {
        Vek::GPGPU::logGpuFailure(where, e.what());
    } catch (...) {
        Vek::GPGPU::logGpuFailure(where, "unknown exception");
    }
}

// Lets setLayerFormat treat two sample types as equivalent when the driver gives the same
// read-write answer for both.
bool sameAnswer(const GPGPUContext &c, const PixelFormat &f, bool expected) {
    return c.driver->formatSupported(c.host, c.driverContext, f, Vek::GPGPU::AccessMode::ReadWrite) == expected;
}
} // namespace

float pixelScaleOf(const PixelFormat &f) {
    if (f.max == 0 || f.type > GPGPU::SampleType::S16 || f.type < GPGPU::SampleType::U8)
        return 1.0f;
    // Indexed by the enum value itself, so the integer types must keep the values 0 to 3 in this
    // order. A U16 format with max 32768 gives 32768 / 65535, about 0.500008.
    constexpr float fullScale[] = {255.0f, 127.0f, 65535.0f, 32767.0f};
    return float(f.max) / fullScale[f.type];
}

GPGPUContext::~GPGPUContext() {
    logFailures("GPGPUContext teardown", [this] { teardown(); });
    // Whatever teardown left behind after a failure goes without the driver.
    programs.clear();
}

void GPGPUContext::teardown() {
    // Programs go first, through the driver that is still bound.
    programs.clear();
    const Driver *d = driver;
    void *c = driverContext;
    // The members are cleared before the driver call, so a throwing destroyContext cannot lead to
    // a second destruction of the same context. The host stays set because the call still needs
    // it.
    driver = nullptr;
    driverContext = nullptr;
    device = nullptr;
    if (d && c && d->destroyContext)
        d->destroyContext(host, c);
}

void GPGPUContext::setLayerFormat(const PixelFormat &F) {
    using namespace Vek::GPGPU;
    // One of the two program capabilities is enough to go on. Without either, conversion is
    // switched off and the stored format stays as it was.
    if (!conversionAllowed || !driver ||
        (driver->query(host, driverContext, DriverQuery::SwizzledPrograms, nullptr) < 1 &&
         driver->query(host, driverContext, DriverQuery::ScaledPrograms, nullptr) < 1)) {
        swizzling = false;
        scaling = false;
        prefix.clear();
        return;
    }
    const bool direct = driver->formatSupported(host, driverContext, F, AccessMode::ReadWrite);
    // A format that matches in order and scale, and in type or driver support, keeps the earlier
    // decision, including swizzling that is already on. Any other format starts afresh.
    const bool keep = format.order == F.order && pixelScaleOf(format) == pixelScaleOf(F) &&
                      (format.type == F.type || sameAnswer(*this, format, direct));
    if (!keep) {
        format = F;
        swizzling = false;
    }
    if (!direct)
        swizzling = true;
    // This order needs more than support for F itself: both its Float and its Half variant must be
    // supported, or swizzling is turned on.
    if (F.order == 147) {
        PixelFormat asFloat = F, asHalf = F;
        asFloat.type = GPGPU::SampleType::Float;
        asHalf.type = GPGPU::SampleType::Half;
        const bool floatOk = driver->formatSupported(host, driverContext, asFloat, AccessMode::ReadWrite);
        const bool halfOk = driver->formatSupported(host, driverContext, asHalf, AccessMode::ReadWrite);
        if (!floatOk || !halfOk)
            swizzling = true;
    }
    // Must follow all the swizzling decisions, since layerFormat and the prefix read the final
    // order.
    if (!swizzling)
        format.order = 27;
    scaling = F.max > 0;
    prefix.clear();
    // The prefix becomes part of the program names, so programs built for different conversions do
    // not share a cache entry. Order 30 with scale 0.5 gives "swizzle30_scale0.500000_".
    if (swizzling)
        prefix += formatToString("swizzle%d_", int(format.order));
    if (scaling)
        prefix += formatToString("scale%f_", double(pixelScaleOf(format)));
}

PixelFormat GPGPUContext::layerFormat(PixelFormat f) const {
    // Only layers in the swizzled order are reported as order 27. Clearing max in both branches
    // makes pixelScaleOf answer 1 for the result, so the scale is not applied twice.
    if (swizzling && f.order == format.order) {
        f.order = 27;
        f.max = 0;
    } else if (scaling) {
        f.max = 0;
    }
    return f;
}

GPGPULayer::~GPGPULayer() {
    if (context && context->driver && context->driver->freeMemory && memory)
        logFailures("freeMemory",
                    [this] { context->driver->freeMemory(context->host, context->driverContext, memory); });
}

GPGPUProgram::~GPGPUProgram() {
    if (context && context->driver && context->driver->freeProgram && driverProgram)
        logFailures("freeProgram",
                    [this] { context->driver->freeProgram(context->host, context->driverContext, driverProgram); });
}

ProgramCall ProgramCall::withData(const GPGPUProgram &p, const Rect &output, void *outputMemory) {
    ProgramCall call;
    if (p.context) {
        call.driver = p.context->driver;
        call.host = p.context->host;
        call.driverContext = p.context->driverContext;
    }
    call.program = p.driverProgram;
    // Keeps a pointer, not a copy: the rectangle must outlive the call record. The same holds for
    // the memory object and layer used by the two functions below.
    call.output = &output;
    call.outputMemory = outputMemory;
    return call;
}

ProgramCall ProgramCall::withOwner(const GPGPUProgram &p, void *memory) {
    // The memory pointer must be non-null and point at a DriverMemoryHead.
    return withData(p, static_cast<Vek::GPGPU::DriverMemoryHead *>(memory)->rect, memory);
}

ProgramCall ProgramCall::withOwnerOf(const GPGPUProgram &p, const GPGPULayer &layer) {
    return withData(p, layer.dataRect, layer.memory);
}

GpuContextLock GpuContextLock::fromContext(std::shared_ptr<GPGPUContext> context, bool locked) {
    GpuContextLock l(std::move(context));
    // An empty context can never count as locked, so release may use context_ without a check.
    l.locked_ = locked && l.context_;
    // A lock handed over already held marks this thread like one taken here, so frame
    // fetches can give it up.
    if (l.locked_)
        tHeldContextMutex = &l.context_->mutex;
    return l;
}

GpuContextLock::GpuContextLock(GpuContextLock &&other) noexcept
    : context_(std::move(other.context_)), locked_(other.locked_) {
    other.locked_ = false;
}

GpuContextLock &GpuContextLock::operator=(GpuContextLock &&other) noexcept {
    if (this != &other) {
        // The mutex held so far is unlocked while context_ still keeps its context alive;
        // replacing the pointer first could destroy a locked mutex.
        release();
        context_ = std::move(other.context_);
        locked_ = other.locked_;
        other.locked_ = false;
    }
    return *this;
}

GpuContextLock::~GpuContextLock() {
    release();
}

void GpuContextLock::release() noexcept {
    if (locked_) {
        context_->mutex.unlock();
        // The marker is cleared only if it names this mutex. The context itself is kept, so lock
        // can take it again.
        if (tHeldContextMutex == &context_->mutex)
            tHeldContextMutex = nullptr;
        locked_ = false;
    }
}

GPGPUContext *GpuContextLock::lock() {
    if (context_ && !locked_) {
        context_->mutex.lock();
        tHeldContextMutex = &context_->mutex;
        locked_ = true;
    }
    return context_.get();
}

std::mutex *GpuContextLock::threadMarker() {
    return tHeldContextMutex;
}

GpuContextUnlock::GpuContextUnlock() {
    if (std::mutex *m = tHeldContextMutex) {
        mutex_ = m;
        // With the marker cleared, a nested GpuContextUnlock on this thread finds nothing to
        // release, and only the outer one locks again.
        tHeldContextMutex = nullptr;
        m->unlock();
        released_ = true;
    }
}

GpuContextUnlock::~GpuContextUnlock() {
    if (released_) {
        // May block while another thread uses the context, whose state can have changed since the
        // constructor ran.
        mutex_->lock();
        tHeldContextMutex = mutex_;
    }
}

} // namespace Vek::IP
