/*
 * Defines the dispatchers of both masked adds, and the single function that chooses between them.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"

VEK_DEFINE_DISPATCHERS(VEK_TEMPORAL_ADD_MASK_KERNELS)

namespace Vek::Kernels {

bool temporalAddMask(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                     const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,
                     Image::Progress &progress, float w, bool multiply) {
    // Both take the same arguments, but in0 must be a layer-format frame when multiplying and
    // float otherwise.
    return multiply ? temporalMultAddMask(format, out, in0, in1, mask, band, progress, w)
                    : temporalAddMask(format, out, in0, in1, mask, band, progress, w);
}

} // namespace Vek::Kernels
