#pragma once

#include "core/CpuFeatures.h"
#include "kernels/pixel/PixelConverters.h"

// The named pixel converters of each tier as tables indexed by format, so that tests can call
// one tier's converter directly.
namespace Vek::Test {

struct TierPixelApi {
    Kernels::PlanarPixels4 (*load[IP::kFormatCount])(const Kernels::RowSpan &);
    void (*store[IP::kFormatCount])(const Kernels::RowSpan &, const Kernels::PlanarPixels4 &);
    void (*storeUnchecked[IP::kFormatCount])(std::uint8_t *, const Kernels::PlanarPixels4 &);
    Kernels::QuantizedBytes16 (*quantizeU8)(const float (&)[16]);
    Kernels::QuantizedWords8 (*quantizeU16W32768)(const float (&)[8]);
    Kernels::QuantizedWords8 (*quantizeU16W65535)(const float (&)[8]);
    Kernels::QuantizedWords8 (*quantizeS16W16384)(const float (&)[8]);
};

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
