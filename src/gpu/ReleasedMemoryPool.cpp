/*
 * Keeps released driver objects in a queue, oldest at the front, for reuse, and frees them through
 * the driver's callback when space is needed. The byte count covers accounted objects whether in
 * use or pooled: release and a successful takeMatching leave it alone, while account raises it and
 * forget and evictions lower it. init must set the callback before anything is evicted, and the
 * limit stays 0 until setLimit.
 */
#include "gpu/ReleasedMemoryPool.h"

#include <algorithm>
#include <cmath>

namespace Vek::GPGPU {

namespace {
bool sameFormat(const Vek::IP::PixelFormat &a, const Vek::IP::PixelFormat &b) {
    // Scales compare as floats, so a NaN scale never matches.
    return a.channels == b.channels && a.scale == b.scale && a.type == b.type && a.order == b.order &&
           a.flags == b.flags && a.max == b.max;
}

std::uint64_t clampedSide(std::int32_t a, std::int32_t b) {
    // Widening before the subtraction keeps a span across the whole 32-bit range from overflowing;
    // an inverted or empty side gives 0.
    return b > a ? std::uint64_t(std::int64_t(b) - a) : 0;
}
} // namespace

std::uint64_t ReleasedMemoryPool::sizeOf(const DriverMemoryHead &memory) {
    // A negative stride marks bottom-up rows, so its magnitude is used. Row padding is counted
    // here but not in the overload below, which knows only the rectangle and format.
    const std::int64_t stride = memory.rowBytes;
    return std::uint64_t(stride < 0 ? -stride : stride) * clampedSide(memory.rect.y0, memory.rect.y1);
}

std::uint64_t ReleasedMemoryPool::sizeOf(const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format) {
    const std::uint64_t channels = format.channels > 0 ? std::uint64_t(format.channels) : 0;
    return channels * clampedSide(rect.x0, rect.x1) * clampedSide(rect.y0, rect.y1) *
           std::uint64_t(Vek::IP::PixelFormat::sampleBytes(format.type));
}

void ReleasedMemoryPool::init(FreeCallback callback) {
    entries_.clear();
    free_ = callback;
    host_ = nullptr;
    context_ = nullptr;
    bytes_ = 0;
    limit_ = 0;
}

bool ReleasedMemoryPool::contains(const DriverMemoryHead *memory) const {
    return std::find(entries_.begin(), entries_.end(), memory) != entries_.end();
}

bool ReleasedMemoryPool::release(Host *host, void *context, DriverMemoryHead *memory) {
    if (contains(memory))
        return true;
    // Evictions pass on the host and context of the latest release.
    host_ = host;
    context_ = context;
    entries_.push_back(memory);
    return false;
}

std::uint64_t ReleasedMemoryPool::evictOldest() {
    DriverMemoryHead *oldest = entries_.front();
    const std::uint64_t size = sizeOf(*oldest);
    // The size is capped at the current count because an unsigned subtraction below zero would
    // wrap to a huge value.
    bytes_ -= std::min(bytes_, size);
    // The object stays listed during the call: the driver's freeMemory asks release()
    // first and must hear that the pool is letting it go.
    try {
        free_(host_, context_, oldest);
    } catch (...) {
        entries_.erase(std::find(entries_.begin(), entries_.end(), oldest));
        throw;
    }
    // The callback may have changed the queue, so the entry is looked up again and may already be
    // gone.
    const auto it = std::find(entries_.begin(), entries_.end(), oldest);
    if (it != entries_.end())
        entries_.erase(it);
    return size;
}

DriverMemoryHead *ReleasedMemoryPool::takeMatching(const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                                                   int kind) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        DriverMemoryHead *m = *it;
        if (m->rect == rect && sameFormat(m->format, format) && m->kind == kind) {
            entries_.erase(it);
            return m;
        }
    }
    const std::uint64_t need = sizeOf(rect, format);
    std::uint64_t freed = 0;
    // With limit 100, count 90 and need 20, evicting 15 bytes leaves 75 + 20 = 95 and the loop
    // stops. It also stops once the freed bytes cover the need, even if the count is still over
    // the limit.
    while (!entries_.empty() && bytes_ + need > limit_) {
        freed += evictOldest();
        if (freed >= need)
            break;
    }
    return nullptr;
}

void ReleasedMemoryPool::account(const DriverMemoryHead *memory) {
    bytes_ += sizeOf(*memory);
    if (!entries_.empty() && bytes_ > limit_)
        evictOldest();
}

void ReleasedMemoryPool::forget(const DriverMemoryHead *memory) {
    // Reads the object's rectangle and stride, so it must run before the record is deleted.
    const std::uint64_t size = sizeOf(*memory);
    bytes_ -= std::min(bytes_, size);
}

void ReleasedMemoryPool::setLimit(std::uint64_t limit) {
    limit_ = limit;
    if (!entries_.empty() && bytes_ > limit_)
        evictOldest();
}

bool ReleasedMemoryPool::makeRoom(std::uint64_t needed, bool force) {
    std::uint64_t freed = 0;
    while (!entries_.empty()) {
        if (!force && limit_ >= bytes_ + needed)
            break;
        // The freed total is tested after each eviction, so a forced call with needed 0 still
        // frees one entry if there is one.
        freed += evictOldest();
        if (freed >= needed)
            break;
    }
    return freed >= needed;
}

void ReleasedMemoryPool::drain() {
    while (!entries_.empty())
        evictOldest();
    bytes_ = 0;
}

void ReleasedMemoryPool::drainQuietly() noexcept {
    try {
        while (!entries_.empty())
            evictOldest();
    } catch (...) {
        // evictOldest has already unlisted the entry whose free threw; this drops the rest.
        entries_.clear();
    }
    bytes_ = 0;
}

void ReleasedMemoryPool::discard() {
    // The callback is not called, and the byte count keeps its value, unlike in drain.
    entries_.clear();
}

} // namespace Vek::GPGPU
