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
//
// The bound covers the blocks out with images and the kept ones together: at most the
// larger of the limit and twice the most bytes that were out at once. A render needs more
// blocks than it has out at its peak (a size idle while others peak stays idle), so a
// bound of the peak alone would drop blocks every frame once a frame's images pass the
// limit, and the next frame would map them afresh; twice the peak still holds any render's
// working set while it never lets the cache grow past what the renders really use.
class BlockCache {
public:
    // Blocks below this size are handed back at once (the C library recycles those itself).
    static constexpr std::size_t kMinimumBlock = std::size_t(1) << 20;

    explicit BlockCache(std::size_t limit = std::size_t(1) << 30) : limit_(limit) {}
    ~BlockCache();
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;

    // A kept block of exactly `size` bytes from `resources`, or null. A block handed out
    // counts as out with an image until it is kept again.
    void *take(Fx::FxHostResourcesAPI *resources, std::size_t size);
    // Notes a fresh block of `size` bytes that went out with an image; kept blocks may go
    // back to make room for it.
    void lent(std::size_t size);
    // Keeps the block for later; false (the caller frees it) when it is too small or larger
    // than the whole cache.
    bool keep(Fx::FxHostResourcesAPI *resources, void *block, std::size_t size);
    // Hands every kept block back to its resources API.
    void clear();

    std::size_t keptBytes() const;
    // The bound on the bytes out and kept together.
    std::size_t bound() const;

private:
    struct Entry {
        Fx::FxHostResourcesAPI *resources;
        void *block;
        std::size_t size;
    };
    static void release(const Entry &e) noexcept;
    std::size_t boundLocked() const;
    // Hands back the oldest kept blocks until the bytes out and kept fit the bound.
    void shrinkLocked();

    mutable std::mutex mutex_;
    std::deque<Entry> entries_; // oldest first
    std::size_t bytes_ = 0;     // kept
    std::size_t out_ = 0;       // out with images
    std::size_t peakOut_ = 0;   // the most that was out at once
    std::size_t limit_;
};

} // namespace Vek::Host::FxPlug
