#pragma once

// The thin per-tier vector layer every kernel family computes with: four float lanes and
// the handful of integer conversions the pixel formats need. Compiled once per tier (see
// cmake/KernelTiers.cmake); everything here lives in the tier's namespace.
//
// Rounding contract: every tier rounds each operation exactly like the portable build,
// except fmadd, which is one fused rounding in the portable, AVX2 and AVX-512 builds and a
// rounded multiply followed by a rounded add in the SSE2 and SSE4.1 builds (kFusedMultiplyAdd).

#include <cstdint>
#include <cstring>

#include "kernels/common/FormatTraits.h"

#if !defined(VEK_TIER_PORTABLE)
#include <immintrin.h>
#endif

#if !defined(VEK_TIER_NS)
#error "kernel tier sources are compiled through vek_add_tiered_library"
#endif

namespace Vek::Kernels::VEK_TIER_NS {

#if defined(VEK_TIER_PORTABLE) || defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
inline constexpr bool kFusedMultiplyAdd = true;
#else
inline constexpr bool kFusedMultiplyAdd = false;
#endif

#if defined(VEK_TIER_PORTABLE)

struct F4 {
    float v[4];
};

inline F4 loadF4(const void *p) {
    F4 r;
    std::memcpy(r.v, p, 16);
    return r;
}
inline void storeF4(void *p, F4 a) {
    std::memcpy(p, a.v, 16);
}
inline F4 splat(float x) {
    return F4{{x, x, x, x}};
}
inline F4 add(F4 a, F4 b) {
    return F4{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline F4 mul(F4 a, F4 b) {
    return F4{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
// a * b + c with one rounding (the C library's fmaf).
inline F4 fmadd(F4 a, F4 b, F4 c) {
    return F4{{__builtin_fmaf(a.v[0], b.v[0], c.v[0]), __builtin_fmaf(a.v[1], b.v[1], c.v[1]),
               __builtin_fmaf(a.v[2], b.v[2], c.v[2]), __builtin_fmaf(a.v[3], b.v[3], c.v[3])}};
}

inline void transpose4(F4 &a, F4 &b, F4 &c, F4 &d) {
    const F4 r0 = a, r1 = b, r2 = c, r3 = d;
    a = F4{{r0.v[0], r1.v[0], r2.v[0], r3.v[0]}};
    b = F4{{r0.v[1], r1.v[1], r2.v[1], r3.v[1]}};
    c = F4{{r0.v[2], r1.v[2], r2.v[2], r3.v[2]}};
    d = F4{{r0.v[3], r1.v[3], r2.v[3], r3.v[3]}};
}

// Samples of four 8-bit pixels (16 bytes) as float, unscaled; px[k] is pixel k in memory order.
inline void loadU8Samples(const std::uint8_t *p, F4 px[4]) {
    std::uint8_t b[16];
    std::memcpy(b, p, 16);
    for (int k = 0; k < 4; ++k)
        px[k] = F4{{float(b[4 * k]), float(b[4 * k + 1]), float(b[4 * k + 2]), float(b[4 * k + 3])}};
}

// Samples of four 16-bit pixels (32 bytes), zero- or sign-extended.
template <bool Signed> inline void load16Samples(const std::uint8_t *p, F4 px[4]) {
    std::uint16_t s[16];
    std::memcpy(s, p, 32);
    for (int k = 0; k < 4; ++k)
        for (int m = 0; m < 4; ++m)
            px[k].v[m] = Signed ? float(std::int16_t(s[4 * k + m])) : float(s[4 * k + m]);
}

// Rounds one scaled value to a sample in [0, white]: clamp (a NaN passes both comparisons),
// then nearest integer with ties to even, decided from floor and ceiling so that the
// processor's rounding mode plays no part. NaN gives 0.
inline std::uint32_t quantizeOne(float v, float white) {
    float x = white < v ? white : v;
    x = 0.0f > x ? 0.0f : x;
    if (x != x)
        return 0;
    const float f = __builtin_floorf(x);
    const float g = __builtin_ceilf(x);
    float r;
    if (g - x > x - f)
        r = f;
    else if (x - f > g - x)
        r = g;
    else
        r = (f * 0.5f == __builtin_floorf(f * 0.5f)) ? f : g;
    return std::uint32_t(r);
}

inline void quantizeU8(const F4 px[4], float white, std::uint8_t out[16]) {
    for (int k = 0; k < 4; ++k)
        for (int m = 0; m < 4; ++m)
            out[4 * k + m] = std::uint8_t(quantizeOne(px[k].v[m], white));
}

inline void quantizeU16(const F4 px[2], float white, std::uint16_t out[8]) {
    for (int k = 0; k < 2; ++k)
        for (int m = 0; m < 4; ++m)
            out[4 * k + m] = std::uint16_t(quantizeOne(px[k].v[m], white));
}

#else // SSE2 and wider

struct F4 {
    __m128 v;
};

inline F4 loadF4(const void *p) {
    return F4{_mm_loadu_ps(static_cast<const float *>(p))};
}
inline void storeF4(void *p, F4 a) {
    _mm_storeu_ps(static_cast<float *>(p), a.v);
}
inline F4 splat(float x) {
    return F4{_mm_set1_ps(x)};
}
inline F4 add(F4 a, F4 b) {
    return F4{_mm_add_ps(a.v, b.v)};
}
inline F4 mul(F4 a, F4 b) {
    return F4{_mm_mul_ps(a.v, b.v)};
}
inline F4 fmadd(F4 a, F4 b, F4 c) {
#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
    return F4{_mm_fmadd_ps(a.v, b.v, c.v)};
#else
    return F4{_mm_add_ps(_mm_mul_ps(a.v, b.v), c.v)};
#endif
}

inline void transpose4(F4 &a, F4 &b, F4 &c, F4 &d) {
    const __m128 t0 = _mm_unpacklo_ps(a.v, b.v);
    const __m128 t1 = _mm_unpacklo_ps(c.v, d.v);
    const __m128 t2 = _mm_unpackhi_ps(a.v, b.v);
    const __m128 t3 = _mm_unpackhi_ps(c.v, d.v);
    a.v = _mm_movelh_ps(t0, t1);
    b.v = _mm_movehl_ps(t1, t0);
    c.v = _mm_movelh_ps(t2, t3);
    d.v = _mm_movehl_ps(t3, t2);
}

inline void loadU8Samples(const std::uint8_t *p, F4 px[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    px[0].v = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    px[1].v = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    px[2].v = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    px[3].v = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}

template <bool Signed> inline __m128i widen16Lo(__m128i v) {
    if constexpr (Signed)
        return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    else
        return _mm_unpacklo_epi16(v, _mm_setzero_si128());
}
template <bool Signed> inline __m128i widen16Hi(__m128i v) {
    if constexpr (Signed)
        return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    else
        return _mm_unpackhi_epi16(v, _mm_setzero_si128());
}

template <bool Signed> inline void load16Samples(const std::uint8_t *p, F4 px[4]) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    px[0].v = _mm_cvtepi32_ps(widen16Lo<Signed>(a));
    px[1].v = _mm_cvtepi32_ps(widen16Hi<Signed>(a));
    px[2].v = _mm_cvtepi32_ps(widen16Lo<Signed>(b));
    px[3].v = _mm_cvtepi32_ps(widen16Hi<Signed>(b));
}

// Clamp to [0, white] and round to the nearest integer, ties to even; NaN gives 0. The
// operand order of min and max matters: they answer their second operand when either is
// NaN, so the value goes second and a NaN survives the clamp (to be zeroed), instead of
// turning into the white level.
inline __m128i quantize4(__m128 v, __m128 white) {
    __m128 x = _mm_min_ps(white, v);
    x = _mm_max_ps(_mm_setzero_ps(), x);
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
#if defined(VEK_TIER_SSE2)
    // Truncate (exact for x < 2^23), then step up when the fraction is above one half, or
    // exactly one half with an odd integer part: independent of the rounding mode.
    const __m128i t = _mm_cvttps_epi32(x);
    const __m128 frac = _mm_sub_ps(x, _mm_cvtepi32_ps(t));
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i odd = _mm_and_si128(t, _mm_set1_epi32(1));
    const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(frac, half));
    const __m128i tie =
        _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(frac, half)), _mm_cmpeq_epi32(odd, _mm_set1_epi32(1)));
    return _mm_sub_epi32(t, _mm_or_si128(above, tie)); // a true mask is -1
#else
    return _mm_cvttps_epi32(_mm_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
}

inline void quantizeU8(const F4 px[4], float white, std::uint8_t out[16]) {
    const __m128 w = _mm_set1_ps(white);
    const __m128i a = _mm_packs_epi32(quantize4(px[0].v, w), quantize4(px[1].v, w));
    const __m128i b = _mm_packs_epi32(quantize4(px[2].v, w), quantize4(px[3].v, w));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
}

inline void quantizeU16(const F4 px[2], float white, std::uint16_t out[8]) {
    const __m128 w = _mm_set1_ps(white);
    const __m128i a = quantize4(px[0].v, w);
    const __m128i b = quantize4(px[1].v, w);
#if defined(VEK_TIER_SSE2)
    // No unsigned 32-to-16 pack before SSE4.1: bias into the signed range and back.
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(a, bias32), _mm_sub_epi32(b, bias32));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_xor_si128(packed, _mm_set1_epi16(short(0x8000))));
#else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi32(a, b));
#endif
}

#endif

// Whole groups of four pixels by memory position: pos[m] lane k is sample m of pixel k.
// Loads scale integer samples by `scale` (one rounding); stores multiply by `white`, clamp
// to [0, white], map NaN to 0 and round half to even, or write float samples as they are.
#if defined(VEK_TIER_AVX512)

// A group is one 512-bit register; one permutation turns pixel order into position order
// and back (the 4 x 4 transposition is its own inverse). The zero-masking forms with every
// lane selected are the plain instructions; they are used because this compiler's headers
// give the plain forms an "undefined" pass-through operand that its uninitialised-value
// warning then reports.
inline constexpr __mmask16 kAll16 = 0xFFFF;
inline constexpr __mmask8 kAll4 = 0xF;
inline __m512i transposeIndex() {
    return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

template <SampleKind K> inline void loadPositions(const std::uint8_t *p, float scale, F4 pos[4]) {
    __m512 v;
    if constexpr (K == SampleKind::F32) {
        v = _mm512_loadu_ps(p);
    } else {
        __m512i s;
        if constexpr (K == SampleKind::U8)
            s = _mm512_maskz_cvtepu8_epi32(kAll16, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        else if constexpr (K == SampleKind::U16)
            s = _mm512_maskz_cvtepu16_epi32(kAll16, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        else
            s = _mm512_maskz_cvtepi16_epi32(kAll16, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        v = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll16, s), _mm512_set1_ps(scale));
    }
    const __m512 t = _mm512_maskz_permutexvar_ps(kAll16, transposeIndex(), v);
    pos[0].v = _mm512_maskz_extractf32x4_ps(kAll4, t, 0);
    pos[1].v = _mm512_maskz_extractf32x4_ps(kAll4, t, 1);
    pos[2].v = _mm512_maskz_extractf32x4_ps(kAll4, t, 2);
    pos[3].v = _mm512_maskz_extractf32x4_ps(kAll4, t, 3);
}

template <SampleKind K> inline void storePositions(std::uint8_t *p, const F4 pos[4], float white) {
    __m512 t = _mm512_zextps128_ps512(pos[0].v);
    t = _mm512_insertf32x4(t, pos[1].v, 1);
    t = _mm512_insertf32x4(t, pos[2].v, 2);
    t = _mm512_insertf32x4(t, pos[3].v, 3);
    const __m512 v = _mm512_maskz_permutexvar_ps(kAll16, transposeIndex(), t);
    if constexpr (K == SampleKind::F32) {
        _mm512_storeu_ps(p, v);
    } else {
        // The same clamp as quantize4: min and max answer their second operand for a NaN.
        const __m512 w = _mm512_set1_ps(white);
        __m512 x = _mm512_maskz_min_ps(kAll16, w, _mm512_mul_ps(v, w));
        x = _mm512_maskz_max_ps(kAll16, _mm512_setzero_ps(), x);
        x = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), x);
        const __m512i r = _mm512_maskz_cvt_roundps_epi32(kAll16, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        if constexpr (K == SampleKind::U8)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm512_maskz_cvtusepi32_epi8(kAll16, r));
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_maskz_cvtusepi32_epi16(kAll16, r));
    }
}

#else

template <SampleKind K> inline void loadPositions(const std::uint8_t *p, float scale, F4 pos[4]) {
    if constexpr (K == SampleKind::F32) {
        for (int k = 0; k < 4; ++k)
            pos[k] = loadF4(p + 16 * k);
    } else {
        if constexpr (K == SampleKind::U8)
            loadU8Samples(p, pos);
        else
            load16Samples<K == SampleKind::S16>(p, pos);
        const F4 s = splat(scale);
        for (int k = 0; k < 4; ++k)
            pos[k] = mul(pos[k], s);
    }
    transpose4(pos[0], pos[1], pos[2], pos[3]);
}

template <SampleKind K> inline void storePositions(std::uint8_t *p, const F4 pos[4], float white) {
    F4 px[4] = {pos[0], pos[1], pos[2], pos[3]};
    transpose4(px[0], px[1], px[2], px[3]); // px[k] is pixel k in memory order
    if constexpr (K == SampleKind::F32) {
        for (int k = 0; k < 4; ++k)
            storeF4(p + 16 * k, px[k]);
    } else {
        const F4 w = splat(white);
        for (int k = 0; k < 4; ++k)
            px[k] = mul(px[k], w);
        if constexpr (K == SampleKind::U8) {
            std::uint8_t q[16];
            quantizeU8(px, white, q);
            std::memcpy(p, q, 16);
        } else {
            // Two pixels per quantizer call, as the 16-bit stores are specified.
            std::uint16_t q[8];
            quantizeU16(px, white, q);
            std::memcpy(p, q, 16);
            quantizeU16(px + 2, white, q);
            std::memcpy(p + 16, q, 16);
        }
    }
}

#endif

} // namespace Vek::Kernels::VEK_TIER_NS
