#pragma once

// The GPU context the graph renders on, its lock, and the small records that tie device
// images and programs to their context.
//
// A context holds the driver table in use and the driver context made with it, the GPU host
// through which driver calls reach the plug-in (re-bound before each use: the host that
// made the context lives for one host call), a mutex that gives one render at a time the
// use of the context, the built programs by name, and the pixel-format conversion its
// programs apply. A context without a driver is never usable and is what CPU work gets.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/Driver.h"
#include "gpu/GpuHost.h"
#include "gpu/ProgramSource.h"

namespace Vek::IP {

class GPGPUProgram;

using ProgramCache = std::map<std::string, std::shared_ptr<GPGPUProgram>>;

// The pixel scale of a format: the white level over the full scale of its integer type;
// 1 when the format has no white level or no integer type.
float pixelScaleOf(const PixelFormat &format);

class GPGPUContext {
public:
    GPGPUContext() = default;
    GPGPUContext(const GPGPUContext &) = delete;
    GPGPUContext &operator=(const GPGPUContext &) = delete;
    // Tears the binding down; a failing driver call is logged, never fatal.
    ~GPGPUContext();

    struct GlRecord {
        void *context = nullptr;
        std::int32_t virtualScreen = 0;
    };

    Vek::GPGPU::Host *host = nullptr; // not owned
    const Driver *driver = nullptr;
    void *driverContext = nullptr; // owned, destroyed through the driver
    // The host's own GPU queue, entered by the GPU render entry; empty otherwise.
    const Driver *secondDriver = nullptr;
    void *secondDriverContext = nullptr;
    std::mutex mutex;      // the context lock; not recursive
    ProgramCache programs; // a null value marks a failed build
    std::string prefix;    // put before every program name
    std::atomic<bool> bindingSpin{false};
    PixelFormat format;
    GlRecord glRecord;
    const void *device = nullptr;
    std::int32_t deviceKind = 0;
    bool disabled = false;   // binding a driver failed: nothing runs on the GPU
    bool memoryBound = true; // size GPU memory use from the device memory
    bool glSharing = false;
    bool fallBack = true; // a failing GPU step goes on on the CPU
    bool conversionAllowed = false;
    bool scaling = false;
    bool releasePool = false;
    bool swizzling = false;

    // Usable for the graph: a driver, and binding it did not fail.
    bool usable() const { return driver != nullptr && !disabled; }

    // Frees the cached programs, then destroys the driver context; driver, driver context
    // and device become none. Exceptions pass to the caller.
    void teardown();

    // Decides swizzling and scaling for the host's layer format and sets the prefix.
    void setLayerFormat(const PixelFormat &hostFormat);
    // A layer's format (a host layer's is pixelFormatOf(layer)) as this context's programs see it.
    PixelFormat layerFormat(PixelFormat format) const;
    float pixelScale() const { return scaling ? pixelScaleOf(format) : 1.0f; }

    // ---- Programs (run with the context lock held).
    // Looks prefix + name up: false when absent; otherwise the holder takes the cached value.
    // A cached failure throws "Previous build failure" when asked to.
    bool findProgram(std::shared_ptr<GPGPUProgram> &holder, const std::string &name, bool throwIfFailed);
    void markFailed(const std::string &name);
    void storeProgram(const std::shared_ptr<GPGPUProgram> &program, const std::string &name);
    // The identifier as the context's program texts write it (query ObfuscateIdentifier when obfuscated).
    std::string mapIdentifier(const std::string &identifier, bool obfuscated);
    // True when the program came from the cache, false when it was built now.
    bool buildProgram(std::shared_ptr<GPGPUProgram> &holder, const std::string &name, const std::string &text,
                      const std::string &secondText, const char *buildString, bool convert, bool throwIfFailed);
    bool obtainProgram(std::shared_ptr<GPGPUProgram> &holder, ProgramSource &source, const char *buildString,
                       bool convert, bool throwIfFailed, bool splitKernels);
    bool obtainKernelProgram(std::shared_ptr<GPGPUProgram> &holder, const ProgramSource &source,
                             const char *buildString, bool convert, bool throwIfFailed);
};

// The text becomes the word, one blank, then the old text.
void prependWord(std::string &text, const char *word);

// A device image of the graph. The context is a back-pointer: the layer never keeps its
// context alive, and belongs to one render.
class GPGPULayer {
public:
    explicit GPGPULayer(GPGPUContext *ctx) : context(ctx) {}
    explicit GPGPULayer(const std::shared_ptr<GPGPUContext> &ctx) : context(ctx.get()) {}
    GPGPULayer(const GPGPULayer &) = delete;
    GPGPULayer &operator=(const GPGPULayer &) = delete;
    // Frees the memory through the context's driver; a failure is logged.
    ~GPGPULayer();

    GPGPUContext *context;
    void *memory = nullptr; // device memory object; owned; null = none
    Rect dataRect{0, 0, 0, 0};
    Rect bounds{0, 0, 0, 0};
    PixelFormat format;

    bool hasMemory() const { return memory != nullptr; }
};

// A built program. The context is a back-pointer, so programs cached in a context never
// keep it alive.
class GPGPUProgram {
public:
    GPGPUProgram() = default;
    GPGPUProgram(const GPGPUProgram &) = delete;
    GPGPUProgram &operator=(const GPGPUProgram &) = delete;
    // Frees the driver program through the context's driver; a failure is logged.
    ~GPGPUProgram();

    GPGPUContext *context = nullptr;
    void *driverProgram = nullptr; // null until built
};

// The first six arguments of runDriverProgram.
struct ProgramCall {
    const Driver *driver = nullptr;
    Vek::GPGPU::Host *host = nullptr;
    void *driverContext = nullptr;
    void *program = nullptr;
    const Rect *output = nullptr;
    void *outputMemory = nullptr;

    static ProgramCall withData(const GPGPUProgram &program, const Rect &output, void *outputMemory);
    // The output is the memory object's own rectangle.
    static ProgramCall withOwner(const GPGPUProgram &program, void *memory);
    static ProgramCall withOwnerOf(const GPGPUProgram &program, const GPGPULayer &layer);
};

// A held context with, optionally, its mutex locked. While locked, this thread's marker
// names the mutex, so that GpuContextUnlock can give it up around host calls.
class GpuContextLock {
public:
    GpuContextLock() = default;
    explicit GpuContextLock(std::shared_ptr<GPGPUContext> context) : context_(std::move(context)) {}
    // locked: the caller already holds the mutex (the cache's random pick does).
    static GpuContextLock fromContext(std::shared_ptr<GPGPUContext> context, bool locked);
    GpuContextLock(GpuContextLock &&other) noexcept;
    GpuContextLock &operator=(GpuContextLock &&other) noexcept;
    GpuContextLock(const GpuContextLock &) = delete;
    GpuContextLock &operator=(const GpuContextLock &) = delete;
    ~GpuContextLock();

    // Locks once (blocking) and marks this thread; answers the context, null when empty.
    GPGPUContext *lock();
    const std::shared_ptr<GPGPUContext> &context() const { return context_; }
    bool locked() const { return locked_; }

    // The mutex this thread holds through a lock, or null.
    static std::mutex *threadMarker();

private:
    void release() noexcept;

    std::shared_ptr<GPGPUContext> context_;
    bool locked_ = false;
};

// Drops this thread's context lock for the scope's life and takes it again at its end.
// On a thread that holds no context lock it does nothing.
class GpuContextUnlock {
public:
    GpuContextUnlock();
    GpuContextUnlock(const GpuContextUnlock &) = delete;
    GpuContextUnlock &operator=(const GpuContextUnlock &) = delete;
    ~GpuContextUnlock();

private:
    std::mutex *mutex_ = nullptr;
    bool released_ = false;
};

} // namespace Vek::IP
