#include "kernels/harness/TierApis.h"

#include "kernels/harness/TierScope.h"

namespace Vek::Test {

namespace {
using namespace Kernels;
const TierPixelApi &(*const kPixelApis[kTierCount])() = VEK_TIER_TABLE(tierPixelApiTable);
const TierTemporalAddApi &(*const kTemporalAddApis[kTierCount])() = VEK_TIER_TABLE(tierTemporalAddApiTable);
} // namespace

const TierPixelApi &tierPixelApi(Tier tier) {
    requireTier(tier);
    return kPixelApis[int(tier)]();
}
const TierTemporalAddApi &tierTemporalAddApi(Tier tier) {
    requireTier(tier);
    return kTemporalAddApis[int(tier)]();
}

} // namespace Vek::Test
