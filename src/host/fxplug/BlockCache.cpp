#include "host/fxplug/BlockCache.h"

#include <algorithm>
#include <iterator>
#include <limits>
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

std::size_t BlockCache::boundLocked() const {
    const std::size_t twice =
        peakOut_ > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * peakOut_;
    return std::max(limit_, twice);
}

void BlockCache::shrinkLocked() {
    const std::size_t limit = boundLocked();
    while (!entries_.empty() && bytes_ + out_ > limit) {
        bytes_ -= entries_.front().size;
        release(entries_.front());
        entries_.pop_front();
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
            out_ += size;
            peakOut_ = std::max(peakOut_, out_);
            return block;
        }
    }
    return nullptr;
}

void BlockCache::lent(std::size_t size) {
    if (size < kMinimumBlock)
        return;
    std::lock_guard lock(mutex_);
    out_ += size;
    peakOut_ = std::max(peakOut_, out_);
    shrinkLocked();
}

bool BlockCache::keep(Fx::FxHostResourcesAPI *resources, void *block, std::size_t size) {
    if (size < kMinimumBlock)
        return false;
    std::lock_guard lock(mutex_);
    // The block is no longer out, whether or not it is kept; one that never went out
    // through this cache leaves the count alone.
    out_ -= std::min(out_, size);
    if (!resources || !block || size > boundLocked())
        return false;
    entries_.push_back(Entry{resources, block, size});
    bytes_ += size;
    shrinkLocked();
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

std::size_t BlockCache::bound() const {
    std::lock_guard lock(mutex_);
    return boundLocked();
}

} // namespace Vek::Host::FxPlug
