#pragma once

// Temporal subtract and unmultiply, the last steps of the temporal average.
//   temporalSubtract: the difference between the float average in1 and the current frame in0
//     (layer format `format`): colour = in1.c - in0.c * (in0.a * in1.a), one rounding after
//     the product t = in0.a * in1.a; alpha = in1.a. out is float in the format's channel order.
//   temporalUnmult: the premultiplied float image in1 back to straight colour, with in0's
//     alpha; out and in0 are in the layer format `format`.

#include "kernels/common/Exports.h"

#define VEK_TEMPORAL_SUBTRACT_KERNELS(X)                                                                               \
    X(temporalSubtract, TemporalSubtract, PIXELS4, 2, (NONE, _))                                                       \
    X(temporalUnmult, TemporalUnmult, PIXELS4, 2, (NONE, _))
VEK_DECLARE_KERNELS(VEK_TEMPORAL_SUBTRACT_KERNELS)
