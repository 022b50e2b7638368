#include "filters/motion/WarpFilter.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "graph/Exception.h"
#include "graph/PixelFormat.h"

namespace Vek::IP {

namespace {

template <FormatSuffix F> struct WarpSample;
#define VEK_WARP_SAMPLE(suffix, kind, red, white)                                                                      \
    template <> struct WarpSample<FormatSuffix::suffix> { using T = WarpKind##kind; };
using WarpKindF32 = float;
using WarpKindU16 = std::uint16_t;
using WarpKindS16 = std::int16_t;
using WarpKindU8 = std::uint8_t;
VEK_FOR_EACH_PIXEL_FORMAT(VEK_WARP_SAMPLE)
#undef VEK_WARP_SAMPLE

inline std::int64_t clampIndex(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// A sample position along one axis: x + u with a NaN offset taken as 0 and the position
// kept within two pixels of the image, where both taps are edge pixels anyway; so the
// floor always converts to an integer.
inline float samplePosition(std::int64_t x, float u, std::int64_t lo, std::int64_t hi) {
    if (std::isnan(u))
        u = 0.0f;
    const float p = float(x) + u;
    const float a = float(lo - 2), b = float(hi + 1);
    return p < a ? a : (p > b ? b : p);
}

// floor(p) for a p that samplePosition kept near the image (so well inside the 64-bit
// integers): the truncation, one less where it lies above p. The same value as std::floor,
// without a call into the maths library for every pixel of a baseline build.
inline float floorNear(float p) {
    const float t = float(static_cast<std::int64_t>(p));
    return t > p ? t - 1.0f : t;
}

// A pixel's four samples as float.
template <class T> inline __m128 loadSamples(const T *p) {
    if constexpr (std::is_same_v<T, float>) {
        return _mm_loadu_ps(p);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        std::int32_t bytes;
        std::memcpy(&bytes, p, 4);
        const __m128i zero = _mm_setzero_si128();
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero));
    } else {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        if constexpr (std::is_same_v<T, std::int16_t>)
            return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
        else
            return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
    }
}

// The bilinear blend of four pixels, all four channels at once: per channel
// ((p00 w00 + p10 w10) + p01 w01) + p11 w11, each product and sum rounded on its own as the
// scalar expression is (no fused multiply-add in this build), stored as float or truncated
// toward zero into the sample type, low bits kept.
template <class T>
inline void blendPixel(T *o, const T *p00, const T *p10, const T *p01, const T *p11, float w00, float w10, float w01,
                       float w11) {
    const __m128 r = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(loadSamples(p00), _mm_set1_ps(w00)),
                                                      _mm_mul_ps(loadSamples(p10), _mm_set1_ps(w10))),
                                           _mm_mul_ps(loadSamples(p01), _mm_set1_ps(w01))),
                                _mm_mul_ps(loadSamples(p11), _mm_set1_ps(w11)));
    if constexpr (std::is_same_v<T, float>) {
        _mm_storeu_ps(o, r);
    } else {
        // Interpolated samples stay within their taps' range, far inside 32 bits.
        alignas(16) std::int32_t q[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(q), _mm_cvttps_epi32(r));
        const T result[4] = {static_cast<T>(q[0]), static_cast<T>(q[1]), static_cast<T>(q[2]), static_cast<T>(q[3])};
        std::memcpy(o, result, sizeof(result));
    }
}

template <FormatSuffix F>
void warpRows(const ImageRef &out, const ImageRef &image, const ImageRef &field, const Rect &band,
              Image::Progress &progress) {
    using T = typename WarpSample<F>::T;
    constexpr std::int64_t pb = 4 * sizeof(T);
    const Rect ib = image.bounds;
    const bool haveImage = ib.hasPixels() && image.base;
    const bool haveField = field.bounds.hasPixels() && field.base;
    const std::int64_t X0 = ib.x0, X1 = std::int64_t(ib.x1) - 1, Y0 = ib.y0, Y1 = std::int64_t(ib.y1) - 1;
    const Rect fb = field.bounds;
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        T *o = reinterpret_cast<T *>(out.pixelAddress(band.x0, y, pb));
        for (std::int64_t x = band.x0; x < band.x1; ++x, o += 4) {
            if (!haveImage) {
                std::memset(o, 0, pb);
                continue;
            }
            float u = 0.0f, v = 0.0f;
            if (haveField) {
                const float *f = reinterpret_cast<const float *>(field.pixelAddress(
                    clampIndex(x, fb.x0, std::int64_t(fb.x1) - 1), clampIndex(y, fb.y0, std::int64_t(fb.y1) - 1), 16));
                u = f[0];
                v = f[1];
            }
            const float sx = samplePosition(x, u, X0, X1);
            const float sy = samplePosition(y, v, Y0, Y1);
            const float flx = floorNear(sx), fly = floorNear(sy);
            const std::int64_t ix = static_cast<std::int64_t>(flx), iy = static_cast<std::int64_t>(fly);
            const float fx = sx - flx, fy = sy - fly;
            const std::int64_t cx0 = clampIndex(ix, X0, X1), cx1 = clampIndex(ix + 1, X0, X1);
            const std::int64_t cy0 = clampIndex(iy, Y0, Y1), cy1 = clampIndex(iy + 1, Y0, Y1);
            const float w00 = (1.0f - fx) * (1.0f - fy);
            const float w10 = (1.0f - fy) * fx;
            const float w01 = (1.0f - fx) * fy;
            const float w11 = fy * fx;
            const T *p00 = reinterpret_cast<const T *>(image.pixelAddress(cx0, cy0, pb));
            const T *p10 = reinterpret_cast<const T *>(image.pixelAddress(cx1, cy0, pb));
            const T *p01 = reinterpret_cast<const T *>(image.pixelAddress(cx0, cy1, pb));
            const T *p11 = reinterpret_cast<const T *>(image.pixelAddress(cx1, cy1, pb));
            blendPixel(o, p00, p10, p01, p11, w00, w10, w01, w11);
        }
        if ((y - band.y0) % 32 == 0)
            progress.progress(y - band.y0, band.height());
    }
}

} // namespace

void warpBand(FormatSuffix format, const ImageRef &out, const ImageRef &image, const ImageRef &field, const Rect &band,
              Image::Progress &progress) {
    const Rect b = Rect::intersect(band, out.bounds);
    if (!b.hasPixels() || !out.base)
        return;
    switch (format) {
#define VEK_WARP_CASE(suffix, kind, red, white)                                                                        \
    case FormatSuffix::suffix:                                                                                         \
        warpRows<FormatSuffix::suffix>(out, image, field, b, progress);                                                \
        break;
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_WARP_CASE)
#undef VEK_WARP_CASE
    }
}

WarpFilter::WarpFilter(const FilterBase::Ptr &image, const FilterBase::Ptr &field) {
    addInput(image);
    addInput(field);
}

WarpFilter::~WarpFilter() = default;

int WarpFilter::fusionKind() {
    return FusionKind::None;
}

bool WarpFilter::imagesAlways() {
    return false;
}

const char *WarpFilter::name() {
    return "Warp";
}

Rect WarpFilter::bounds() {
    return inputBoundsIntersection();
}

std::string WarpFilter::boundsExpression() {
    return "intersect(bounds1, bounds2)";
}

Rect WarpFilter::inputRegion(const Rect &region, int input) {
    if (input == 0) {
        const Rect b = inputs.at(0)->bounds();
        if (b.isInfinite())
            throw Exception("Warp", "the image to warp has no finite bounds");
        return b;
    }
    return region;
}

PixelFormat WarpFilter::inputFormat(const PixelFormat &format, int input) {
    if (input != 1)
        return format;
    PixelFormat f = format;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

void WarpFilter::processBand(const Rect &band, std::uintptr_t context) {
    const FormatSuffix format = requireFormat(*outputLayer, "Warp");
    const Layer *image = inputLayers ? inputLayers[0] : nullptr;
    const Layer *field = inputLayers ? inputLayers[1] : nullptr;
    ImageRef img, fld;
    if (image && image->data() && image->dataRect().hasPixels()) {
        if (image->pixelBytes() != outputLayer->pixelBytes() || image->bitDepth() != outputLayer->bitDepth())
            throw Exception("Warp", "image and output differ in sample type");
        img = ImageRef::fromLayer(*image);
    }
    if (field && field->data() && field->dataRect().hasPixels()) {
        if (field->bitDepth() != 32 || field->pixelBytes() != 16)
            throw Exception("Warp", "the offset field must be four-channel float");
        fld = ImageRef::fromLayer(*field);
    }
    Vek::Image::HostProgress progress(host, context);
    warpBand(format, ImageRef::fromLayer(*outputLayer), img, fld, band, progress);
}

} // namespace Vek::IP
