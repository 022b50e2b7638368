#pragma once

// Frames for the motion tests: a smooth, aperiodic texture (so that a shifted patch is
// found by its own structure, unlike a linear ramp whose mean-normalised cost cannot tell
// a shift), written into 8-bit or float layers through a coordinate mapping.

#include <cmath>
#include <cstdint>
#include <functional>

#include "graph/Layer.h"

namespace Vek::Test {

// Grey level 0..1 of the texture at a real position.
inline double texture(double x, double y) {
    return 0.5 + 0.16 * std::sin(0.31 * x + 0.17 * y) + 0.12 * std::sin(-0.11 * x + 0.27 * y + 1.3) +
           0.09 * std::cos(0.07 * x * 1.3 - 0.05 * y + 0.4) + 0.08 * std::sin(0.045 * (x + 2.0 * y)) +
           0.05 * std::cos(0.53 * x - 0.41 * y);
}

// Fills a four-channel layer (8-bit or float) with the texture at map(x, y); the three
// colours differ slightly, alpha is opaque.
inline void paint(Vek::IP::Layer &layer, const std::function<void(double &, double &)> &map) {
    const auto &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            double sx = double(x), sy = double(y);
            map(sx, sy);
            const double t = texture(sx, sy);
            const double c[4] = {t, 0.9 * t + 0.05, 0.8 * t + 0.1, 1.0};
            std::uint8_t *p = layer.pixelAddress(x, y);
            for (int k = 0; k < 4; ++k) {
                if (layer.bitDepth() == 32)
                    reinterpret_cast<float *>(p)[k] = float(c[k]);
                else
                    p[k] = std::uint8_t(std::lround(std::fmin(std::fmax(c[k], 0.0), 1.0) * 255.0));
            }
        }
}

} // namespace Vek::Test
