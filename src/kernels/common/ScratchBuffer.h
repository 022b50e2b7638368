#pragma once

// Scratch memory for tier code: a buffer that frees itself when the kernel returns or an
// exception (a cancel from the progress sink) leaves it. Tier code cannot use std::vector:
// an unoptimised build emits its member functions out of line as symbols outside the tier
// namespace, which the linker could merge with another tier's copies. This template lives
// in the tier namespace, so every instantiation does too.

#include <cstddef>
#include <cstdlib>

#if !defined(VEK_TIER_NS)
#error "kernel tier sources are compiled through vek_add_tiered_library"
#endif

namespace Vek::Kernels {
// Throws std::bad_alloc (defined once, outside the tiers).
[[noreturn]] void throwOutOfMemory();
} // namespace Vek::Kernels

namespace Vek::Kernels::VEK_TIER_NS {

// `count` elements of a trivial type T, uninitialised, 64-byte aligned.
template <class T> class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t count) {
        const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
        if (count > (std::size_t(-1) - 63) / sizeof(T))
            throwOutOfMemory();
        data_ = static_cast<T *>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
        if (!data_)
            throwOutOfMemory();
    }
    ~ScratchBuffer() { std::free(data_); }
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;

    T *data() const { return data_; }
    T &operator[](std::size_t i) const { return data_[i]; }

private:
    T *data_ = nullptr;
};

} // namespace Vek::Kernels::VEK_TIER_NS
