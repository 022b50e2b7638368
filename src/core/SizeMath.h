#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

namespace Vek::IP {

// Size arithmetic for image buffers. An impossible size is std::bad_alloc, never a
// wrapped small number that would give a buffer too small for its image.
inline std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::bad_alloc();
    return r;
}

inline std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        throw std::bad_alloc();
    return r;
}

inline std::int32_t checkedInt32(std::int64_t v) {
    if (v < INT_MIN || v > INT_MAX)
        throw std::bad_alloc();
    return static_cast<std::int32_t>(v);
}

inline std::size_t checkedSize(std::int64_t v) {
    if (v < 0)
        throw std::bad_alloc();
    return static_cast<std::size_t>(v);
}

// Memory figures for planning: unsigned byte counts where "unlimited" is the all-ones value
// and sums and products saturate there instead of wrapping to something small.
inline constexpr std::uint64_t kUnlimitedBytes = ~std::uint64_t(0);

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > kUnlimitedBytes - b ? kUnlimitedBytes : a + b;
}

inline std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kUnlimitedBytes : r;
}

} // namespace Vek::IP
