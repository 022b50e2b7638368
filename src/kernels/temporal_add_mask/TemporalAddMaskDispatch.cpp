#include "kernels/temporal_add_mask/TemporalAddMask.h"

#include "kernels/common/Dispatch.h"

namespace Vek::Kernels {

bool temporalAddMask(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                     const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,
                     Image::Progress &progress, float w, bool multiply) {
    static constexpr decltype(&portable::temporalAddMaskEntry) entries[kTierCount] = VEK_TIER_TABLE(temporalAddMaskEntry);
    return dispatch(entries, format, out, in0, in1, mask, band, progress, w, multiply);
}

} // namespace Vek::Kernels
