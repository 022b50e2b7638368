// The named pixel converters and quantizers of one tier: thin wrappers over the templates
// of kernels/common/Pixels.h that every kernel family inlines.

#include "kernels/pixel/PixelConverters.h"

#include "kernels/common/Pixels.h"

namespace Vek::Kernels::VEK_TIER_NS {

#define VEK_PIXEL_CONVERTERS(suffix, kind, red, white)                                                                 \
    PlanarPixels4 loadPixels4_##suffix(const RowSpan &span) {                                                          \
        return fromPlanar(loadSpan<FormatSuffix::suffix>(span));                                                       \
    }                                                                                                                  \
    void storePixels4_##suffix(const RowSpan &span, const PlanarPixels4 &pixels) {                                     \
        storeSpan<FormatSuffix::suffix>(span, toPlanar(pixels));                                                       \
    }                                                                                                                  \
    void storePixels4Unchecked_##suffix(std::uint8_t *pixel, const PlanarPixels4 &pixels) {                            \
        storeGroup<FormatSuffix::suffix>(pixel, toPlanar(pixels));                                                     \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_PIXEL_CONVERTERS)
#undef VEK_PIXEL_CONVERTERS

QuantizedBytes16 quantizePixels4_U8(const float (&values)[16]) {
    const F4 px[4] = {loadF4(values), loadF4(values + 4), loadF4(values + 8), loadF4(values + 12)};
    QuantizedBytes16 r;
    quantizeU8(px, 255.0f, r.v);
    return r;
}

namespace {
QuantizedWords8 quantizeWords(const float (&values)[8], float white) {
    const F4 px[2] = {loadF4(values), loadF4(values + 4)};
    QuantizedWords8 r;
    quantizeU16(px, white, r.v);
    return r;
}
} // namespace

QuantizedWords8 quantizePixels2_U16W32768(const float (&values)[8]) {
    return quantizeWords(values, 32768.0f);
}
QuantizedWords8 quantizePixels2_U16W65535(const float (&values)[8]) {
    return quantizeWords(values, 65535.0f);
}
QuantizedWords8 quantizePixels2_S16W16384(const float (&values)[8]) {
    return quantizeWords(values, 16384.0f);
}

} // namespace Vek::Kernels::VEK_TIER_NS
