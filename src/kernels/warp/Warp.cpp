// The warp's row loop. Sample positions, tap indexes and weights are worked out for four
// pixels at a time on the vector layer; then each pixel's four channels are blended as one F4.
// Every product and sum is rounded on its own in one fixed order, so each build gives the
// portable build's bits.

#include <cstdint>
#include <cstring>

#include "kernels/common/TierEntry.h"
#include "kernels/warp/Warp.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Positions, indexes and image offsets stay exact in float and in 32-bit lanes while every
// coordinate involved lies within 2^24 of the origin; farther out the row takes the
// per-pixel path in 64-bit arithmetic.
constexpr std::int64_t kExactLimit = std::int64_t(1) << 24;

template <SampleKind K>
inline constexpr std::int64_t kPixelBytes = K == SampleKind::F32 ? 16 : K == SampleKind::U8 ? 4 : 8;

inline std::int64_t clampIndex(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

#if defined(VEK_TIER_PORTABLE)
// float(int(a)) lane by lane, for lanes whose integer part fits 32 bits.
inline F4 truncateWhole(F4 a) {
    F4 r;
    for (int k = 0; k < 4; ++k)
        r.v[k] = float(static_cast<std::int32_t>(a.v[k]));
    return r;
}
// Lanes holding exact integers, as integers.
inline void storeWhole(std::int32_t out[4], F4 a) {
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<std::int32_t>(a.v[k]);
}
#else
inline F4 truncateWhole(F4 a) {
    return F4{_mm_cvtepi32_ps(_mm_cvttps_epi32(a.v))};
}
inline void storeWhole(std::int32_t out[4], F4 a) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_cvttps_epi32(a.v));
}
#endif

// One pixel's four samples as float, in their stored units.
template <SampleKind K> inline F4 loadPixel(const std::uint8_t *p) {
    if constexpr (K == SampleKind::F32) {
        return loadF4(p);
    } else {
#if defined(VEK_TIER_PORTABLE)
        F4 r;
        for (int c = 0; c < 4; ++c) {
            if constexpr (K == SampleKind::U8) {
                r.v[c] = float(p[c]);
            } else if constexpr (K == SampleKind::U16) {
                std::uint16_t s;
                std::memcpy(&s, p + 2 * c, 2);
                r.v[c] = float(s);
            } else {
                std::int16_t s;
                std::memcpy(&s, p + 2 * c, 2);
                r.v[c] = float(s);
            }
        }
        return r;
#else
        if constexpr (K == SampleKind::U8) {
            std::int32_t bytes;
            std::memcpy(&bytes, p, 4);
            const __m128i v = _mm_cvtsi32_si128(bytes);
#if defined(VEK_TIER_SSE2)
            const __m128i zero = _mm_setzero_si128();
            return F4{_mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero))};
#else
            return F4{_mm_cvtepi32_ps(_mm_cvtepu8_epi32(v))};
#endif
        } else {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
            return F4{_mm_cvtepi32_ps(widen16Lo<K == SampleKind::S16>(v))};
        }
#endif
    }
}

// A blended pixel stored: float as it is, integer samples truncated toward zero with their
// low bits kept (a blend stays within its taps' range, so nothing is cut off in practice).
template <SampleKind K> inline void storePixel(std::uint8_t *o, F4 r) {
    if constexpr (K == SampleKind::F32) {
        storeF4(o, r);
    } else {
#if defined(VEK_TIER_PORTABLE)
        for (int c = 0; c < 4; ++c) {
            const std::int32_t q = static_cast<std::int32_t>(r.v[c]);
            if constexpr (K == SampleKind::U8) {
                o[c] = static_cast<std::uint8_t>(q);
            } else {
                const std::uint16_t s = static_cast<std::uint16_t>(q);
                std::memcpy(o + 2 * c, &s, 2);
            }
        }
#else
        const __m128i q = _mm_cvttps_epi32(r.v);
        if constexpr (K == SampleKind::U8) {
            const __m128i w = _mm_packs_epi32(_mm_and_si128(q, _mm_set1_epi32(0xFF)), _mm_setzero_si128());
            const std::int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
            std::memcpy(o, &bytes, 4);
        } else {
            // The low 16 bits sign-extended, so the signed pack keeps them as they are.
            const __m128i w = _mm_srai_epi32(_mm_slli_epi32(q, 16), 16);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_packs_epi32(w, w));
        }
#endif
    }
}

// ((p00 w00 + p10 w10) + p01 w01) + p11 w11, channel by channel.
template <SampleKind K>
inline F4 blend(const std::uint8_t *p00, const std::uint8_t *p10, const std::uint8_t *p01, const std::uint8_t *p11,
                float w00, float w10, float w01, float w11) {
    return add(add(add(mul(loadPixel<K>(p00), splat(w00)), mul(loadPixel<K>(p10), splat(w10))),
                   mul(loadPixel<K>(p01), splat(w01))),
               mul(loadPixel<K>(p11), splat(w11)));
}

#if defined(VEK_TIER_AVX512) || defined(VEK_TIER_AVX2)
// The pixels of a group blended side by side, four to a 512-bit register (two to a 256-bit
// one on AVX2): every lane runs the chain of blend() on its own channel, so the bits are the
// same; only fewer instructions carry them.
template <SampleKind K> inline std::int64_t pixelBitsOf(const std::uint8_t *p) {
    if constexpr (K == SampleKind::U8) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return std::int64_t(v);
    } else {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
}
#endif

#if defined(VEK_TIER_AVX512)
// The masked forms with every lane on: see Simd.h on the plain forms' pass-through operand.
template <SampleKind K> inline __m512 loadFour(const std::uint8_t *const p[4]) {
    if constexpr (K == SampleKind::F32) {
        __m512 r = _mm512_zextps128_ps512(_mm_loadu_ps(reinterpret_cast<const float *>(p[0])));
        r = _mm512_insertf32x4(r, _mm_loadu_ps(reinterpret_cast<const float *>(p[1])), 1);
        r = _mm512_insertf32x4(r, _mm_loadu_ps(reinterpret_cast<const float *>(p[2])), 2);
        return _mm512_insertf32x4(r, _mm_loadu_ps(reinterpret_cast<const float *>(p[3])), 3);
    } else if constexpr (K == SampleKind::U8) {
        const __m128i v = _mm_setr_epi32(std::int32_t(pixelBitsOf<K>(p[0])), std::int32_t(pixelBitsOf<K>(p[1])),
                                         std::int32_t(pixelBitsOf<K>(p[2])), std::int32_t(pixelBitsOf<K>(p[3])));
        return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepu8_epi32(kAll16, v));
    } else {
        const __m256i v =
            _mm256_setr_epi64x(pixelBitsOf<K>(p[0]), pixelBitsOf<K>(p[1]), pixelBitsOf<K>(p[2]), pixelBitsOf<K>(p[3]));
        if constexpr (K == SampleKind::S16)
            return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepi16_epi32(kAll16, v));
        else
            return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepu16_epi32(kAll16, v));
    }
}

// Lane k of w for the four channels of pixel k.
inline __m512 spreadWeights(F4 w) {
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    return _mm512_maskz_permutexvar_ps(kAll16, spread, _mm512_zextps128_ps512(w.v));
}

template <SampleKind K>
inline void blendFour(std::uint8_t *o, const std::uint8_t *const taps[4][4], F4 w00, F4 w10, F4 w01, F4 w11) {
    const __m512 r = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(loadFour<K>(taps[0]), spreadWeights(w00)),
                                    _mm512_mul_ps(loadFour<K>(taps[1]), spreadWeights(w10))),
                      _mm512_mul_ps(loadFour<K>(taps[2]), spreadWeights(w01))),
        _mm512_mul_ps(loadFour<K>(taps[3]), spreadWeights(w11)));
    if constexpr (K == SampleKind::F32) {
        _mm512_storeu_ps(o, r);
    } else if constexpr (K == SampleKind::U8) {
        // The truncating narrowings keep each lane's low bits, as the one-pixel store does.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm512_maskz_cvtepi32_epi8(kAll16, _mm512_maskz_cvttps_epi32(kAll16, r)));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm512_maskz_cvtepi32_epi16(kAll16, _mm512_maskz_cvttps_epi32(kAll16, r)));
    }
}
#elif defined(VEK_TIER_AVX2)
template <SampleKind K> inline __m256 loadTwo(const std::uint8_t *a, const std::uint8_t *b) {
    if constexpr (K == SampleKind::F32) {
        return _mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const float *>(b)),
                               _mm_loadu_ps(reinterpret_cast<const float *>(a)));
    } else if constexpr (K == SampleKind::U8) {
        const __m128i v = _mm_cvtsi64_si128(pixelBitsOf<K>(a) | (pixelBitsOf<K>(b) << 32));
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    } else {
        const __m128i v = _mm_set_epi64x(pixelBitsOf<K>(b), pixelBitsOf<K>(a));
        if constexpr (K == SampleKind::S16)
            return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
        else
            return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
    }
}

// Lanes first and first + 1 of w, each for the four channels of its pixel.
inline __m256 spreadWeights(F4 w, int first) {
    const __m256i spread = _mm256_setr_epi32(first, first, first, first, first + 1, first + 1, first + 1, first + 1);
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(w.v), spread);
}

template <SampleKind K>
inline void blendFour(std::uint8_t *o, const std::uint8_t *const taps[4][4], F4 w00, F4 w10, F4 w01, F4 w11) {
    for (int h = 0; h < 2; ++h) {
        const int k = 2 * h;
        const __m256 r = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(loadTwo<K>(taps[0][k], taps[0][k + 1]), spreadWeights(w00, k)),
                                        _mm256_mul_ps(loadTwo<K>(taps[1][k], taps[1][k + 1]), spreadWeights(w10, k))),
                          _mm256_mul_ps(loadTwo<K>(taps[2][k], taps[2][k + 1]), spreadWeights(w01, k))),
            _mm256_mul_ps(loadTwo<K>(taps[3][k], taps[3][k + 1]), spreadWeights(w11, k)));
        std::uint8_t *d = o + k * kPixelBytes<K>;
        if constexpr (K == SampleKind::F32) {
            _mm256_storeu_ps(reinterpret_cast<float *>(d), r);
        } else {
            const __m256i q = _mm256_cvttps_epi32(r);
            if constexpr (K == SampleKind::U8) {
                const __m256i low = _mm256_and_si256(q, _mm256_set1_epi32(0xFF));
                const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(w, w));
            } else {
                const __m256i low = _mm256_srai_epi32(_mm256_slli_epi32(q, 16), 16);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_packs_epi32(_mm256_castsi256_si128(low),
                                                                                 _mm256_extracti128_si256(low, 1)));
            }
        }
    }
}

// Four 8-bit pixels whose left and right taps are neighbours in their rows: one 8-byte load
// fetches both taps of a row, as one 256-bit vector of floats (left pixel's channels, then
// the right one's) times the weights spread the same way. The two halves' products are
// added low plus high, so every channel runs blend()'s chain: ((p00 w00 + p10 w10) +
// p01 w01) + p11 w11.
inline __m256 pairAt(const std::uint8_t *p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

inline void blendFourNeighbours(std::uint8_t *o, const std::uint8_t *const top[4], const std::uint8_t *const bottom[4],
                                F4 w00, F4 w10, F4 w01, F4 w11) {
    const __m256 upper = _mm256_set_m128(w10.v, w00.v), lower = _mm256_set_m128(w11.v, w01.v);
    __m128 r[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i spread = _mm256_setr_epi32(k, k, k, k, k + 4, k + 4, k + 4, k + 4);
        const __m256 t = _mm256_mul_ps(pairAt(top[k]), _mm256_permutevar8x32_ps(upper, spread));
        const __m256 b = _mm256_mul_ps(pairAt(bottom[k]), _mm256_permutevar8x32_ps(lower, spread));
        r[k] = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)), _mm256_castps256_ps128(b)),
            _mm256_extractf128_ps(b, 1));
    }
    const __m256i q0 = _mm256_cvttps_epi32(_mm256_set_m128(r[1], r[0]));
    const __m256i q1 = _mm256_cvttps_epi32(_mm256_set_m128(r[3], r[2]));
    const __m256i mask = _mm256_set1_epi32(0xFF);
    const __m256i l0 = _mm256_and_si256(q0, mask), l1 = _mm256_and_si256(q1, mask);
    const __m128i w0 = _mm_packs_epi32(_mm256_castsi256_si128(l0), _mm256_extracti128_si256(l0, 1));
    const __m128i w1 = _mm_packs_epi32(_mm256_castsi256_si128(l1), _mm256_extracti128_si256(l1, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_packus_epi16(w0, w1));
}
#endif

#if defined(VEK_TIER_AVX512)
// The byte offsets of a group's taps from the image's first pixel (00, 10, 01, 11, each for
// pixels 0..3), for images whose every offset fits 31 bits.
inline void tapOffsets(F4 col0, F4 col1, F4 row0, F4 row1, std::int32_t pb, std::int32_t stride, __m128i off[4]) {
    const __m128i p = _mm_set1_epi32(pb), s = _mm_set1_epi32(stride);
    const __m128i c0 = _mm_mullo_epi32(_mm_cvttps_epi32(col0.v), p), c1 = _mm_mullo_epi32(_mm_cvttps_epi32(col1.v), p);
    const __m128i r0 = _mm_mullo_epi32(_mm_cvttps_epi32(row0.v), s), r1 = _mm_mullo_epi32(_mm_cvttps_epi32(row1.v), s);
    off[0] = _mm_add_epi32(r0, c0);
    off[1] = _mm_add_epi32(r0, c1);
    off[2] = _mm_add_epi32(r1, c0);
    off[3] = _mm_add_epi32(r1, c1);
}

// Four 8-bit pixels blended from their sixteen taps, fetched by one gather.
inline void blendFourGathered(std::uint8_t *o, const std::uint8_t *image, const __m128i off[4], F4 w00, F4 w10,
                              F4 w01, F4 w11) {
    __m512i idx = _mm512_zextsi128_si512(off[0]);
    idx = _mm512_inserti32x4(idx, off[1], 1);
    idx = _mm512_inserti32x4(idx, off[2], 2);
    idx = _mm512_inserti32x4(idx, off[3], 3);
    const __m512i px = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAll16, idx, image, 1);
    const auto tap = [&](int t) {
        const __m128i q = t == 0   ? _mm512_maskz_extracti32x4_epi32(kAll4, px, 0)
                          : t == 1 ? _mm512_maskz_extracti32x4_epi32(kAll4, px, 1)
                          : t == 2 ? _mm512_maskz_extracti32x4_epi32(kAll4, px, 2)
                                   : _mm512_maskz_extracti32x4_epi32(kAll4, px, 3);
        return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepu8_epi32(kAll16, q));
    };
    const __m512 r = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(tap(0), spreadWeights(w00)),
                                                               _mm512_mul_ps(tap(1), spreadWeights(w10))),
                                                 _mm512_mul_ps(tap(2), spreadWeights(w01))),
                                   _mm512_mul_ps(tap(3), spreadWeights(w11)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm512_maskz_cvtepi32_epi8(kAll16, _mm512_maskz_cvttps_epi32(kAll16, r)));
}
#endif

// What every row of one call reads: the image (its pixel (X0, Y0), the row distance, its
// last column and row X1, Y1) and the field (its pixel (FX0, FY0) and its last column and row;
// no field: zero offsets).
struct WarpGeometry {
    const std::uint8_t *image;
    std::int64_t stride;
    std::int64_t X0, X1, Y0, Y1;
    const std::uint8_t *field;
    std::int64_t fieldStride;
    std::int64_t FX0, FX1, FY0, FY1;
    bool byteOffsets; // every byte offset of the image from its first pixel fits 31 bits
};

// The first two floats of the field pixel at column x of fieldRow, x clamped into the field.
inline void offsetAt(const WarpGeometry &g, const std::uint8_t *fieldRow, std::int64_t x, float &u, float &v) {
    const std::uint8_t *f = fieldRow + (clampIndex(x, g.FX0, g.FX1) - g.FX0) * 16;
    std::memcpy(&u, f, 4);
    std::memcpy(&v, f + 4, 4);
}

// A position along one axis, x + u, with a NaN offset taken as 0, kept within two pixels of
// the image [lo, hi], where both taps are edge pixels anyway.
inline float samplePosition(std::int64_t x, float u, std::int64_t lo, std::int64_t hi) {
    if (u != u)
        u = 0.0f;
    const float p = float(x) + u;
    const float a = float(lo - 2), b = float(hi + 1);
    return p < a ? a : (p > b ? b : p);
}

// floor(p) for a p kept near the image: the truncation, one less where it lies above p.
inline float floorNear(float p) {
    const float t = float(static_cast<std::int64_t>(p));
    return t > p ? t - 1.0f : t;
}

// Columns [x0, x1) of row y one pixel at a time in 64-bit arithmetic, for images far from the
// origin.
template <SampleKind K>
void warpRowWide(const WarpGeometry &g, const std::uint8_t *fieldRow, std::int64_t y, std::int64_t x0,
                 std::int64_t x1, std::uint8_t *o) {
    constexpr std::int64_t pb = kPixelBytes<K>;
    for (std::int64_t x = x0; x < x1; ++x, o += pb) {
        float u = 0.0f, v = 0.0f;
        if (fieldRow)
            offsetAt(g, fieldRow, x, u, v);
        const float sx = samplePosition(x, u, g.X0, g.X1);
        const float sy = samplePosition(y, v, g.Y0, g.Y1);
        const float flx = floorNear(sx), fly = floorNear(sy);
        const std::int64_t ix = static_cast<std::int64_t>(flx), iy = static_cast<std::int64_t>(fly);
        const float fx = sx - flx, fy = sy - fly;
        const std::int64_t c0 = (clampIndex(ix, g.X0, g.X1) - g.X0) * pb;
        const std::int64_t c1 = (clampIndex(ix + 1, g.X0, g.X1) - g.X0) * pb;
        const std::uint8_t *r0 = g.image + (clampIndex(iy, g.Y0, g.Y1) - g.Y0) * g.stride;
        const std::uint8_t *r1 = g.image + (clampIndex(iy + 1, g.Y0, g.Y1) - g.Y0) * g.stride;
        const float w00 = (1.0f - fx) * (1.0f - fy);
        const float w10 = (1.0f - fy) * fx;
        const float w01 = (1.0f - fx) * fy;
        const float w11 = fy * fx;
        storePixel<K>(o, blend<K>(r0 + c0, r0 + c1, r1 + c0, r1 + c1, w00, w10, w01, w11));
    }
}

// Columns [x0, x1) of row y, four at a time; the same values as warpRowWide while every
// coordinate is within kExactLimit.
template <SampleKind K>
void warpRowNear(const WarpGeometry &g, const std::uint8_t *fieldRow, std::int64_t y, std::int64_t x0,
                 std::int64_t x1, std::uint8_t *o) {
    constexpr std::int64_t pb = kPixelBytes<K>;
    const F4 zero = splat(0.0f), one = splat(1.0f), four = splat(4.0f);
    const F4 lowX = splat(float(g.X0 - 2)), highX = splat(float(g.X1 + 1));
    const F4 firstX = splat(float(g.X0)), lastX = splat(float(g.X1));
    const F4 firstY = splat(float(g.Y0)), lastY = splat(float(g.Y1));
    const F4 lowY = splat(float(g.Y0 - 2)), highY = splat(float(g.Y1 + 1));
    const F4 ys = splat(float(y));
    alignas(16) const float lanes[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    F4 xs = add(splat(float(x0)), loadF4(lanes));
    alignas(16) float w00[4], w10[4], w01[4], w11[4];
    alignas(16) std::int32_t c0[4], c1[4], r0[4], r1[4];
    for (std::int64_t x = x0; x < x1; x += 4, xs = add(xs, four)) {
        F4 u = zero, v = zero;
        if (fieldRow) {
            if (x >= g.FX0 && x + 3 <= g.FX1) {
                const std::uint8_t *f = fieldRow + (x - g.FX0) * 16;
                F4 a = loadF4(f), b = loadF4(f + 16), c = loadF4(f + 32), d = loadF4(f + 48);
                transpose4(a, b, c, d);
                u = a;
                v = b;
            } else {
                alignas(16) float uu[4], vv[4];
                for (int k = 0; k < 4; ++k)
                    offsetAt(g, fieldRow, x + k, uu[k], vv[k]);
                u = loadF4(uu);
                v = loadF4(vv);
            }
            u = select(isNan(u), zero, u);
            v = select(isNan(v), zero, v);
        }
        // No NaN is left, so max then min clamps exactly as the comparisons would.
        const F4 sx = min(max(add(xs, u), lowX), highX);
        const F4 sy = min(max(add(ys, v), lowY), highY);
        const F4 tx = truncateWhole(sx), ty = truncateWhole(sy);
        const F4 flx = select(cmpGt(tx, sx), sub(tx, one), tx);
        const F4 fly = select(cmpGt(ty, sy), sub(ty, one), ty);
        const F4 fx = sub(sx, flx), fy = sub(sy, fly);
        const F4 gx = sub(one, fx), gy = sub(one, fy);
        const F4 v00 = mul(gx, gy), v10 = mul(gy, fx), v01 = mul(gx, fy), v11 = mul(fy, fx);
        // Tap indexes relative to the image's first column and row, clamped into it.
        const F4 col0 = sub(min(max(flx, firstX), lastX), firstX);
        const F4 col1 = sub(min(max(add(flx, one), firstX), lastX), firstX);
        const F4 row0 = sub(min(max(fly, firstY), lastY), firstY);
        const F4 row1 = sub(min(max(add(fly, one), firstY), lastY), firstY);
        const int n = x1 - x < 4 ? int(x1 - x) : 4;
#if defined(VEK_TIER_AVX512)
        // 8-bit taps through one gather per group; the AVX2 build keeps to plain loads, as
        // gathers are slow on some of the processors it serves.
        if constexpr (K == SampleKind::U8) {
            if (n == 4 && g.byteOffsets) {
                __m128i off[4];
                tapOffsets(col0, col1, row0, row1, std::int32_t(pb), std::int32_t(g.stride), off);
                blendFourGathered(o + (x - x0) * pb, g.image, off, v00, v10, v01, v11);
                continue;
            }
        }
#endif
#if defined(VEK_TIER_AVX2)
        // Both taps of every pixel inside the image's columns: the right tap is the left
        // one's neighbour, and the row's pixel after the left tap exists.
        if constexpr (K == SampleKind::U8) {
            if (n == 4 && _mm_movemask_ps(_mm_and_ps(cmpGe(flx, firstX).v, cmpLt(flx, lastX).v)) == 0xF) {
                storeWhole(c0, col0);
                storeWhole(r0, row0);
                storeWhole(r1, row1);
                const std::uint8_t *top[4], *bottom[4];
                for (int k = 0; k < 4; ++k) {
                    const std::int64_t left = std::int64_t(c0[k]) * pb;
                    top[k] = g.image + std::int64_t(r0[k]) * g.stride + left;
                    bottom[k] = g.image + std::int64_t(r1[k]) * g.stride + left;
                }
                blendFourNeighbours(o + (x - x0) * pb, top, bottom, v00, v10, v01, v11);
                continue;
            }
        }
#endif
        storeWhole(c0, col0);
        storeWhole(c1, col1);
        storeWhole(r0, row0);
        storeWhole(r1, row1);
#if defined(VEK_TIER_AVX512) || defined(VEK_TIER_AVX2)
        if (n == 4) {
            const std::uint8_t *taps[4][4];
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t *top = g.image + std::int64_t(r0[k]) * g.stride;
                const std::uint8_t *bottom = g.image + std::int64_t(r1[k]) * g.stride;
                const std::int64_t left = std::int64_t(c0[k]) * pb, right = std::int64_t(c1[k]) * pb;
                taps[0][k] = top + left;
                taps[1][k] = top + right;
                taps[2][k] = bottom + left;
                taps[3][k] = bottom + right;
            }
            blendFour<K>(o + (x - x0) * pb, taps, v00, v10, v01, v11);
            continue;
        }
#endif
        storeF4(w00, v00);
        storeF4(w10, v10);
        storeF4(w01, v01);
        storeF4(w11, v11);
        for (int k = 0; k < n; ++k) {
            const std::uint8_t *top = g.image + std::int64_t(r0[k]) * g.stride;
            const std::uint8_t *bottom = g.image + std::int64_t(r1[k]) * g.stride;
            const std::int64_t left = std::int64_t(c0[k]) * pb, right = std::int64_t(c1[k]) * pb;
            storePixel<K>(o + (x - x0 + k) * pb,
                          blend<K>(top + left, top + right, bottom + left, bottom + right, w00[k], w10[k], w01[k],
                                   w11[k]));
        }
    }
}

template <SampleKind K>
bool warpKernel(const IP::ImageRef &out, const IP::ImageRef &image, const IP::ImageRef &field, const IP::Rect &band,
                Image::Progress &progress) {
    constexpr std::int64_t pb = kPixelBytes<K>;
    const std::int64_t bx0 = band.x0, bx1 = band.x1, by0 = band.y0, by1 = band.y1;
    if (!out.base || bx0 >= bx1 || by0 >= by1)
        return true;
    const IP::Rect ib = image.bounds, fb = field.bounds;
    const bool haveImage = image.base && ib.x0 < ib.x1 && ib.y0 < ib.y1;
    const bool haveField = field.base && fb.x0 < fb.x1 && fb.y0 < fb.y1;
    WarpGeometry g{};
    if (haveImage)
        g = WarpGeometry{image.base, image.rowStride, ib.x0, std::int64_t(ib.x1) - 1, ib.y0, std::int64_t(ib.y1) - 1,
                         nullptr,    0,               0,     0,                       0,     0};
    if (haveField) {
        g.field = field.base;
        g.fieldStride = field.rowStride;
        g.FX0 = fb.x0;
        g.FX1 = std::int64_t(fb.x1) - 1;
        g.FY0 = fb.y0;
        g.FY1 = std::int64_t(fb.y1) - 1;
    }
    {
        const std::int64_t rowBytes = g.stride < 0 ? -g.stride : g.stride;
        const std::int64_t limit = (std::int64_t(1) << 31) - 1;
        g.byteOffsets = haveImage && rowBytes <= limit && (g.Y1 - g.Y0) <= limit / (rowBytes + 1) &&
                        (g.Y1 - g.Y0) * rowBytes + (g.X1 - g.X0 + 1) * pb <= limit;
    }
    auto near = [](std::int64_t v) { return v >= -kExactLimit && v <= kExactLimit; };
    const bool exact = near(g.X0 - 2) && near(g.X1 + 1) && near(g.Y0 - 2) && near(g.Y1 + 1) && near(bx0) &&
                       near(bx1 + 3) && near(by0) && near(by1);
    for (std::int64_t y = by0; y < by1; ++y) {
        std::uint8_t *o = out.base + (y - out.bounds.y0) * out.rowStride + (bx0 - out.bounds.x0) * pb;
        if (!haveImage) {
            std::memset(o, 0, std::size_t((bx1 - bx0) * pb));
        } else {
            const std::uint8_t *fieldRow =
                haveField ? g.field + (clampIndex(y, g.FY0, g.FY1) - g.FY0) * g.fieldStride : nullptr;
            if (exact)
                warpRowNear<K>(g, fieldRow, y, bx0, bx1, o);
            else
                warpRowWide<K>(g, fieldRow, y, bx0, bx1, o);
        }
        if ((y - by0) % 32 == 0)
            progress.progress(y - by0, by1 - by0);
    }
    return true;
}

} // namespace

bool warpEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &image, const IP::ImageRef &field,
               const IP::Rect &band, Image::Progress &progress) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        return warpKernel<kFormatTraits[int(F)].kind>(out, image, field, band, progress);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
