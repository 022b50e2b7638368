#pragma once

// The motion kernels' scalar model (DetectMotion and TemporalMultAddDetectMotion). The kernels
// work in 32 x 32 tiles from the band's first row and column and keep, per tile column, a
// ring of running sums of the rows' horizontal 5-sums; a mask value is the difference of two
// running sums, so its float result depends on where the tile starts. The model reproduces
// those sums in that order.

#include <cstdint>

#include "core/FormatList.h"
#include "core/Rect.h"
#include "kernels/harness/KernelFamily.h"
#include "kernels/harness/Reference.h"

namespace Vek::Test {

// a * b + c, rounded once where the tier fuses, else after the product and after the sum.
float motionFusedStep(float a, float b, float c, bool fused);

// The similarity of two pixels: the product over channels of 1 - min(|(a - b) * k|, 1)
// (a NaN difference counts as 1), folded with fused steps from red to alpha.
float motionSimilarity(float k, const Rgba &a, const Rgba &b, bool fused);

// What the TemporalUnmult node stores: sum colour times 1 / sum alpha (1 where that alpha is
// not positive), the frame's alpha, in the frame's format.
Rgba motionUnmultiplied(IP::FormatSuffix format, const Rgba &frame, const Rgba &sum);

struct MotionModel {
    IP::FormatSuffix format; // the layer format: input 0's, and DetectMotion's input 1 and output
    bool multAdd;            // TemporalMultAddDetectMotion: input 1 and the output are float sums
    float limit;
    float w; // the frame's weight (multiply-add form only)
    IP::Rect band;
};

// The mask values of column x from the first row of its tile through row y (y - tileRow + 1
// values, tileRow the first row of the band's tile holding y), from inputs 0 and 1 of `in`.
void motionMaskColumn(const MotionModel &m, const InputView &in, std::int64_t x, std::int64_t y, bool fused,
                      float *values);

// The output pixel (x, y) for mask value v, in the output's format (decoded).
Rgba motionOutput(const MotionModel &m, const InputView &in, std::int64_t x, std::int64_t y, float v, bool fused);

} // namespace Vek::Test
