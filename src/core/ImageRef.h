#pragma once

#include <cstdint>

#include "core/Rect.h"

namespace Vek::IP {

// What a CPU pixel kernel receives for one image: the rectangle the memory holds, the
// address of its pixel (bounds.x0, bounds.y0) and the signed distance between rows.
// Never owns the memory.
struct ImageRef {
    Rect bounds = Rect::empty();
    std::uint8_t *base = nullptr;
    std::int64_t rowStride = 0;

    // Address of (x, y) for pixels of pixelBytes bytes, in 64-bit arithmetic.
    std::uint8_t *pixelAddress(std::int64_t x, std::int64_t y, std::int64_t pixelBytes) const {
        return base + (y - bounds.y0) * rowStride + (x - bounds.x0) * pixelBytes;
    }
};

} // namespace Vek::IP
