/*
 * Zeroes part of a plane row by row, counting in packed samples instead of the layer's wider
 * pixels.
 */
#include "filters/motion/MonoLayer.h"

#include <cstring>

namespace Vek::Host::Generic {

void MonoLayer::clear(const IP::Rect &rect) {
    const IP::Rect r = IP::Rect::intersect(rect, layer_.dataRect());
    if (!r.hasPixels())
        return;
    const IP::Rect d = layer_.dataRect();
    const std::int64_t bytes = bits_ / 8;
    // With 16-bit samples and a plane starting at x = 10, clearing from x = 14 begins 8 bytes into
    // the row.
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        std::memset(layer_.data() + layer_.rowBytes() * (y - d.y0) + (r.x0 - std::int64_t(d.x0)) * bytes, 0,
                    std::size_t(r.width() * bytes));
}

} // namespace Vek::Host::Generic
