#pragma once

// Small helpers for tests that look at raw pixel bytes: fill a layer with a pattern that
// differs per pixel and per byte, read a pixel's bytes back, fill a layer with a value.

#include <cstdint>
#include <cstring>
#include <vector>

#include "graph/Layer.h"

namespace Vek::Test {

inline std::uint8_t patternByte(std::int64_t x, std::int64_t y, int k) {
    return std::uint8_t((x * 31 + y * 17 + k * 7 + ((x ^ y) >> 3)) & 0xff);
}

inline void fillPattern(Vek::IP::Layer &layer) {
    const auto &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            std::uint8_t *p = layer.pixelAddress(x, y);
            for (int k = 0; k < layer.pixelBytes(); ++k)
                p[k] = patternByte(x, y, k);
        }
}

inline std::vector<std::uint8_t> pixelBytes(const Vek::IP::Layer &layer, std::int64_t x, std::int64_t y) {
    const std::uint8_t *p = layer.pixelAddress(x, y);
    return std::vector<std::uint8_t>(p, p + layer.pixelBytes());
}

inline void fillBytes(Vek::IP::Layer &layer, std::uint8_t value) {
    const auto &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        std::memset(layer.pixelAddress(r.x0, y), value, std::size_t(r.width() * layer.pixelBytes()));
}

// Float pixels (32-bit layers): channel c of pixel (x, y).
inline float &floatAt(Vek::IP::Layer &layer, std::int64_t x, std::int64_t y, int c) {
    return reinterpret_cast<float *>(layer.pixelAddress(x, y))[c];
}

} // namespace Vek::Test
