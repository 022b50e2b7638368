#pragma once

// The high-pass recombination kernels the AddHighPass node calls, one band at a time: out =
// in0 + (detail - in1), alpha from in0. out, in0 and in1 are in the layer format, in2 is four
// floats per pixel in the same channel order. The N forms first divide in2's colour by its
// own alpha; the Threshold forms weight the detail by exp(-|d|^2 / (2 x^2)), x the call's
// threshold; their row and group routines take the constant k = -0.5 / max(x * x, 0.001)
// derived from it instead. Each tries the tier builds from AVX-512 down.

#include "kernels/common/Exports.h"

#define VEK_HIGH_PASS_KERNELS(X)                                                                                       \
    X(addHighPass, AddHighPass, SPANROWS, 3, (NONE, _))                                                                \
    X(addHighPassN, AddHighPassN, SPANROWS, 3, (NONE, _))                                                              \
    X(addHighPassThreshold, AddHighPassThreshold, SPANROWS, 3, (FLOAT, x))                                             \
    X(addHighPassThresholdN, AddHighPassThresholdN, SPANROWS, 3, (FLOAT, x))
VEK_DECLARE_KERNELS(VEK_HIGH_PASS_KERNELS)
