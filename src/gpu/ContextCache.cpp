/*
 * Binds GPU drivers to contexts and shares those contexts through a keyed list. A request becomes
 * a ContextKey, the list is searched or extended under the cache's spin, and createGpuContext
 * later binds a driver to the bare context under that context's own spin. Failed creations leave
 * flags in the cache and in the requester, while device counts are atomics that can be read
 * without the spin. Where both spins are held, the cache's is taken first and the context's
 * second; the probe mutex is taken while a context's spin is held. Neither spin may be taken twice
 * by one thread.
 */
#include "gpu/ContextCache.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/FormatToString.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace Vek::Image::Plugin {

using Vek::IP::GPGPUContext;
using Vek::IP::GpuContextLock;

namespace {

// Holds a context's binding spin for a scope.
class BindingSpin {
public:
    explicit BindingSpin(GPGPUContext &c) : c_(c) {
        // The acquire here pairs with the release in the destructor, so the new holder sees the
        // driver, host and device fields the last one wrote. A thread that already holds this spin
        // would wait here forever.
        while (c_.bindingSpin.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~BindingSpin() { c_.bindingSpin.store(false, std::memory_order_release); }
    BindingSpin(const BindingSpin &) = delete;
    BindingSpin &operator=(const BindingSpin &) = delete;

private:
    GPGPUContext &c_;
};

// Holds the cache's spin for a scope, so that early returns and exceptions from allocation release
// it too.
class SpinScope {
public:
    explicit SpinScope(ContextCacheBase &cache) : cache_(cache) { cache_.lock(); }
    ~SpinScope() { cache_.unlock(); }
    SpinScope(const SpinScope &) = delete;
    SpinScope &operator=(const SpinScope &) = delete;

private:
    ContextCacheBase &cache_;
};

// When teardown throws, the driver pointers are cleared by hand, so the context does not go on
// looking bound to a driver. Nothing escapes, which lets the catch blocks in createGpuContext call
// this.
void tearDown(GPGPUContext &c) noexcept {
    try {
        c.teardown();
    } catch (...) {
        c.driver = nullptr;
        c.driverContext = nullptr;
    }
}

} // namespace

// Copies into the key just what tells two requests of one share kind apart. Fields that do not
// apply keep their defaults, so the defaulted comparison of all members still works. For a kind
// without a case of its own the object is ignored, and requests differ by driver type, kind,
// device index and the probe flag alone.
ContextKey ContextKey::make(int driverType, const void *object, int shareKind, int deviceIndex, bool probeOnly) {
    ContextKey k;
    k.driverType = driverType;
    k.shareKind = shareKind;
    k.deviceIndex = deviceIndex;
    k.probeOnly = probeOnly;
    const auto word = reinterpret_cast<std::uintptr_t>(object);
    switch (shareKind) {
    case 0:
    case 10:
    case 11:
        // These kinds are told apart by the pointer value itself; the object is not read.
        k.identity[0] = word;
        break;
    case 2:
    case 5:
        // This platform has no OpenGL share groups: a host OpenGL context stands for its own.
        k.shareGroup = object;
        break;
    case 3:
    case 6:
        if (object != nullptr) {
            // The object must point to a GlRecord for these kinds. Its contents are compared, not
            // its address, so two records with the same context and screen give equal keys.
            const auto *record = static_cast<const GPGPUContext::GlRecord *>(object);
            k.shareGroup = record->context;
            k.virtualScreen = record->virtualScreen;
        }
        break;
    case 7:
    case 8:
    case 9:
        // The object must point to at least four pointer-sized words, which are copied whole. A
        // null object leaves them zero.
        if (object != nullptr)
            std::memcpy(k.identity.data(), object, sizeof(k.identity));
        break;
    case 12:
        if (object != nullptr)
            k.object = *static_cast<const std::uintptr_t *>(object);
        break;
    default:
        break;
    }
    return k;
}

ContextCacheBase::ContextCacheBase() {
    for (auto &c : deviceCounts)
        c.store(0);
    for (auto &p : probed)
        p.store(false);
    try {
        Vek::GPGPU::openCLDriver().control(nullptr, nullptr, Vek::GPGPU::DriverQuery::CacheNotification, 1, nullptr);
    } catch (...) {
    }
}

ContextCacheBase::~ContextCacheBase() {
    // Balances the notification of 1 sent by the constructor. Exceptions are swallowed because one
    // leaving a destructor would end the process.
    try {
        Vek::GPGPU::openCLDriver().control(nullptr, nullptr, Vek::GPGPU::DriverQuery::CacheNotification, -1, nullptr);
    } catch (...) {
    }
    // Contexts are released one at a time from the back, so the latest added goes first.
    while (!entries_.empty())
        entries_.pop_back();
}

void ContextCacheBase::lock() {
    while (spin_.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

void ContextCacheBase::unlock() {
    spin_.store(false, std::memory_order_release);
}

// The caller must hold the spin. An entry is appended without looking for an equal key, which is
// how collectContexts puts two contexts under one key. The context comes back with no driver;
// createGpuContext binds one later.
ContextCacheBase::ContextPtr ContextCacheBase::addContext(const ContextKey &key) {
    auto context = std::make_shared<GPGPUContext>();
    context->conversionAllowed = conversion;
    entries_.push_back({key, context});
    return context;
}

// Search and insertion share one hold of the spin, so two threads asking for the same key cannot
// both add a context.
ContextCacheBase::ContextPtr ContextCacheBase::findOrCreate(const ContextKey &key) {
    SpinScope scope(*this);
    for (const Entry &e : entries_)
        if (e.key == key)
            return e.context;
    return addContext(key);
}

void ContextCacheBase::collectContexts(std::vector<ContextPtr> &list, const void *object, int shareKind, int driverType,
                                       bool secondWanted, bool perDeviceWanted) {
    SpinScope scope(*this);
    const std::uint64_t n = deviceCount(driverType);
    // With three devices this yields keys with deviceIndex 0, 1 and 2, each served by the contexts
    // found or by one new context. With fewer than two devices, or before the count is known, the
    // single-key path below is taken instead.
    if (shareKind == 0 && perDevice && perDeviceWanted && n >= 2) {
        for (std::uint64_t i = 0; i < n; ++i) {
            ContextKey key;
            key.identity[0] = reinterpret_cast<std::uintptr_t>(object);
            key.driverType = driverType;
            key.deviceIndex = static_cast<std::int32_t>(i);
            const std::size_t before = list.size();
            for (const Entry &e : entries_)
                if (e.key == key)
                    list.push_back(e.context);
            if (list.size() == before)
                list.push_back(addContext(key));
        }
        return;
    }
    const ContextKey key = ContextKey::make(driverType, object, shareKind, -1, false);
    for (const Entry &e : entries_)
        if (e.key == key)
            list.push_back(e.context);
    // This test takes the list to have been empty on entry: whatever it holds now counts as found.
    if (!list.empty())
        return;
    list.push_back(addContext(key));
    // Both contexts sit under the same key, so later calls find the pair in the loop above. The
    // second is made only together with the first.
    if (shareKind == 0 && secondContext && secondWanted)
        list.push_back(addContext(key));
}

std::size_t lockOneOf(const std::vector<std::mutex *> &mutexes) {
    const std::size_t n = mutexes.size();
    if (n == 0)
        return 0;
    if (n == 1) {
        mutexes[0]->lock();
        return 0;
    }
    // Mixing in the thread makes threads of one process start from different sequences, so they
    // are less likely to try the same mutex together.
    unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(pthread_self());
    for (;;) {
        const unsigned r = static_cast<unsigned>(rand_r(&seed));
        // Scales the random number to an index. For n = 3 a share is 715827882 wide, so 1500000000
        // gives 2, while the top value 2147483647 gives 3 and is clamped to 2 below.
        std::size_t i = r / (2147483647u / static_cast<unsigned>(n));
        if (i >= n)
            i = n - 1;
        if (mutexes[i]->try_lock())
            return i;
        // The drawn mutex was busy: wait half a millisecond and draw again from all of them, so no
        // thread queues on one context while another is free.
        usleep(500);
    }
}

GpuContextLock ContextCacheBase::pickContext(const std::vector<ContextPtr> &list) {
    if (list.empty())
        return GpuContextLock();
    if (list.size() == 1)
        return GpuContextLock(list[0]);
    // The mutexes are in the order of the list, so the index won also picks the context. The
    // list's shared pointers keep the mutexes alive meanwhile.
    std::vector<std::mutex *> mutexes;
    for (const ContextPtr &c : list)
        mutexes.push_back(&c->mutex);
    return GpuContextLock::fromContext(list[lockOneOf(mutexes)], true);
}

// Compares addresses without reading the context, and returns a copy that stays valid once the
// spin is released. An unknown context gives a default key.
ContextKey ContextCacheBase::keyOf(const GPGPUContext *context) {
    SpinScope scope(*this);
    for (const Entry &e : entries_)
        if (e.context.get() == context)
            return e.key;
    return ContextKey();
}

std::uint64_t ContextCacheBase::deviceCount(int driverType) const {
    if (driverType >= 0 && driverType < 4)
        return deviceCounts[static_cast<std::size_t>(driverType)].load(std::memory_order_acquire);
    // The default type takes the first non-zero count from type 3 down to 0. A type that has not
    // been counted reads as 0.
    if (driverType == -1)
        for (int t = 3; t >= 0; --t)
            if (const std::uint64_t n = deviceCounts[static_cast<std::size_t>(t)].load(std::memory_order_acquire))
                return n;
    return 0;
}

void ContextCacheBase::setHost(Vek::GPGPU::Host *host) {
    SpinScope scope(*this);
    for (Entry &e : entries_)
        e.context->host = host;
}

std::size_t ContextCacheBase::size() {
    SpinScope scope(*this);
    return entries_.size();
}

void resetGpuContexts(ContextCacheBase &cache, GpuRequester &plugin) {
    Vek::GPGPU::Host *temporary = plugin.host;
    SpinScope scope(cache);
    for (auto &e : cache.entries_) {
        const ContextCacheBase::ContextPtr hold = e.context;
        BindingSpin spin(*hold);
        // A context a render holds keeps its host and lives on in that render.
        if (hold->mutex.try_lock()) {
            hold->host = temporary;
            hold->mutex.unlock();
        }
    }
    cache.entries_.clear();
}

bool probeOpenCl(ContextCacheBase *cache, GpuRequester &plugin, int driverType) {
    if (cache == nullptr || driverType < 0 || driverType > 3)
        return true;
    const auto t = static_cast<std::size_t>(driverType);
    if (cache->probed[t].load(std::memory_order_acquire))
        return true;
    // Renders that start together wait for the first one's count: none of them may read
    // the count before it is there.
    std::lock_guard<std::mutex> guard(cache->probeMutex_);
    if (cache->probed[t].load(std::memory_order_acquire))
        return true;
    bool ok = true;
    if (driverType == 2) {
        try {
            // The query gets a copy, so it cannot change the cache's selector.
            std::int32_t selector = cache->deviceSelector;
            const int n =
                Vek::GPGPU::openCLDriver().query(plugin.host, nullptr, Vek::GPGPU::DriverQuery::DeviceCount, &selector);
            // A negative answer becomes 0; cast directly, -1 would turn into a huge device count.
            cache->deviceCounts[2].store(n > 0 ? static_cast<std::uint64_t>(n) : 0, std::memory_order_release);
        } catch (...) {
            ok = false;
        }
    }
    // The count is in place before anyone can see the probe as done.
    cache->probed[t].store(true, std::memory_order_release);
    return ok;
}

void createGpuContext(ContextCacheBase *cache, GpuRequester &plugin, const Vek::IP::Rect &descriptor,
                      GPGPUContext &context, GpuBinding *binding, int deviceIndex, int driverType, bool skipProbe) {
    BindingSpin spin(context);
    const Driver &openCl = Vek::GPGPU::openCLDriver();
    const Driver *openGl = cache != nullptr ? cache->openGlDriver : nullptr;
    // A disabled context also lacks a driver but does not count as unbound, which keeps a failed
    // creation from being tried again on every call.
    const bool unbound = context.driver == nullptr && !context.disabled;
    const std::uint32_t flags = cache != nullptr ? cache->failureFlags.load() : plugin.failureFlags;
    int type = driverType;
    if (plugin.shareKind == 7)
        type = 2;
    // An earlier failure turns the request into type 0 only for a context that already has a
    // driver. An unbound context still makes its attempt.
    if (type == 2 && !unbound && (flags & FailureFlag::OpenCL) != 0 && !context.disabled)
        type = 0;
    else if (type == 1 && !unbound && (flags & FailureFlag::OpenGL) != 0 && !context.disabled)
        type = 0;
    // The null test matters when no OpenGL driver is set: without it a context with no driver
    // would equal the null openGl and pass for type 1.
    const int current = context.driver == &openCl ? 2 : context.driver != nullptr && context.driver == openGl ? 1 : 0;
    if (type == -1)
        type = unbound ? 2 : current;

    const auto fill = [&] {
        if (binding == nullptr)
            return;
        binding->driver = context.driver;
        binding->device = context.device;
        binding->deviceKind = context.deviceKind;
        binding->disabled = context.disabled;
        binding->memoryBound = context.memoryBound;
        binding->glSharing = context.glSharing;
    };
    // An unbound context takes the requester's host and goes on to creation. One that already has
    // the wanted type, or is disabled, is reported as it stands. Otherwise the old binding is torn
    // down first.
    if (unbound) {
        context.disabled = false;
        context.host = plugin.host;
    } else if (type == current || context.disabled) {
        fill();
        return;
    } else {
        tearDown(context);
        context.disabled = false;
        context.host = plugin.host;
    }

    // Each piece ends in a blank so they can be joined freely, as in "context=no config=no
    // device=1 async=1 image=0".
    std::string options;
    if (binding != nullptr)
        options = "context=no ";
    if (plugin.noConfig)
        options += "config=no ";
    const Vek::IP::PixelFormat format;
    if (type >= 2 && context.driver == nullptr && !context.disabled) {
        bool attempt = true;
        // Both tests are needed: the call that fails to count returns false, while later calls
        // return true with a count of 0.
        if (!skipProbe && cache != nullptr)
            attempt = probeOpenCl(cache, plugin, 2) && cache->deviceCount(2) != 0;
        if (attempt) {
            const std::string device = deviceIndex >= 0 ? formatToString("device=%d ", deviceIndex) : std::string();
            const std::string all = options + device + "async=1 image=0";
            try {
                context.driverContext = openCl.createContext(context.host, &descriptor, &format, plugin.deviceObject,
                                                             plugin.shareKind, all.c_str());
                // Set only once creation has returned, since a non-null driver is what marks the
                // context as bound.
                context.driver = &openCl;
            } catch (...) {
                tearDown(context);
                if (cache != nullptr)
                    cache->failureFlags.fetch_or(FailureFlag::OpenCL);
                plugin.failureFlags |= FailureFlag::OpenCL;
            }
        }
    }
    if (type == 1 && context.driver == nullptr && !context.disabled) {
        try {
            // Thrown inside the try so that a missing driver takes the same path as a failed
            // creation.
            if (openGl == nullptr)
                throw std::runtime_error("no OpenGL driver");
            if (plugin.rebindState && plugin.stateSaver != nullptr)
                plugin.stateSaver->reset(openGl, context.host);
            context.driverContext =
                openGl->createContext(context.host, &descriptor, &format, plugin.deviceObject, plugin.shareKind, "");
            context.driver = openGl;
            // Cleared only on success, so a failed attempt leaves the request for a rebind
            // standing.
            plugin.rebindState = false;
        } catch (...) {
            tearDown(context);
            if (cache != nullptr)
                cache->failureFlags.fetch_or(FailureFlag::OpenGL);
            plugin.failureFlags |= FailureFlag::OpenGL;
        }
    }
    // Type 0 is a valid outcome without a driver, so the context stays enabled. Any other type
    // that ended without one disables it.
    if (type == 0 || context.driver != nullptr) {
        context.device = plugin.deviceObject;
        context.deviceKind = plugin.shareKind;
        if (plugin.deviceObject != nullptr && plugin.shareKind == 6) {
            // The record is copied into the context and the device pointer aimed at the copy, so
            // it does not depend on the requester's record staying alive.
            context.glRecord = *static_cast<const GPGPUContext::GlRecord *>(plugin.deviceObject);
            context.device = &context.glRecord;
        }
    } else {
        context.disabled = true;
    }
    context.glSharing = false;
    if (context.driver != nullptr) {
        try {
            context.glSharing = context.driver->query(context.host, context.driverContext,
                                                      Vek::GPGPU::DriverQuery::GlSharing, nullptr) == 1;
        } catch (...) {
        }
    }
    fill();
}

GpuBinding acquireGpuContext(ContextCacheBase *cache, GpuRequester &plugin, int driverType, bool skipProbe) {
    ContextCacheBase::ContextPtr context;
    if (cache != nullptr) {
        // The probe flag in the key keeps this context apart from those collectContexts hands out.
        // The local shared pointer keeps it alive even if the cache is reset during the binding.
        context = cache->findOrCreate(ContextKey::make(driverType, plugin.deviceObject, plugin.shareKind, -1, true));
    } else {
        if (!plugin.ownContext)
            plugin.ownContext = std::make_shared<GPGPUContext>();
        context = plugin.ownContext;
    }
    GpuBinding binding;
    createGpuContext(cache, plugin, Vek::IP::Rect{0, 0, 16, 16}, *context, &binding, -1, driverType, skipProbe);
    return binding;
}

} // namespace Vek::Image::Plugin
