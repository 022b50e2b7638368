#pragma once

// The per-tier vector layer every kernel family computes with: four float lanes (F4), lane
// masks (M4) and the integer conversions the pixel formats need. Compiled once per tier (see
// cmake/KernelTiers.cmake); everything here lives in the tier's namespace.
//
// Operations (lane by lane, each the scalar C++ expression shown, rounded once):
//   add a+b   sub a-b   mul a*b   div a/b (true division)   fmadd a*b+c
//   min(a, b) = a < b ? a : b     max(a, b) = a > b ? a : b
//       so a NaN in either operand answers b, and min(+0, -0) is -0: put the value that
//       must survive a NaN second (the quantizer's clamp relies on it).
//   abs: sign bit cleared   neg: sign bit flipped (NaN payloads kept; neg(+0) = -0)
//   cmpEq cmpLt cmpLe cmpGt cmpGe: IEEE ordered comparisons (false with a NaN operand)
//   cmpNe: !(a == b) (true with a NaN operand)   isNan
//   maskAnd maskOr maskNot, select(m, a, b) = m ? a : b (bits of a or b as they are)
//   exp: the C library's expf on each lane, in every tier, so every tier gives the bits of
//       the portable build (within one process, which resolves expf once).
//   fastExp: e^x from one body of the operations here (below), the same bits in every tier
//       and on every platform, within 1 ulp of the correctly rounded result; the AVX-512
//       build also has it on sixteen lanes (F16), with the same bits.
// Integer lanes (I4) for building floats bit by bit: castToInt, castToFloat (bits as they
// are), addInt, subInt (wrapping), shiftLeftInt<n>, shiftRightInt<n> (arithmetic).
//
// Rounding contract: every tier rounds each operation exactly like the portable build,
// fmadd included: one fused rounding in every build (the SSE builds, which lack the
// instruction, reach the same bits through double arithmetic). Results never depend on the
// processor.
//
// Only builtins here (__builtin_fmaf, __builtin_expf, memcpy), no std:: inline functions:
// an unoptimised build emits those out of line, as symbols outside the tier namespace.

#include <cstdint>
#include <cstring>

#include "core/FormatTraits.h"

#if !defined(VEK_TIER_PORTABLE)
#include <immintrin.h>
#endif

#if !defined(VEK_TIER_NS)
#error "kernel tier sources are compiled through vek_add_tiered_library"
#endif

namespace Vek::Kernels::VEK_TIER_NS {

// Every build rounds fmadd once.
inline constexpr bool kFusedMultiplyAdd = true;

// This build's place in the tier list (Vek::Tier order).
#if defined(VEK_TIER_AVX512)
inline constexpr int kTierIndex = 0;
#elif defined(VEK_TIER_AVX2)
inline constexpr int kTierIndex = 1;
#elif defined(VEK_TIER_SSE41)
inline constexpr int kTierIndex = 2;
#elif defined(VEK_TIER_SSE2)
inline constexpr int kTierIndex = 3;
#else
inline constexpr int kTierIndex = 4;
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
// Lane masks: all bits set (true) or clear (false) per lane.
struct M4 {
    std::uint32_t v[4];
};

inline std::uint32_t bitsOf(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
inline float floatOf(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}
inline std::uint32_t maskOf(bool c) {
    return c ? 0xFFFFFFFFu : 0u;
}

inline F4 add(F4 a, F4 b) {
    return F4{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline F4 sub(F4 a, F4 b) {
    return F4{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline F4 mul(F4 a, F4 b) {
    return F4{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
inline F4 div(F4 a, F4 b) {
    return F4{{a.v[0] / b.v[0], a.v[1] / b.v[1], a.v[2] / b.v[2], a.v[3] / b.v[3]}};
}
// a * b + c with one rounding (the C library's fmaf).
inline F4 fmadd(F4 a, F4 b, F4 c) {
    return F4{{__builtin_fmaf(a.v[0], b.v[0], c.v[0]), __builtin_fmaf(a.v[1], b.v[1], c.v[1]),
               __builtin_fmaf(a.v[2], b.v[2], c.v[2]), __builtin_fmaf(a.v[3], b.v[3], c.v[3])}};
}
inline F4 min(F4 a, F4 b) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] < b.v[i] ? a.v[i] : b.v[i];
    return r;
}
inline F4 max(F4 a, F4 b) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i];
    return r;
}
inline F4 abs(F4 a) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = floatOf(bitsOf(a.v[i]) & 0x7FFFFFFFu);
    return r;
}
inline F4 neg(F4 a) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = floatOf(bitsOf(a.v[i]) ^ 0x80000000u);
    return r;
}
inline F4 exp(F4 a) {
    return F4{{__builtin_expf(a.v[0]), __builtin_expf(a.v[1]), __builtin_expf(a.v[2]), __builtin_expf(a.v[3])}};
}

#define VEK_PORTABLE_COMPARE_(name, expr)                                                                              \
    inline M4 name(F4 a, F4 b) {                                                                                       \
        M4 r;                                                                                                          \
        for (int i = 0; i < 4; ++i) {                                                                                  \
            const float x = a.v[i], y = b.v[i];                                                                        \
            r.v[i] = maskOf(expr);                                                                                     \
        }                                                                                                              \
        return r;                                                                                                      \
    }
VEK_PORTABLE_COMPARE_(cmpEq, x == y)
VEK_PORTABLE_COMPARE_(cmpNe, !(x == y))
VEK_PORTABLE_COMPARE_(cmpLt, x < y)
VEK_PORTABLE_COMPARE_(cmpLe, x <= y)
VEK_PORTABLE_COMPARE_(cmpGt, x > y)
VEK_PORTABLE_COMPARE_(cmpGe, x >= y)
#undef VEK_PORTABLE_COMPARE_
inline M4 isNan(F4 a) {
    return M4{{maskOf(a.v[0] != a.v[0]), maskOf(a.v[1] != a.v[1]), maskOf(a.v[2] != a.v[2]), maskOf(a.v[3] != a.v[3])}};
}
inline M4 maskAnd(M4 a, M4 b) {
    return M4{{a.v[0] & b.v[0], a.v[1] & b.v[1], a.v[2] & b.v[2], a.v[3] & b.v[3]}};
}
inline M4 maskOr(M4 a, M4 b) {
    return M4{{a.v[0] | b.v[0], a.v[1] | b.v[1], a.v[2] | b.v[2], a.v[3] | b.v[3]}};
}
inline M4 maskNot(M4 a) {
    return M4{{~a.v[0], ~a.v[1], ~a.v[2], ~a.v[3]}};
}
inline F4 select(M4 m, F4 a, F4 b) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = floatOf((bitsOf(a.v[i]) & m.v[i]) | (bitsOf(b.v[i]) & ~m.v[i]));
    return r;
}

// Integer lanes. Arithmetic wraps (unsigned), so that lanes holding a NaN's bits are harmless.
struct I4 {
    std::uint32_t v[4];
};
inline I4 castToInt(F4 a) {
    return I4{{bitsOf(a.v[0]), bitsOf(a.v[1]), bitsOf(a.v[2]), bitsOf(a.v[3])}};
}
inline F4 castToFloat(I4 a) {
    return F4{{floatOf(a.v[0]), floatOf(a.v[1]), floatOf(a.v[2]), floatOf(a.v[3])}};
}
inline I4 splatInt(std::int32_t x) {
    const std::uint32_t u = std::uint32_t(x);
    return I4{{u, u, u, u}};
}
inline I4 addInt(I4 a, I4 b) {
    return I4{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline I4 subInt(I4 a, I4 b) {
    return I4{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
template <int N> inline I4 shiftLeftInt(I4 a) {
    return I4{{a.v[0] << N, a.v[1] << N, a.v[2] << N, a.v[3] << N}};
}
// Arithmetic: the sign bit is copied in (C++20 defines >> on negative values so).
template <int N> inline I4 shiftRightInt(I4 a) {
    I4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = std::uint32_t(std::int32_t(a.v[i]) >> N);
    return r;
}

// Nearest integer, ties to even, for 0 <= x < 2^23 (the quantizer's range), decided from
// floor and ceiling so that the processor's rounding mode plays no part.
inline F4 roundHalfEvenNonNegative(F4 x) {
    F4 r;
    for (int i = 0; i < 4; ++i) {
        const float f = __builtin_floorf(x.v[i]);
        const float g = __builtin_ceilf(x.v[i]);
        if (g - x.v[i] > x.v[i] - f)
            r.v[i] = f;
        else if (x.v[i] - f > g - x.v[i])
            r.v[i] = g;
        else
            r.v[i] = (f * 0.5f == __builtin_floorf(f * 0.5f)) ? f : g;
    }
    return r;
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

// Quantized lanes (exact integers in [0, white]) as samples.
inline void packU8(const F4 q[4], std::uint8_t out[16]) {
    for (int k = 0; k < 4; ++k)
        for (int m = 0; m < 4; ++m)
            out[4 * k + m] = std::uint8_t(q[k].v[m]);
}
inline void packU16(const F4 q[2], std::uint16_t out[8]) {
    for (int k = 0; k < 2; ++k)
        for (int m = 0; m < 4; ++m)
            out[4 * k + m] = std::uint16_t(q[k].v[m]);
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
struct M4 {
    __m128 v;
};

inline F4 add(F4 a, F4 b) {
    return F4{_mm_add_ps(a.v, b.v)};
}
inline F4 sub(F4 a, F4 b) {
    return F4{_mm_sub_ps(a.v, b.v)};
}
inline F4 mul(F4 a, F4 b) {
    return F4{_mm_mul_ps(a.v, b.v)};
}
inline F4 div(F4 a, F4 b) {
    return F4{_mm_div_ps(a.v, b.v)};
}
#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
inline F4 fmadd(F4 a, F4 b, F4 c) {
    return F4{_mm_fmadd_ps(a.v, b.v, c.v)};
}
#else
// Two lanes of a * b + c in double, rounded to odd: the product of two floats is exact in
// double; the sum is rounded to nearest and, when that lost something (TwoSum gives the exact
// remainder e) and left an even last bit, moved one step towards the remainder. Rounding that
// to float gives the correctly rounded a * b + c, since double holds more than twice float's
// precision plus two bits; rounding the nearest double instead could round twice.
inline __m128d fusedPairOdd(__m128 a, __m128 b, __m128 c) {
    const __m128d p = _mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));
    const __m128d q = _mm_cvtps_pd(c);
    const __m128d s = _mm_add_pd(p, q);
    const __m128d qPart = _mm_sub_pd(s, p);
    const __m128d pPart = _mm_sub_pd(s, qPart);
    const __m128d e = _mm_add_pd(_mm_sub_pd(p, pPart), _mm_sub_pd(q, qPart));
    const __m128d signBit = _mm_set1_pd(-0.0);
    // Inexact: |e| > 0, false when an infinity or a NaN made e a NaN (s is then the answer).
    const __m128i inexact = _mm_castpd_si128(_mm_cmpgt_pd(_mm_andnot_pd(signBit, e), _mm_setzero_pd()));
    const __m128i bits = _mm_castpd_si128(s);
    const __m128i one = _mm_set_epi32(0, 1, 0, 1);
    const __m128i evenLow = _mm_cmpeq_epi32(_mm_and_si128(bits, one), _mm_setzero_si128());
    const __m128i even = _mm_shuffle_epi32(evenLow, _MM_SHUFFLE(2, 2, 0, 0));
    // One step away from zero when e has s's sign, towards zero otherwise: + or - 1 on the bits.
    const __m128i differ = _mm_srai_epi32(_mm_castpd_si128(_mm_xor_pd(e, s)), 31);
    const __m128i step = _mm_or_si128(_mm_shuffle_epi32(differ, _MM_SHUFFLE(3, 3, 1, 1)), one);
    const __m128i moved = _mm_add_epi64(bits, _mm_and_si128(step, _mm_and_si128(inexact, even)));
    return _mm_castsi128_pd(moved);
}
// a * b + c with one rounding, as the portable build's fmaf and the FMA instruction round it.
inline F4 fmadd(F4 a, F4 b, F4 c) {
    const __m128 lo = _mm_cvtpd_ps(fusedPairOdd(a.v, b.v, c.v));
    const __m128 hi =
        _mm_cvtpd_ps(fusedPairOdd(_mm_movehl_ps(a.v, a.v), _mm_movehl_ps(b.v, b.v), _mm_movehl_ps(c.v, c.v)));
    return F4{_mm_movelh_ps(lo, hi)};
}
#endif
// minps and maxps are exactly a < b ? a : b and a > b ? a : b.
inline F4 min(F4 a, F4 b) {
    return F4{_mm_min_ps(a.v, b.v)};
}
inline F4 max(F4 a, F4 b) {
    return F4{_mm_max_ps(a.v, b.v)};
}
inline F4 abs(F4 a) {
    return F4{_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)};
}
inline F4 neg(F4 a) {
    return F4{_mm_xor_ps(_mm_set1_ps(-0.0f), a.v)};
}
inline F4 exp(F4 a) {
    alignas(16) float x[4];
    _mm_store_ps(x, a.v);
    return F4{_mm_setr_ps(__builtin_expf(x[0]), __builtin_expf(x[1]), __builtin_expf(x[2]), __builtin_expf(x[3]))};
}
inline M4 cmpEq(F4 a, F4 b) {
    return M4{_mm_cmpeq_ps(a.v, b.v)};
}
inline M4 cmpNe(F4 a, F4 b) {
    return M4{_mm_cmpneq_ps(a.v, b.v)};
}
inline M4 cmpLt(F4 a, F4 b) {
    return M4{_mm_cmplt_ps(a.v, b.v)};
}
inline M4 cmpLe(F4 a, F4 b) {
    return M4{_mm_cmple_ps(a.v, b.v)};
}
inline M4 cmpGt(F4 a, F4 b) {
    return M4{_mm_cmplt_ps(b.v, a.v)};
}
inline M4 cmpGe(F4 a, F4 b) {
    return M4{_mm_cmple_ps(b.v, a.v)};
}
inline M4 isNan(F4 a) {
    return M4{_mm_cmpunord_ps(a.v, a.v)};
}
inline M4 maskAnd(M4 a, M4 b) {
    return M4{_mm_and_ps(a.v, b.v)};
}
inline M4 maskOr(M4 a, M4 b) {
    return M4{_mm_or_ps(a.v, b.v)};
}
inline M4 maskNot(M4 a) {
    return M4{_mm_xor_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(-1)))};
}
inline F4 select(M4 m, F4 a, F4 b) {
#if defined(VEK_TIER_SSE2)
    return F4{_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
#else
    return F4{_mm_blendv_ps(b.v, a.v, m.v)};
#endif
}

struct I4 {
    __m128i v;
};
inline I4 castToInt(F4 a) {
    return I4{_mm_castps_si128(a.v)};
}
inline F4 castToFloat(I4 a) {
    return F4{_mm_castsi128_ps(a.v)};
}
inline I4 splatInt(std::int32_t x) {
    return I4{_mm_set1_epi32(x)};
}
inline I4 addInt(I4 a, I4 b) {
    return I4{_mm_add_epi32(a.v, b.v)};
}
inline I4 subInt(I4 a, I4 b) {
    return I4{_mm_sub_epi32(a.v, b.v)};
}
template <int N> inline I4 shiftLeftInt(I4 a) {
    return I4{_mm_slli_epi32(a.v, N)};
}
template <int N> inline I4 shiftRightInt(I4 a) {
    return I4{_mm_srai_epi32(a.v, N)};
}

// Nearest integer, ties to even, for 0 <= x < 2^23 (the quantizer's range), whatever the
// processor's rounding mode.
inline F4 roundHalfEvenNonNegative(F4 x) {
#if defined(VEK_TIER_SSE2)
    // Truncate (exact here), then step up when the fraction is above one half, or exactly
    // one half with an odd integer part.
    const __m128i t = _mm_cvttps_epi32(x.v);
    const __m128 ft = _mm_cvtepi32_ps(t);
    const __m128 frac = _mm_sub_ps(x.v, ft);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i odd = _mm_and_si128(t, _mm_set1_epi32(1));
    const __m128 above = _mm_cmpgt_ps(frac, half);
    const __m128 tie = _mm_and_ps(_mm_cmpeq_ps(frac, half), _mm_castsi128_ps(_mm_cmpeq_epi32(odd, _mm_set1_epi32(1))));
    return F4{_mm_add_ps(ft, _mm_and_ps(_mm_or_ps(above, tie), _mm_set1_ps(1.0f)))};
#else
    return F4{_mm_round_ps(x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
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

// Quantized lanes (exact integers in [0, white]) as samples.
inline void packU8(const F4 q[4], std::uint8_t out[16]) {
    const __m128i a = _mm_packs_epi32(_mm_cvttps_epi32(q[0].v), _mm_cvttps_epi32(q[1].v));
    const __m128i b = _mm_packs_epi32(_mm_cvttps_epi32(q[2].v), _mm_cvttps_epi32(q[3].v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
}
inline void packU16(const F4 q[2], std::uint16_t out[8]) {
    const __m128i a = _mm_cvttps_epi32(q[0].v);
    const __m128i b = _mm_cvttps_epi32(q[1].v);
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

// splat and splatInt for the lane type of a generic body (see fastExpBody).
inline F4 splatLike(F4, float x) {
    return splat(x);
}
inline I4 splatIntLike(I4, std::int32_t x) {
    return splatInt(x);
}

// e^x in every tier from this one body, with no fused multiply-add, so that every tier and
// every platform gives the same bits. V is F4, or in the AVX-512 build also the sixteen-lane
// register, which has the same operations and gives the same bits lane by lane. Checked against every float input: at
// most 1 ulp from the correctly rounded e^x and from glibc's expf (subnormal results included, which are rounded once;
// 0 below x = -103.97, +inf above x = 88.72). Exact: e^(+-0) = 1, e^-inf = +0, e^+inf = +inf; a NaN gives a NaN. Where
// x <= 0 the result is at most 1, so a weight e^(k s) never amplifies.
template <class V> inline V fastExpBody(V x) {
    // The clamp keeps n within [-150, 128], where 2^n, as the two scale factors below, still
    // takes the result to 0 or +inf. min and max answer a NaN second operand, so a NaN passes and
    // stays NaN through the arithmetic.
    const V a = max(splatLike(x, -104.0f), min(splatLike(x, 89.0f), x));
    // n = x / ln 2 rounded to an integer: adding 1.5 * 2^23 leaves exactly the integer part
    // in the low mantissa bits, so the integer n is a difference of bit patterns.
    const V shifter = splatLike(x, 12582912.0f);
    const V t = add(mul(a, splatLike(x, 1.44269502f)), shifter);
    const V n = sub(t, shifter);
    const auto ni = subInt(castToInt(t), castToInt(shifter));
    // r = x - n ln 2 in two steps (Cody and Waite): the high part of ln 2 has 15 significant
    // bits, so n times it is exact, and so is the subtraction from x near n ln 2.
    V r = sub(a, mul(n, splatLike(x, 0.693145751953125f)));
    r = sub(r, mul(n, splatLike(x, 1.42860677e-06f)));
    // e^r = 1 + r + r^2 p(r), p the degree-5 minimax polynomial of Cephes' expf, as
    // (r + r^2 q0) + r^4 (q1 + r^2 q2) with each q linear in r: a shorter chain of dependent
    // steps than Horner's rule, which the kernels' time follows. The small terms are summed
    // before the 1 is added.
    const V z = mul(r, r);
    const V q0 = add(mul(splatLike(x, 1.6666665459e-1f), r), splatLike(x, 5.0000001201e-1f));
    const V q1 = add(mul(splatLike(x, 8.3334519073e-3f), r), splatLike(x, 4.1665795894e-2f));
    const V q2 = add(mul(splatLike(x, 1.9875691500e-4f), r), splatLike(x, 1.3981999507e-3f));
    const V small = add(add(r, mul(z, q0)), mul(mul(z, z), add(q1, mul(z, q2))));
    const V y = add(splatLike(x, 1.0f), small);
    // 2^n as two powers of two that are both normal floats: the first product is exact, the
    // second rounds once, into the subnormals, to 0 or to +inf where the result lies there.
    const auto n1 = shiftRightInt<1>(ni);
    const auto n2 = subInt(ni, n1);
    const auto bias = splatIntLike(ni, 127);
    const V s1 = castToFloat(shiftLeftInt<23>(addInt(n1, bias)));
    const V s2 = castToFloat(shiftLeftInt<23>(addInt(n2, bias)));
    return mul(mul(y, s1), s2);
}

inline F4 fastExp(F4 x) {
    return fastExpBody(x);
}

// -(a * b) + c with one rounding (negation is exact, so it equals fmadd(neg(a), b, c)).
inline F4 fnmadd(F4 a, F4 b, F4 c) {
    return fmadd(neg(a), b, c);
}

// The one quantizer body of every tier: a value already scaled by the white level, clamped
// to [0, white] with a NaN giving 0, rounded half to even. V is F4, F8 or F16, which have the
// same three operations. min answers its second operand for a NaN, so a NaN survives the
// upper clamp, and max(x, 0) then answers 0.
template <class V> inline V quantizeBody(V v, V white, V zero) {
    return roundHalfEvenNonNegative(max(min(white, v), zero));
}

inline void quantizeU8(const F4 px[4], float white, std::uint8_t out[16]) {
    const F4 w = splat(white), zero = splat(0.0f);
    const F4 q[4] = {quantizeBody(px[0], w, zero), quantizeBody(px[1], w, zero), quantizeBody(px[2], w, zero),
                     quantizeBody(px[3], w, zero)};
    packU8(q, out);
}

inline void quantizeU16(const F4 px[2], float white, std::uint16_t out[8]) {
    const F4 w = splat(white), zero = splat(0.0f);
    const F4 q[2] = {quantizeBody(px[0], w, zero), quantizeBody(px[1], w, zero)};
    packU16(q, out);
}

#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)

// Eight lanes, for kernels that hold one channel of eight pixels per register: the operations
// the width-generic bodies use, each rounding as its four-lane form (minps and maxps are
// exactly a < b ? a : b and a > b ? a : b).
struct F8 {
    __m256 v;
};
struct M8 {
    __m256 v;
};
inline F8 splatLike(F8, float x) {
    return F8{_mm256_set1_ps(x)};
}
inline F8 add(F8 a, F8 b) {
    return F8{_mm256_add_ps(a.v, b.v)};
}
inline F8 sub(F8 a, F8 b) {
    return F8{_mm256_sub_ps(a.v, b.v)};
}
inline F8 mul(F8 a, F8 b) {
    return F8{_mm256_mul_ps(a.v, b.v)};
}
inline F8 div(F8 a, F8 b) {
    return F8{_mm256_div_ps(a.v, b.v)};
}
inline F8 fmadd(F8 a, F8 b, F8 c) {
    return F8{_mm256_fmadd_ps(a.v, b.v, c.v)};
}
inline F8 fnmadd(F8 a, F8 b, F8 c) {
    return F8{_mm256_fnmadd_ps(a.v, b.v, c.v)};
}
inline F8 min(F8 a, F8 b) {
    return F8{_mm256_min_ps(a.v, b.v)};
}
inline F8 max(F8 a, F8 b) {
    return F8{_mm256_max_ps(a.v, b.v)};
}
inline F8 abs(F8 a) {
    return F8{_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)};
}
inline F8 neg(F8 a) {
    return F8{_mm256_xor_ps(_mm256_set1_ps(-0.0f), a.v)};
}
inline M8 cmpGt(F8 a, F8 b) {
    return M8{_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)};
}
inline F8 select(M8 m, F8 a, F8 b) {
    return F8{_mm256_blendv_ps(b.v, a.v, m.v)};
}
inline F8 roundHalfEvenNonNegative(F8 x) {
    return F8{_mm256_round_ps(x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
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

// Sixteen lanes, with just what the shared quantizer body needs.
struct F16 {
    __m512 v;
};
inline F16 min(F16 a, F16 b) {
    return F16{_mm512_maskz_min_ps(kAll16, a.v, b.v)};
}
inline F16 max(F16 a, F16 b) {
    return F16{_mm512_maskz_max_ps(kAll16, a.v, b.v)};
}
inline F16 roundHalfEvenNonNegative(F16 x) {
    return F16{_mm512_maskz_roundscale_ps(kAll16, x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
}

// ... and what fastExpBody needs: sixteen exponentials for the price of four.
inline F16 splatLike(F16, float x) {
    return F16{_mm512_set1_ps(x)};
}
inline F16 add(F16 a, F16 b) {
    return F16{_mm512_add_ps(a.v, b.v)};
}
inline F16 sub(F16 a, F16 b) {
    return F16{_mm512_sub_ps(a.v, b.v)};
}
inline F16 mul(F16 a, F16 b) {
    return F16{_mm512_mul_ps(a.v, b.v)};
}
// ... and what the width-generic bodies over a channel view or over planes need (the
// weighted and masked steps, the motion similarity), each rounding as its four-lane form.
inline F16 fmadd(F16 a, F16 b, F16 c) {
    return F16{_mm512_fmadd_ps(a.v, b.v, c.v)};
}
inline F16 fnmadd(F16 a, F16 b, F16 c) {
    return F16{_mm512_fnmadd_ps(a.v, b.v, c.v)};
}
inline F16 div(F16 a, F16 b) {
    return F16{_mm512_div_ps(a.v, b.v)};
}
inline F16 neg(F16 a) {
    return F16{_mm512_xor_ps(_mm512_set1_ps(-0.0f), a.v)};
}
inline F16 abs(F16 a) {
    return F16{_mm512_abs_ps(a.v)};
}
struct M16 {
    __mmask16 m;
};
inline M16 cmpGt(F16 a, F16 b) {
    return M16{_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)};
}
inline F16 select(M16 m, F16 a, F16 b) {
    return F16{_mm512_mask_blend_ps(m.m, b.v, a.v)};
}
struct I16 {
    __m512i v;
};
inline I16 castToInt(F16 a) {
    return I16{_mm512_castps_si512(a.v)};
}
inline F16 castToFloat(I16 a) {
    return F16{_mm512_castsi512_ps(a.v)};
}
inline I16 splatIntLike(I16, std::int32_t x) {
    return I16{_mm512_set1_epi32(x)};
}
inline I16 addInt(I16 a, I16 b) {
    return I16{_mm512_add_epi32(a.v, b.v)};
}
inline I16 subInt(I16 a, I16 b) {
    return I16{_mm512_sub_epi32(a.v, b.v)};
}
template <int N> inline I16 shiftLeftInt(I16 a) {
    return I16{_mm512_maskz_slli_epi32(kAll16, a.v, N)};
}
template <int N> inline I16 shiftRightInt(I16 a) {
    return I16{_mm512_maskz_srai_epi32(kAll16, a.v, N)};
}
inline F16 fastExp(F16 x) {
    return fastExpBody(x);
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
        const F16 q = quantizeBody(F16{_mm512_mul_ps(v, _mm512_set1_ps(white))}, F16{_mm512_set1_ps(white)},
                                   F16{_mm512_setzero_ps()});
        const __m512i r = _mm512_maskz_cvttps_epi32(kAll16, q.v);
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
            // Eight 16-bit samples (two pixels) fill one 16-byte store: two quantizer calls.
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
