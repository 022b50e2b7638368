// Each tier's named pixel converters as a table generated from their list, built inside the tier
// so that the tier's namespace is at hand as VEK_TIER_NS.

#include "kernels/harness/TierApis.h"

namespace Vek::Kernels::VEK_TIER_NS {

const Test::TierPixelApi &tierPixelApiTable() {
    namespace T = Kernels::VEK_TIER_NS;
    static const Test::TierPixelApi table = VEK_ROUTINE_TABLE(Test::TierPixelApi, VEK_PIXEL_ROUTINES);
    return table;
}

} // namespace Vek::Kernels::VEK_TIER_NS
