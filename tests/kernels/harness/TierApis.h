#pragma once

#include "core/CpuFeatures.h"
#include "kernels/harness/NamedRoutines.h"
#include "kernels/pixel/PixelConverters.h"

// The named pixel converters of each tier as tables generated from their list, so that tests can
// call one tier's converter directly: loadPixels4, storePixels4 and storePixels4Unchecked indexed
// by format, and the quantizers by name.
namespace Vek::Test {

VEK_ROUTINE_TABLE_TYPE(TierPixelApi, VEK_PIXEL_ROUTINES)

// Indexed by Tier; a tier this machine does not run throws TierUnavailable.
const TierPixelApi &tierPixelApi(Tier tier);

} // namespace Vek::Test

// Each tier's tables (tests/kernels/harness/TierApiTables.cpp, built per tier).
namespace Vek::Kernels {
#define VEK_TIER_API_TABLE_DECLS(tier)                                                                                 \
    namespace tier {                                                                                                   \
    const Test::TierPixelApi &tierPixelApiTable();                                                                     \
    }
VEK_FOR_EACH_TIER(VEK_TIER_API_TABLE_DECLS)
#undef VEK_TIER_API_TABLE_DECLS
} // namespace Vek::Kernels
