#pragma once

#include "kernels/common/Exports.h"

namespace Vek::Kernels {

// What a solid or ramp fill writes. Solid: color[0] everywhere. Ramp: t = (x - point1.x) *
// direction.x + (y - point1.y) * direction.y at integer pixel coordinates, then the four
// stops at 0, amount1, amount2 and 1 (the first test that holds wins: t <= 0, t >= 1,
// t < amount1, t < amount2, else), each segment (b - a) * u + a. Alpha is 1.
struct FillParams {
    bool solid = true;
    float amount1 = 0.0f, amount2 = 0.0f;
    float color[4][3] = {};
    float point1[2] = {};
    float direction[2] = {};
};

// Fills the band (clipped to the output's data rectangle) in the output's format. Vector
// builds store integer samples rounded to nearest with saturation; the portable build
// truncates toward zero (after clamping into [0, white]). Float samples are stored as
// computed. Reports progress after band rows 0, 32, 64, ... Always answers true.
#define VEK_FILL_ENTRIES(X)                                                                                            \
    X(fillRamp,                                                                                                        \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::Rect &band, Image::Progress &progress,              \
       const FillParams &params),                                                                                      \
      (format, out, band, progress, params))

} // namespace Vek::Kernels

VEK_DECLARE_ENTRIES(VEK_FILL_ENTRIES)
