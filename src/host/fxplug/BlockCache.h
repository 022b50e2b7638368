#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace Fx {
class FxHostResourcesAPI;
}

namespace Vek::Host::FxPlug {

// Large blocks of host memory that a render gave back, kept for the images of the next
// renders, which ask for the same sizes frame after frame. A fresh block is fresh pages,
// which the system maps and clears on first touch, at a cost comparable to the pixel work
// of a whole node; a kept block has its pages in place. Blocks are matched by their exact
// size and go back to the resources API they came from when the cache overflows (oldest
// first) and when it is destroyed. Thread-safe: renders run in parallel.
class BlockCache {
public:
    // Blocks below this size are handed back at once (the C library recycles those itself).
    static constexpr std::size_t kMinimumBlock = std::size_t(1) << 20;

    explicit BlockCache(std::size_t limit = std::size_t(1) << 30) : limit_(limit) {}
    ~BlockCache();
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;

    // A kept block of exactly `size` bytes from `resources`, or null.
    void *take(Fx::FxHostResourcesAPI *resources, std::size_t size);
    // Keeps the block for later; false (the caller frees it) when it is too small or larger
    // than the whole cache.
    bool keep(Fx::FxHostResourcesAPI *resources, void *block, std::size_t size);
    // Hands every kept block back to its resources API.
    void clear();

    std::size_t keptBytes() const;

private:
    struct Entry {
        Fx::FxHostResourcesAPI *resources;
        void *block;
        std::size_t size;
    };
    static void release(const Entry &e) noexcept;

    mutable std::mutex mutex_;
    std::deque<Entry> entries_; // oldest first
    std::size_t bytes_ = 0;
    std::size_t limit_;
};

} // namespace Vek::Host::FxPlug
