#include "kernels/highpass/HighPass.h"

#include "kernels/common/Dispatch.h"

namespace Vek::Kernels {

bool addHighPass(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                 const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::addHighPassEntry) entries[kTierCount] = VEK_TIER_TABLE(addHighPassEntry);
    return dispatch(entries, format, out, in0, in1, in2, band, progress);
}

bool addHighPassN(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::addHighPassNEntry) entries[kTierCount] = VEK_TIER_TABLE(addHighPassNEntry);
    return dispatch(entries, format, out, in0, in1, in2, band, progress);
}

bool addHighPassThreshold(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                          const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                          Image::Progress &progress, float x) {
    static constexpr decltype(&portable::addHighPassThresholdEntry) entries[kTierCount] =
        VEK_TIER_TABLE(addHighPassThresholdEntry);
    return dispatch(entries, format, out, in0, in1, in2, band, progress, x);
}

bool addHighPassThresholdN(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                           const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                           Image::Progress &progress, float x) {
    static constexpr decltype(&portable::addHighPassThresholdNEntry) entries[kTierCount] =
        VEK_TIER_TABLE(addHighPassThresholdNEntry);
    return dispatch(entries, format, out, in0, in1, in2, band, progress, x);
}

} // namespace Vek::Kernels
