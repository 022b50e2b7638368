/*
 * Hands dispatch a compile-time table of per-tier walkCopyEntry pointers. The portable entry fixes
 * the pointer type, so other tiers must match it.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/walk/WalkCopy.h"

namespace Vek::Kernels {

bool walkCopy(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
              Image::Progress &progress) {
    static constexpr decltype(&portable::walkCopyEntry) entries[kTierCount] = VEK_TIER_TABLE(walkCopyEntry);
    return dispatch(entries, format, out, in, band, progress);
}

} // namespace Vek::Kernels
