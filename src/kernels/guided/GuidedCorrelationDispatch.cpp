#include "kernels/common/Dispatch.h"
#include "kernels/guided/GuidedCorrelation.h"

namespace Vek::Kernels {

const decltype(&portable::guidedCorrelation2Entry) kGuidedCorrelation2Entries[kTierCount] =
    VEK_TIER_TABLE(guidedCorrelation2Entry);
const decltype(&portable::guidedCorrelationEntry) kGuidedCorrelationEntries[kTierCount] =
    VEK_TIER_TABLE(guidedCorrelationEntry);

bool guidedCorrelation2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                        const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress) {
    return dispatch(kGuidedCorrelation2Entries, format, out, in0, in1, band, progress);
}

bool guidedCorrelation(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                       const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::ImageRef &in3, const IP::Rect &band,
                       Image::Progress &progress) {
    return dispatch(kGuidedCorrelationEntries, format, out, in0, in1, in2, in3, band, progress);
}

} // namespace Vek::Kernels
