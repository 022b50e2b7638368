#include "kernels/motion/DetectMotion.h"

#include "kernels/common/Dispatch.h"

namespace Vek::Kernels {

bool detectMotion(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float limit) {
    static constexpr decltype(&portable::detectMotionEntry) entries[kTierCount] = VEK_TIER_TABLE(detectMotionEntry);
    return dispatch(entries, format, out, in0, in1, band, progress, limit);
}

bool temporalMultAddDetectMotion(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                                 const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, float limit,
                                 float w) {
    static constexpr decltype(&portable::temporalMultAddDetectMotionEntry) entries[kTierCount] =
        VEK_TIER_TABLE(temporalMultAddDetectMotionEntry);
    return dispatch(entries, format, out, in0, in1, band, progress, limit, w);
}

} // namespace Vek::Kernels
