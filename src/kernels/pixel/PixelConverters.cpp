// The named pixel converters and quantizers of one tier: thin wrappers over the templates
// of kernels/common/Pixels.h that every kernel family inlines.

#include "kernels/pixel/PixelConverters.h"

#include "kernels/common/Pixels.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

QuantizedBytes16 quantizeBytes(const float (&values)[16]) {
    const F4 px[4] = {loadF4(values), loadF4(values + 4), loadF4(values + 8), loadF4(values + 12)};
    QuantizedBytes16 r;
    quantizeU8(px, 255.0f, r.v);
    return r;
}

QuantizedWords8 quantizeWords(const float (&values)[8], float white) {
    const F4 px[2] = {loadF4(values), loadF4(values + 4)};
    QuantizedWords8 r;
    quantizeU16(px, white, r.v);
    return r;
}

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_ROUTINES(VEK_PIXEL_ROUTINES)
