#pragma once

// The motion kernels' loads and stores of eight pixels at a time, one channel per register, in
// the AVX2 and AVX-512 builds, and of sixteen in the AVX-512 build. The four-lane layer holds
// one pixel's channels, so the similarity, which combines a pixel's channels, spent most of
// its instructions turning groups into planes and back; here a row of eight or sixteen pixels
// is split into four planes with a few shuffles, and the arithmetic of MotionSteps.h, the same
// text as for the four-pixel groups, runs on all of them at once.

#include <cstdint>

#include "kernels/motion/MotionSteps.h"

#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
#define VEK_MOTION_WIDE 1

namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide {

// Eight pixels as four planes, by memory position.
struct Positions {
    __m256 p[4];
};

// Eight pixels as channel planes.
using Planes = PlanesOf<F8>;

template <FormatSuffix F> inline Planes byChannel(const Positions &v) {
    constexpr FormatTraits t = Format<F>::traits;
    return Planes{F8{v.p[t.redPos]}, F8{v.p[t.greenPos]}, F8{v.p[t.bluePos]}, F8{v.p[t.alphaPos]}};
}

template <FormatSuffix F> inline Positions byPosition(const Planes &v) {
    constexpr FormatTraits t = Format<F>::traits;
    Positions r;
    r.p[t.redPos] = v.red.v;
    r.p[t.greenPos] = v.green.v;
    r.p[t.bluePos] = v.blue.v;
    r.p[t.alphaPos] = v.alpha.v;
    return r;
}

// The 4 x 4 transposition within each 128-bit half (its own inverse).
inline void transposeHalves(__m256 &a, __m256 &b, __m256 &c, __m256 &d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t1, 0x44);
    b = _mm256_shuffle_ps(t0, t1, 0xEE);
    c = _mm256_shuffle_ps(t2, t3, 0x44);
    d = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// Eight whole pixels at p: float samples as they are, 8-bit samples as float(sample) times the
// format's constant (one rounding, as loadGroup).
template <FormatSuffix F> inline Positions load(const std::uint8_t *p) {
    using Fm = Format<F>;
    Positions r;
    if constexpr (Fm::kind == SampleKind::F32) {
        const float *f = reinterpret_cast<const float *>(p);
        const __m256 v0 = _mm256_loadu_ps(f), v1 = _mm256_loadu_ps(f + 8);
        const __m256 v2 = _mm256_loadu_ps(f + 16), v3 = _mm256_loadu_ps(f + 24);
        // Pixels k and k + 4 in the two halves of row k, then planes.
        r.p[0] = _mm256_permute2f128_ps(v0, v2, 0x20);
        r.p[1] = _mm256_permute2f128_ps(v0, v2, 0x31);
        r.p[2] = _mm256_permute2f128_ps(v1, v3, 0x20);
        r.p[3] = _mm256_permute2f128_ps(v1, v3, 0x31);
        transposeHalves(r.p[0], r.p[1], r.p[2], r.p[3]);
    } else if constexpr (Fm::kind == SampleKind::U16 || Fm::kind == SampleKind::S16) {
        // Each 32-bit lane holds two samples of one pixel: the low ones are positions 0 and 2,
        // the high ones 1 and 3. Gathering the even lanes, then the odd ones, of each half of
        // the pixels and joining the halves gives the planes in pixel order.
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const auto low = [](__m256i x) {
            if constexpr (Fm::kind == SampleKind::S16)
                return _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);
            else
                return _mm256_and_si256(x, _mm256_set1_epi32(0xFFFF));
        };
        const auto high = [](__m256i x) {
            if constexpr (Fm::kind == SampleKind::S16)
                return _mm256_srai_epi32(x, 16);
            else
                return _mm256_srli_epi32(x, 16);
        };
        const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256i l0 = _mm256_permutevar8x32_epi32(low(x0), order);
        const __m256i l1 = _mm256_permutevar8x32_epi32(low(x1), order);
        const __m256i h0 = _mm256_permutevar8x32_epi32(high(x0), order);
        const __m256i h1 = _mm256_permutevar8x32_epi32(high(x1), order);
        const __m256 s = _mm256_set1_ps(Fm::scale);
        r.p[0] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(l0, l1, 0x20)), s);
        r.p[1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(h0, h1, 0x20)), s);
        r.p[2] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(l0, l1, 0x31)), s);
        r.p[3] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(h0, h1, 0x31)), s);
    } else {
        static_assert(Fm::kind == SampleKind::U8);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i low = _mm256_set1_epi32(0xFF);
        const __m256 s = _mm256_set1_ps(Fm::scale);
        r.p[0] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(x, low)), s);
        r.p[1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(x, 8), low)), s);
        r.p[2] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(x, 16), low)), s);
        r.p[3] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(x, 24)), s);
    }
    return r;
}

// Eight whole float pixels at p.
inline void storeFloat(std::uint8_t *p, Positions v) {
    transposeHalves(v.p[0], v.p[1], v.p[2], v.p[3]);
    float *f = reinterpret_cast<float *>(p);
    _mm256_storeu_ps(f, _mm256_permute2f128_ps(v.p[0], v.p[1], 0x20));
    _mm256_storeu_ps(f + 8, _mm256_permute2f128_ps(v.p[2], v.p[3], 0x20));
    _mm256_storeu_ps(f + 16, _mm256_permute2f128_ps(v.p[0], v.p[1], 0x31));
    _mm256_storeu_ps(f + 24, _mm256_permute2f128_ps(v.p[2], v.p[3], 0x31));
}

// Eight pixels of format F that each hold v in all four channels.
template <FormatSuffix F> inline void storeSplat(std::uint8_t *p, __m256 v) {
    if constexpr (Format<F>::kind == SampleKind::F32) {
        storeFloat(p, Positions{{v, v, v, v}});
    } else if constexpr (Format<F>::kind == SampleKind::U16 || Format<F>::kind == SampleKind::S16) {
        // The quantized value lies in [0, white], which both 16-bit kinds hold as it is.
        const __m256i q = _mm256_cvttps_epi32(quantized<F>(F8{v}).v);
        const __m256i pair = _mm256_or_si256(q, _mm256_slli_epi32(q, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                            _mm256_permutevar8x32_epi32(pair, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32),
                            _mm256_permutevar8x32_epi32(pair, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
    } else {
        static_assert(Format<F>::kind == SampleKind::U8);
        const __m256i q = _mm256_cvttps_epi32(quantized<F>(F8{v}).v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_mullo_epi32(q, _mm256_set1_epi32(0x01010101)));
    }
}

// This width's pixels for the width-generic steps (see the end of this file).
struct Lanes {
    using V = F8;
    template <FormatSuffix F> static Planes planes(const std::uint8_t *p) {
        return byChannel<F>(load<F>(p));
    }
    template <FormatSuffix F> static void storeFloatPlanes(std::uint8_t *p, const Planes &v) {
        storeFloat(p, byPosition<F>(v));
    }
};

} // namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide

#endif

#if defined(VEK_TIER_AVX512)
#define VEK_MOTION_WIDE16 1

// The same per-pixel work on sixteen pixels at a time, one channel per 512-bit register. The
// zero-masking forms with every lane selected are the plain instructions (see Simd.h).
namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide16 {

inline constexpr __mmask16 kAll = 0xFFFF;

struct Positions {
    __m512 p[4];
};

using Planes = PlanesOf<F16>;

template <FormatSuffix F> inline Planes byChannel(const Positions &v) {
    constexpr FormatTraits t = Format<F>::traits;
    return Planes{F16{v.p[t.redPos]}, F16{v.p[t.greenPos]}, F16{v.p[t.bluePos]}, F16{v.p[t.alphaPos]}};
}

template <FormatSuffix F> inline Positions byPosition(const Planes &v) {
    constexpr FormatTraits t = Format<F>::traits;
    Positions r;
    r.p[t.redPos] = v.red.v;
    r.p[t.greenPos] = v.green.v;
    r.p[t.bluePos] = v.blue.v;
    r.p[t.alphaPos] = v.alpha.v;
    return r;
}

// Four pixels in memory order as floats: float samples as they are, integer samples as
// float(sample) times the format's constant (one rounding, as loadGroup).
template <FormatSuffix F> inline __m512 loadFour(const std::uint8_t *p) {
    using Fm = Format<F>;
    if constexpr (Fm::kind == SampleKind::F32) {
        return _mm512_loadu_ps(p);
    } else {
        __m512i s;
        if constexpr (Fm::kind == SampleKind::U8)
            s = _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        else if constexpr (Fm::kind == SampleKind::U16)
            s = _mm512_maskz_cvtepu16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        else
            s = _mm512_maskz_cvtepi16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, s), _mm512_set1_ps(Fm::scale));
    }
}

// Sixteen pixels held as four registers of four pixels each (v[g] holds pixels 4g .. 4g + 3
// in memory order), turned into planes by position. Lane 4k + m of the pair v[0], v[1] (as one
// 32-lane table) is sample m of pixel k, so one two-table permutation per pair gathers two
// samples of eight pixels, and a block shuffle joins the halves.
// The low 256 bits of a, then those of b; the high 256 bits of a, then those of b.
inline __m512 lowHalves(__m512 a, __m512 b) {
    return _mm512_maskz_shuffle_f32x4(kAll, a, b, 0x44);
}
inline __m512 highHalves(__m512 a, __m512 b) {
    return _mm512_maskz_shuffle_f32x4(kAll, a, b, 0xEE);
}

inline Positions toPositions(const __m512 (&v)[4]) {
    const __m512i first = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i second = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512 t01 = _mm512_permutex2var_ps(v[0], first, v[1]), t23 = _mm512_permutex2var_ps(v[0], second, v[1]);
    const __m512 u01 = _mm512_permutex2var_ps(v[2], first, v[3]), u23 = _mm512_permutex2var_ps(v[2], second, v[3]);
    return Positions{{lowHalves(t01, u01), highHalves(t01, u01), lowHalves(t23, u23), highHalves(t23, u23)}};
}

// The inverse of toPositions.
inline void fromPositions(const Positions &q, __m512 (&v)[4]) {
    const __m512i order = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i later = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    const __m512 t01 = lowHalves(q.p[0], q.p[1]), u01 = highHalves(q.p[0], q.p[1]);
    const __m512 t23 = lowHalves(q.p[2], q.p[3]), u23 = highHalves(q.p[2], q.p[3]);
    v[0] = _mm512_permutex2var_ps(t01, order, t23);
    v[1] = _mm512_permutex2var_ps(t01, later, t23);
    v[2] = _mm512_permutex2var_ps(u01, order, u23);
    v[3] = _mm512_permutex2var_ps(u01, later, u23);
}

// Sixteen whole pixels at p.
template <FormatSuffix F> inline Positions load(const std::uint8_t *p) {
    using Fm = Format<F>;
    if constexpr (Fm::kind == SampleKind::U8) {
        // Byte m of each 32-bit lane is sample m of its pixel.
        const __m512i x = _mm512_loadu_si512(p);
        const __m512i low = _mm512_set1_epi32(0xFF);
        const __m512 s = _mm512_set1_ps(Fm::scale);
        const auto plane = [&](__m512i b) { return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, b), s); };
        return Positions{{plane(_mm512_and_si512(x, low)),
                          plane(_mm512_and_si512(_mm512_maskz_srli_epi32(kAll, x, 8), low)),
                          plane(_mm512_and_si512(_mm512_maskz_srli_epi32(kAll, x, 16), low)),
                          plane(_mm512_maskz_srli_epi32(kAll, x, 24))}};
    } else {
        constexpr int G = Fm::groupBytes;
        const __m512 v[4] = {loadFour<F>(p), loadFour<F>(p + G), loadFour<F>(p + 2 * G), loadFour<F>(p + 3 * G)};
        return toPositions(v);
    }
}

// Sixteen whole float pixels at p.
inline void storeFloat(std::uint8_t *p, const Positions &q) {
    __m512 v[4];
    fromPositions(q, v);
    for (int g = 0; g < 4; ++g)
        _mm512_storeu_ps(p + 64 * g, v[g]);
}

// Sixteen pixels of format F that each hold v in all four channels.
template <FormatSuffix F> inline void storeSplat(std::uint8_t *p, __m512 v) {
    using Fm = Format<F>;
    if constexpr (Fm::kind == SampleKind::F32) {
        for (int g = 0; g < 4; ++g) {
            const __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(4 * g),
                                                   _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
            _mm512_storeu_ps(p + 64 * g, _mm512_maskz_permutexvar_ps(kAll, lanes, v));
        }
    } else if constexpr (Fm::kind == SampleKind::U16 || Fm::kind == SampleKind::S16) {
        // The quantized value lies in [0, white], which both 16-bit kinds hold as it is.
        const __m512i q = _mm512_maskz_cvttps_epi32(kAll, quantized<F>(F16{v}).v);
        const __m512i pair = _mm512_or_si512(q, _mm512_maskz_slli_epi32(kAll, q, 16));
        const __m512i lo = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
        _mm512_storeu_si512(p, _mm512_maskz_permutexvar_epi32(kAll, lo, pair));
        _mm512_storeu_si512(p + 64, _mm512_maskz_permutexvar_epi32(kAll, hi, pair));
    } else {
        static_assert(Fm::kind == SampleKind::U8);
        // The low byte of each 32-bit lane copied into all four of its bytes.
        const __m512i q = _mm512_maskz_cvttps_epi32(kAll, quantized<F>(F16{v}).v);
        const __m512i copies = _mm512_maskz_shuffle_epi8(
            ~__mmask64(0), q, _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000));
        _mm512_storeu_si512(p, copies);
    }
}

// This width's pixels for the width-generic steps (see the end of this file).
struct Lanes {
    using V = F16;
    template <FormatSuffix F> static Planes planes(const std::uint8_t *p) {
        return byChannel<F>(load<F>(p));
    }
    template <FormatSuffix F> static void storeFloatPlanes(std::uint8_t *p, const Planes &v) {
        storeFloat(p, byPosition<F>(v));
    }
};

} // namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide16

#endif

#if defined(VEK_MOTION_WIDE)

namespace Vek::Kernels::VEK_TIER_NS::Motion {

// The similarity of the pixel pairs of one register width W (Wide::Lanes, Wide16::Lanes) at
// the given addresses, which both images hold.
template <class W, FormatSuffix F, bool MultAdd>
inline typename W::V similarityAt(float k, const std::uint8_t *p0, const std::uint8_t *p1) {
    const auto a = W::template planes<F>(p0);
    if constexpr (MultAdd) {
        constexpr FormatSuffix Sum = Format<F>::traits.floatFormat;
        return similarity(k, a, unmultiplied<F>(a, W::template planes<Sum>(p1)));
    } else {
        return similarity(k, a, W::template planes<F>(p1));
    }
}

// The masked accumulation step on the pixels of one register width (see Motion::outputRow):
// v the mask as computed, f0 the frame at p0, f1 the float sum at p1, the float result at out.
template <class W, FormatSuffix F>
inline void multAddAt(std::uint8_t *out, const std::uint8_t *p0, const std::uint8_t *p1, typename W::V v, float w) {
    constexpr FormatSuffix Sum = Format<F>::traits.floatFormat;
    W::template storeFloatPlanes<Sum>(
        out, maskedStep(W::template planes<F>(p0), W::template planes<Sum>(p1), stored<F>(v), w));
}

} // namespace Vek::Kernels::VEK_TIER_NS::Motion

#endif
