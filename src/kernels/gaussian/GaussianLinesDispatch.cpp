#include "kernels/common/Dispatch.h"
#include "kernels/gaussian/GaussianLines.h"

namespace Vek::Kernels {

bool gaussianLines4(const GaussianLinesArgs &args) {
    static constexpr decltype(&portable::gaussianLines4Entry) entries[kTierCount] = VEK_TIER_TABLE(gaussianLines4Entry);
    return dispatch(entries, args);
}

} // namespace Vek::Kernels
