#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

namespace Vek::IP {

// A pixel rectangle, end-exclusive. The canonical empty rectangle is {INT_MAX, INT_MAX,
// INT_MIN, INT_MIN} and the infinite one {INT_MIN, INT_MIN, INT_MAX, INT_MAX}; both are
// chosen so that plain min/max union and intersection treat them as identities, and all
// size arithmetic is 64-bit so neither ever overflows.
struct Rect {
    std::int32_t x0 = INT_MAX;
    std::int32_t y0 = INT_MAX;
    std::int32_t x1 = INT_MIN;
    std::int32_t y1 = INT_MIN;

    static constexpr Rect empty() { return Rect{INT_MAX, INT_MAX, INT_MIN, INT_MIN}; }
    static constexpr Rect infinite() { return Rect{INT_MIN, INT_MIN, INT_MAX, INT_MAX}; }

    constexpr bool isEmpty() const { return *this == empty(); }
    constexpr bool isInfinite() const { return *this == infinite(); }
    constexpr bool hasPixels() const { return x0 < x1 && y0 < y1; }
    constexpr std::int64_t width() const { return std::int64_t(x1) - x0; }
    constexpr std::int64_t height() const { return std::int64_t(y1) - y0; }
    // Pixel count, 0 for a rectangle without pixels.
    constexpr std::int64_t area() const { return hasPixels() ? width() * height() : 0; }

    // Field-wise max of the starts and min of the ends. Not normalised: rectangles that do
    // not overlap give x0 >= x1 or y0 >= y1.
    static constexpr Rect intersect(const Rect &a, const Rect &b) {
        return Rect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    }
    // Field-wise min of the starts and max of the ends; the empty rectangle is neutral.
    static constexpr Rect unite(const Rect &a, const Rect &b) {
        return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
    }
    // True when every pixel of inner lies in this rectangle; a rectangle without pixels is
    // contained everywhere.
    constexpr bool contains(const Rect &inner) const {
        return !inner.hasPixels() || (x0 <= inner.x0 && y0 <= inner.y0 && x1 >= inner.x1 && y1 >= inner.y1);
    }

    friend constexpr bool operator==(const Rect &, const Rect &) = default;
};

} // namespace Vek::IP
