/*
 * Hands out one tier's converter table through an array of accessors indexed by tier, after
 * checking that this machine runs it.
 */
#include "kernels/harness/TierApis.h"

#include "kernels/harness/TierScope.h"

namespace Vek::Test {

namespace {
using namespace Kernels;
const TierPixelApi &(*const kPixelApis[kTierCount])() = VEK_TIER_TABLE(tierPixelApiTable);
} // namespace

const TierPixelApi &tierPixelApi(Tier tier) {
    requireTier(tier);
    return kPixelApis[int(tier)]();
}

} // namespace Vek::Test
