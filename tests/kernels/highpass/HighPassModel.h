#pragma once

#include "kernels/harness/Reference.h"

// Scalar models of the high-pass kernels' per-pixel rules. `in` holds in0, in1 and the detail
// in2, decoded (zero where an image has no pixel); `fused` says whether the tier rounds a
// multiply-add once.
namespace Vek::Test::HighPassModel {

float weightConstant(float x);
float exponential(float x);
float unpremultiply(float alpha);
Rgba plain(const Rgba *in);
Rgba unpremultiplied(const Rgba *in, bool fused);
Rgba weighted(const Rgba &in0, const float d[3], float k, bool fused);
Rgba threshold(const Rgba *in, float x, bool fused);
Rgba thresholdUnpremultiplied(const Rgba *in, float x, bool fused);

} // namespace Vek::Test::HighPassModel
