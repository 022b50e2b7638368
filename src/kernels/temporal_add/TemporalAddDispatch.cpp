#include "kernels/common/Dispatch.h"
#include "kernels/temporal_add/TemporalAdd.h"

namespace Vek::Kernels {

const decltype(&portable::temporalAdd1Entry) kTemporalAdd1Entries[kTierCount] = VEK_TIER_TABLE(temporalAdd1Entry);
const decltype(&portable::temporalAdd2Entry) kTemporalAdd2Entries[kTierCount] = VEK_TIER_TABLE(temporalAdd2Entry);

bool temporalAdd1(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                  Image::Progress &progress, float w) {
    return dispatch(kTemporalAdd1Entries, format, out, in0, band, progress, w);
}

bool temporalAdd2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float w) {
    return dispatch(kTemporalAdd2Entries, format, out, in0, in1, band, progress, w);
}

} // namespace Vek::Kernels
