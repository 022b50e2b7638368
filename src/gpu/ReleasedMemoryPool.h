#pragma once

// Released device images and buffers of one driver context, kept for reuse under a byte
// limit. The pool never frees an object itself: it hands the object to the driver's own
// freeMemory while the object is still listed, so that the driver's release() check answers
// true and the driver frees it for real.

#include <cstdint>
#include <deque>

#include "gpu/Driver.h"

namespace Vek::GPGPU {

class ReleasedMemoryPool {
public:
    using FreeCallback = void (*)(Host *host, void *context, void *memory);

    void init(FreeCallback callback);
    // Called by freeMemory for an object it may keep: true when the object is already in
    // the pool (the caller then frees it for real); otherwise the object becomes the newest
    // entry and the answer is false.
    bool release(Host *host, void *context, DriverMemoryHead *memory);
    // The oldest entry equal in rect, format and kind, taken out of the pool; otherwise
    // none, after evicting the oldest entries as far as a new object of that size needs.
    DriverMemoryHead *takeMatching(const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format, int kind);
    // A new object made by the driver now counts; evicts at most one entry when over limit.
    void account(const DriverMemoryHead *memory);
    std::uint64_t limit() const { return limit_; }
    void setLimit(std::uint64_t limit);
    // An accounted object that the driver frees for real outside an eviction no longer
    // counts.
    void forget(const DriverMemoryHead *memory);
    // Frees entries, oldest first, until the freed bytes reach needed; without force it
    // stops as soon as the limit leaves room. Answers whether the freed bytes reached needed.
    bool makeRoom(std::uint64_t needed, bool force);
    void drain();
    // As drain, for a context being destroyed: a failing free drops the remaining entries
    // unfreed instead of throwing.
    void drainQuietly() noexcept;
    void discard();

    std::uint64_t bytes() const { return bytes_; }
    std::size_t size() const { return entries_.size(); }
    bool contains(const DriverMemoryHead *memory) const;

    static std::uint64_t sizeOf(const DriverMemoryHead &memory);
    static std::uint64_t sizeOf(const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format);

private:
    // Frees the oldest entry; answers its size.
    std::uint64_t evictOldest();

    std::deque<DriverMemoryHead *> entries_;
    FreeCallback free_ = nullptr;
    Host *host_ = nullptr;
    void *context_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t limit_ = 0;
};

} // namespace Vek::GPGPU
