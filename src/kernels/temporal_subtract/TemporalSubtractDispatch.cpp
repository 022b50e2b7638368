#include "kernels/temporal_subtract/TemporalSubtract.h"

#include "kernels/common/Dispatch.h"

namespace Vek::Kernels {

bool temporalSubtract(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                      const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::temporalSubtractEntry) entries[kTierCount] = VEK_TIER_TABLE(temporalSubtractEntry);
    return dispatch(entries, format, out, in0, in1, band, progress);
}

bool temporalUnmult(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                    const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::temporalUnmultEntry) entries[kTierCount] = VEK_TIER_TABLE(temporalUnmultEntry);
    return dispatch(entries, format, out, in0, in1, band, progress);
}

} // namespace Vek::Kernels
