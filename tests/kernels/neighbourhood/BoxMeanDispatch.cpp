/*
 * Chooses among the per-tier builds of the box-mean kernels at run time. Each function passes
 * dispatch a table with one pointer per tier along with the caller's arguments, and returns its
 * answer unchanged.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/neighbourhood/BoxMean.h"

namespace Vek::Kernels {

bool boxMean5(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
              Image::Progress &progress) {
    // The table takes its type from the portable entry, so every tier's entry must have that
    // signature.
    static constexpr decltype(&portable::boxMean5Entry) entries[kTierCount] = VEK_TIER_TABLE(boxMean5Entry);
    return dispatch(entries, format, out, in, band, progress);
}

bool boxMeanDifference5(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                        const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::boxMeanDifference5Entry) entries[kTierCount] =
        VEK_TIER_TABLE(boxMeanDifference5Entry);
    return dispatch(entries, format, out, in0, in1, band, progress);
}

} // namespace Vek::Kernels
