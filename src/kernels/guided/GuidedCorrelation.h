#pragma once

// GuidedCorrelation2 and GuidedCorrelation: per-channel products of two images, or of the
// differences of two pairs, alpha included, as four-channel float in the inputs' channel
// order. All inputs are read in the one layer format the call names.
//   guidedCorrelation2: out.c = in0.c * in1.c
//   guidedCorrelation:  out.c = (in0.c - in1.c) * (in2.c - in3.c)

#include "kernels/common/Exports.h"

#define VEK_GUIDED_CORRELATION_KERNELS(X)                                                                              \
    X(guidedCorrelation2, GuidedCorrelation2, BAND, 2, (NONE, _))                                                      \
    X(guidedCorrelation, GuidedCorrelation, BAND, 4, (NONE, _))
VEK_DECLARE_KERNELS(VEK_GUIDED_CORRELATION_KERNELS)
