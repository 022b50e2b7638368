#pragma once

// TemporalAdd1 and TemporalAdd2: the dispatchers the filters call, and each tier's entries
// and named per-format routines.
//   temporalAdd1: out = in0 premultiplied by its alpha and by w, four floats in in0's
//                 channel order.
//   temporalAdd2: out = in1 + w * in0 premultiplied; in1 and out are float images in in0's
//                 channel order.

#include "kernels/common/Exports.h"

#define VEK_TEMPORAL_ADD_KERNELS(X)                                                                                    \
    X(temporalAdd1, TemporalAdd1, GROUP4, 1, (FLOAT, w))                                                               \
    X(temporalAdd2, TemporalAdd2, GROUP4, 2, (FLOAT, w))
VEK_DECLARE_KERNELS(VEK_TEMPORAL_ADD_KERNELS)
