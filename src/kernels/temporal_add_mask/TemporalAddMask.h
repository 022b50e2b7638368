#pragma once

// The motion-masked adds of one band; m is the alpha of the mask in2 (layer format `format`),
// in1 and out are float images in the format's channel order.
//   temporalAddMask: in0 is float; out = fma(in0, w, m * in1) on all four channels.
//   temporalMultAddMask: in0 is a frame in the layer format, premultiplied by its alpha and w
//     onto m * in1; the alpha is in1.a * m + a0 * w, not fused.

#include "kernels/common/Exports.h"

#define VEK_TEMPORAL_ADD_MASK_KERNELS(X)                                                                               \
    X(temporalAddMask, TemporalAddMask, PIXELS4, 3, (FLOAT, w))                                                        \
    X(temporalMultAddMask, TemporalMultAddMask, PIXELS4, 3, (FLOAT, w))
VEK_DECLARE_KERNELS(VEK_TEMPORAL_ADD_MASK_KERNELS)

namespace Vek::Kernels {

// The one the temporal-add node calls: temporalMultAddMask where `multiply`, else
// temporalAddMask.
bool temporalAddMask(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                     const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,
                     Image::Progress &progress, float w, bool multiply);

} // namespace Vek::Kernels
