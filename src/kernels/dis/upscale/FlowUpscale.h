#pragma once

#include <cstdint>

#include "kernels/common/Exports.h"

namespace Vek::Kernels {

// Where one output index (a column or a row) samples the coarse flow: its two taps, already
// clamped into the plane, and the weight of the second.
struct FlowUpscaleTap {
    std::int64_t a, b;
    float frac;
};

// The optical flow's last step: the two coarse planes of the flow (x and y displacement, in
// coarse pixels) scaled up into rows of four-channel float pixels (x, y, 0, 0).
struct FlowUpscaleJob {
    const float *flowX, *flowY;    // sample (0, 0) of each plane
    std::int64_t strideX, strideY; // floats from one plane row to the next, signed
    const FlowUpscaleTap *columns; // one per output column
    std::int64_t width;            // output columns
    float factor;                  // the scale, which also multiplies every displacement
};

// Output rows i = 0 .. count - 1: row i samples the planes at rows[i] and is written at
// out + i * outStride (bytes). Each displacement is, with the column's taps a, b and weight
// t and the row's taps and weight u,
//     top = (P[ra][b] - P[ra][a]) * t + P[ra][a],  bottom likewise on row rb,
//     ((bottom - top) * u + top) * factor,
// every operation rounded on its own, so every build gives the same bits. Always answers true.
#define VEK_FLOW_UPSCALE_ENTRIES(X)                                                                                    \
    X(flowUpscaleRows,                                                                                                 \
      (const FlowUpscaleJob &job, const FlowUpscaleTap *rows, std::int64_t count, std::uint8_t *out,                   \
       std::int64_t outStride),                                                                                        \
      (job, rows, count, out, outStride))

} // namespace Vek::Kernels

VEK_DECLARE_ENTRIES(VEK_FLOW_UPSCALE_ENTRIES)
