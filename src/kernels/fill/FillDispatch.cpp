#include "kernels/common/Dispatch.h"
#include "kernels/fill/Fill.h"

namespace Vek::Kernels {

bool fillRamp(IP::FormatSuffix format, const IP::ImageRef &out, const IP::Rect &band, Image::Progress &progress,
              const FillParams &params) {
    static constexpr decltype(&portable::fillRampEntry) entries[kTierCount] = VEK_TIER_TABLE(fillRampEntry);
    return dispatch(entries, format, out, band, progress, params);
}

} // namespace Vek::Kernels
