#include "kernels/harness/TierApis.h"

namespace Vek::Test {

#define VEK_LOAD(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::loadPixels4_##suffix,
#define VEK_STORE(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::storePixels4_##suffix,
#define VEK_STORE_UNCHECKED(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::storePixels4Unchecked_##suffix,
#define VEK_PIXEL_TABLE                                                                                                \
    TierPixelApi {                                                                                                     \
        {VEK_FOR_EACH_PIXEL_FORMAT(VEK_LOAD)}, {VEK_FOR_EACH_PIXEL_FORMAT(VEK_STORE)},                                 \
            {VEK_FOR_EACH_PIXEL_FORMAT(VEK_STORE_UNCHECKED)}, &Kernels::VEK_TEST_TIER::quantizePixels4_U8,             \
            &Kernels::VEK_TEST_TIER::quantizePixels2_U16W32768, &Kernels::VEK_TEST_TIER::quantizePixels2_U16W65535,    \
            &Kernels::VEK_TEST_TIER::quantizePixels2_S16W16384                                                         \
    }

#define VEK_ROW1(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::temporalAdd1Row_##suffix,
#define VEK_GROUP1(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::temporalAdd1Group4_##suffix,
#define VEK_ROW2(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::temporalAdd2Row_##suffix,
#define VEK_GROUP2(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::temporalAdd2Group4_##suffix,
#define VEK_GROUP2_CHECKED(suffix, kind, red, white) &Kernels::VEK_TEST_TIER::temporalAdd2Group4Checked_##suffix,
#define VEK_TEMPORAL_ADD_TABLE                                                                                         \
    TierTemporalAddApi {                                                                                               \
        {VEK_FOR_EACH_PIXEL_FORMAT(VEK_ROW1)}, {VEK_FOR_EACH_PIXEL_FORMAT(VEK_GROUP1)},                                \
            {VEK_FOR_EACH_PIXEL_FORMAT(VEK_ROW2)}, {VEK_FOR_EACH_PIXEL_FORMAT(VEK_GROUP2)}, {                          \
            VEK_FOR_EACH_PIXEL_FORMAT(VEK_GROUP2_CHECKED)                                                              \
        }                                                                                                              \
    }

namespace {
const TierPixelApi kPixelApis[kTierCount] = {
#define VEK_TEST_TIER avx512
    VEK_PIXEL_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER avx2
    VEK_PIXEL_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER sse41
    VEK_PIXEL_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER sse2
    VEK_PIXEL_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER portable
    VEK_PIXEL_TABLE,
#undef VEK_TEST_TIER
};

const TierTemporalAddApi kTemporalAddApis[kTierCount] = {
#define VEK_TEST_TIER avx512
    VEK_TEMPORAL_ADD_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER avx2
    VEK_TEMPORAL_ADD_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER sse41
    VEK_TEMPORAL_ADD_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER sse2
    VEK_TEMPORAL_ADD_TABLE,
#undef VEK_TEST_TIER
#define VEK_TEST_TIER portable
    VEK_TEMPORAL_ADD_TABLE,
#undef VEK_TEST_TIER
};
} // namespace

const TierPixelApi &tierPixelApi(Tier tier) {
    return kPixelApis[int(tier)];
}
const TierTemporalAddApi &tierTemporalAddApi(Tier tier) {
    return kTemporalAddApis[int(tier)];
}

} // namespace Vek::Test
