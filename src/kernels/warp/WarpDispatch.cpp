#include "kernels/common/Dispatch.h"
#include "kernels/warp/Warp.h"

namespace Vek::Kernels {

bool warp(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &image, const IP::ImageRef &field,
          const IP::Rect &band, Image::Progress &progress) {
    static constexpr decltype(&portable::warpEntry) entries[kTierCount] = VEK_TIER_TABLE(warpEntry);
    return dispatch(entries, format, out, image, field, band, progress);
}

} // namespace Vek::Kernels
