#include "host/fxplug/HostBuffer.h"

#include <cstdint>
#include <new>
#include <utility>

#include "host/fxplug/Host.h"
#include "host/fxplug/PluginProtocol.h"

namespace Vek::Host::FxPlug {

namespace {

// What is asked of the host for n bytes: at least 64 spare bytes, so that the aligned
// address still has n bytes behind it.
std::size_t requestFor(std::size_t n) {
    return (n + 127) & ~std::size_t(63);
}

// The cache of the plug-in instance the host object works for, if it is bound to one.
BlockCache *cacheOf(Host *host) {
    return host && host->principal ? &host->principal->blocks : nullptr;
}

} // namespace

HostBuffer HostBuffer::withSize(Host *host, std::size_t size) {
    HostBuffer b(host);
    b.allocate(size);
    return b;
}

HostBuffer::HostBuffer(HostBuffer &&other) noexcept
    : host(other.host), address(std::exchange(other.address, nullptr)), block(std::exchange(other.block, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

HostBuffer &HostBuffer::operator=(HostBuffer &&other) noexcept {
    if (this != &other) {
        free();
        host = other.host;
        address = std::exchange(other.address, nullptr);
        block = std::exchange(other.block, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void HostBuffer::allocate(std::size_t n) {
    free();
    if (n == 0)
        return;
    if (n > SIZE_MAX - 127)
        throw std::bad_alloc();
    const std::size_t request = requestFor(n);
    Fx::FxHostResourcesAPI *resources = host ? host->resources : nullptr;
    if (BlockCache *cache = cacheOf(host))
        block = cache->take(resources, request);
    const bool fresh = !block;
    while (!block) {
        std::shared_ptr<Fx::NSError> error;
        void *p = resources ? resources->allocateMemory(request, false, 0, &error) : nullptr;
        if (p) {
            block = p;
            break;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
    // Counted before its pages are touched: kept blocks that no longer fit the cache's bound
    // go back first.
    if (BlockCache *cache = cacheOf(host); cache && fresh)
        cache->lent(request);
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(block) + 63) & ~std::uintptr_t(63);
    address = reinterpret_cast<void *>(a);
    size_ = n;
}

void HostBuffer::free() noexcept {
    if (!block)
        return;
    Fx::FxHostResourcesAPI *resources = host ? host->resources : nullptr;
    bool kept = false;
    if (BlockCache *cache = cacheOf(host)) {
        try {
            kept = cache->keep(resources, block, requestFor(size_));
        } catch (...) {
            // No room to note the block: it goes back at once.
        }
    }
    if (!kept && resources) {
        std::shared_ptr<Fx::NSError> error;
        try {
            resources->freeMemory(block, &error);
        } catch (...) {
            // Freeing errors reported by the host are ignored.
        }
    }
    block = address = nullptr;
    size_ = 0;
}

} // namespace Vek::Host::FxPlug
