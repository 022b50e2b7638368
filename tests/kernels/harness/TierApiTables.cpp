// Each tier's named pixel converters as tables, built inside the tier so that the tier's namespace
// is at hand as VEK_TIER_NS.

#include "kernels/harness/TierApis.h"

namespace Vek::Kernels::VEK_TIER_NS {

#define VEK_LOAD(suffix, kind, red, white) &Kernels::VEK_TIER_NS::loadPixels4_##suffix,
#define VEK_STORE(suffix, kind, red, white) &Kernels::VEK_TIER_NS::storePixels4_##suffix,
#define VEK_STORE_UNCHECKED(suffix, kind, red, white) &Kernels::VEK_TIER_NS::storePixels4Unchecked_##suffix,
#define VEK_PIXEL_TABLE                                                                                                \
    Test::TierPixelApi {                                                                                               \
        {VEK_FOR_EACH_PIXEL_FORMAT(VEK_LOAD)}, {VEK_FOR_EACH_PIXEL_FORMAT(VEK_STORE)},                                 \
            {VEK_FOR_EACH_PIXEL_FORMAT(VEK_STORE_UNCHECKED)}, &Kernels::VEK_TIER_NS::quantizePixels4_U8,               \
            &Kernels::VEK_TIER_NS::quantizePixels2_U16W32768, &Kernels::VEK_TIER_NS::quantizePixels2_U16W65535,        \
            &Kernels::VEK_TIER_NS::quantizePixels2_S16W16384                                                           \
    }

const Test::TierPixelApi &tierPixelApiTable() {
    static const Test::TierPixelApi table = VEK_PIXEL_TABLE;
    return table;
}

} // namespace Vek::Kernels::VEK_TIER_NS
