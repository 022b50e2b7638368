#pragma once

// The process-wide cache of GPU contexts shared by every plug-in object, keyed by what a
// context was made for; the once-per-cache count of OpenCL devices; the binding of a
// driver to a context with the failure flags that stop repeated attempts; the preflight
// that tells whether a GPU context can be had; and the reset that empties the cache.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/Driver.h"
#include "gpu/DriverGuards.h"
#include "gpu/GpuTypes.h"

namespace Vek::Image::Plugin {

struct ContextKey {
    std::array<std::uintptr_t, 4> identity{0, 0, 0, 0};
    const void *shareGroup = nullptr;
    std::uintptr_t object = 0;
    std::int32_t virtualScreen = 0;
    std::int32_t driverType = -1; // -1 default, 0 none, 1 OpenGL, 2 OpenCL
    std::int32_t shareKind = 0;
    std::int32_t deviceIndex = -1; // -1: the driver chooses
    bool probeOnly = false;        // preflight contexts never serve renders

    static ContextKey make(int driverType, const void *object, int shareKind, int deviceIndex, bool probeOnly);
    friend bool operator==(const ContextKey &, const ContextKey &) = default;
};

// What the plug-in object offers the cache and what the cache records in it.
struct GpuRequester {
    Vek::GPGPU::Host *host = nullptr; // the plug-in's GPU host
    const void *deviceObject = nullptr;
    std::int32_t shareKind = 0;
    std::uint32_t failureFlags = 0;
    std::shared_ptr<Vek::IP::GPGPUContext> ownContext; // used without a cache
    bool rebindState = false;
    bool noConfig = false;
    // The plug-in's saved driver state; binding the OpenGL driver with rebindState set
    // saves the state of that driver instead.
    Vek::GPGPU::DriverStateSaver *stateSaver = nullptr;
};

// What the preflight reports.
struct GpuBinding {
    const Driver *driver = nullptr;
    const void *device = nullptr;
    std::int32_t deviceKind = 0;
    bool disabled = false;
    bool memoryBound = true;
    bool glSharing = false;
};

namespace FailureFlag {
enum : std::uint32_t { OpenGL = 2, OpenCL = 4 };
}

class ContextCacheBase {
public:
    ContextCacheBase();
    ContextCacheBase(const ContextCacheBase &) = delete;
    ContextCacheBase &operator=(const ContextCacheBase &) = delete;
    virtual ~ContextCacheBase();

    using ContextPtr = std::shared_ptr<Vek::IP::GPGPUContext>;

    ContextPtr findOrCreate(const ContextKey &key);
    // Appends the contexts that serve a render request, making them when missing.
    virtual void collectContexts(std::vector<ContextPtr> &list, const void *object, int shareKind, int driverType,
                                 bool secondWanted, bool perDeviceWanted);
    // One context: a lock over it, not yet locked. Several: one picked at random among
    // those free, handed back locked (the lock owns the mutex it won).
    static Vek::IP::GpuContextLock pickContext(const std::vector<ContextPtr> &list);
    ContextKey keyOf(const Vek::IP::GPGPUContext *context);
    std::uint64_t deviceCount(int driverType) const;
    void setHost(Vek::GPGPU::Host *host);
    std::size_t size();

    void lock();
    void unlock();

    std::atomic<std::uint32_t> failureFlags{0};
    std::int32_t deviceSelector = 0;
    std::array<std::atomic<std::uint64_t>, 4> deviceCounts{};
    std::array<std::atomic<bool>, 4> probed{};
    bool conversion = false, perDevice = false, secondContext = false;

    // The OpenGL driver table, when the build binds one (the plug-in binds it when it makes
    // the cache); without it a request for OpenGL fails as a failed creation does.
    const Driver *openGlDriver = nullptr;

private:
    friend void resetGpuContexts(ContextCacheBase &cache, GpuRequester &plugin);
    friend bool probeOpenCl(ContextCacheBase *cache, GpuRequester &plugin, int driverType);
    ContextPtr addContext(const ContextKey &key);

    std::atomic<bool> spin_{false};
    std::mutex probeMutex_; // one probe at a time; the others wait for its count
    struct Entry {
        ContextKey key;
        ContextPtr context;
    };
    std::vector<Entry> entries_;
};

// Random try-lock over the mutexes: the index of the one won (locked); 0 for one mutex,
// which is taken blocking; 0 and nothing locked for none.
std::size_t lockOneOf(const std::vector<std::mutex *> &mutexes);

void resetGpuContexts(ContextCacheBase &cache, GpuRequester &plugin);
// Counts the usable OpenCL devices once per cache; false when counting failed.
bool probeOpenCl(ContextCacheBase *cache, GpuRequester &plugin, int driverType);
void createGpuContext(ContextCacheBase *cache, GpuRequester &plugin, const Vek::IP::Rect &descriptor,
                      Vek::IP::GPGPUContext &context, GpuBinding *binding, int deviceIndex, int driverType,
                      bool skipProbe);
GpuBinding acquireGpuContext(ContextCacheBase *cache, GpuRequester &plugin, int driverType, bool skipProbe);

} // namespace Vek::Image::Plugin
