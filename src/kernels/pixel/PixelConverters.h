#pragma once

// The named pixel converters and quantizers of every tier (tests call them one tier at a time).

#include <cstdint>

#include "core/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

#define VEK_PIXEL_FORMAT_DECLS(suffix, kind, red, white)                                                               \
    PlanarPixels4 loadPixels4_##suffix(const RowSpan &span);                                                           \
    void storePixels4_##suffix(const RowSpan &span, const PlanarPixels4 &pixels);                                      \
    void storePixels4Unchecked_##suffix(std::uint8_t *pixel, const PlanarPixels4 &pixels);
#define VEK_PIXEL_TIER_DECLS(tier)                                                                                     \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_PIXEL_FORMAT_DECLS)                                                                  \
    QuantizedBytes16 quantizePixels4_U8(const float (&values)[16]);                                                    \
    QuantizedWords8 quantizePixels2_U16W32768(const float (&values)[8]);                                               \
    QuantizedWords8 quantizePixels2_U16W65535(const float (&values)[8]);                                               \
    QuantizedWords8 quantizePixels2_S16W16384(const float (&values)[8]);                                               \
    }
VEK_FOR_EACH_TIER(VEK_PIXEL_TIER_DECLS)
#undef VEK_PIXEL_TIER_DECLS
#undef VEK_PIXEL_FORMAT_DECLS

} // namespace Vek::Kernels
