#include "host/fxplug/BlockCache.h"

#include <iterator>
#include <memory>

#include "fxplug/APIs.h"

namespace Vek::Host::FxPlug {

BlockCache::~BlockCache() {
    clear();
}

void BlockCache::release(const Entry &e) noexcept {
    try {
        std::shared_ptr<Fx::NSError> error;
        e.resources->freeMemory(e.block, &error);
    } catch (...) {
        // Freeing errors reported by the host are ignored, as HostBuffer ignores them.
    }
}

void *BlockCache::take(Fx::FxHostResourcesAPI *resources, std::size_t size) {
    if (!resources || size < kMinimumBlock)
        return nullptr;
    std::lock_guard lock(mutex_);
    // The newest block of the size: the likeliest to be still in the caches.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->resources == resources && it->size == size) {
            void *block = it->block;
            bytes_ -= size;
            entries_.erase(std::next(it).base());
            return block;
        }
    }
    return nullptr;
}

bool BlockCache::keep(Fx::FxHostResourcesAPI *resources, void *block, std::size_t size) {
    if (!resources || !block || size < kMinimumBlock || size > limit_)
        return false;
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{resources, block, size});
    bytes_ += size;
    while (bytes_ > limit_) {
        bytes_ -= entries_.front().size;
        release(entries_.front());
        entries_.pop_front();
    }
    return true;
}

void BlockCache::clear() {
    std::deque<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(entries_);
        bytes_ = 0;
    }
    for (const Entry &e : all)
        release(e);
}

std::size_t BlockCache::keptBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace Vek::Host::FxPlug
