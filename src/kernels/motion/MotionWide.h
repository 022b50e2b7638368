#pragma once

// The motion kernels' per-pixel work on eight pixels at a time, one channel per register, in
// the AVX2 and AVX-512 builds. The four-lane layer holds one pixel's channels, so the
// similarity, which combines a pixel's channels, spent most of its instructions turning
// groups into planes and back; here a row of eight pixels is split into four planes of
// eight lanes with a few shuffles and every step runs on eight pixels. Each lane does
// exactly the operations, in the same order, that the four-lane forms in MotionFrame.h do
// per channel, so the bits are the same.

#include <cstdint>

#include "kernels/common/Pixels.h"

#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
#define VEK_MOTION_WIDE 1

namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide {

// Eight pixels as four planes, by memory position.
struct Positions {
    __m256 p[4];
};

// Eight pixels as channel planes.
struct Planes {
    __m256 red, green, blue, alpha;
};

template <FormatSuffix F> inline Planes byChannel(const Positions &v) {
    constexpr FormatTraits t = Format<F>::traits;
    return Planes{v.p[t.redPos], v.p[t.greenPos], v.p[t.bluePos], v.p[t.alphaPos]};
}

template <FormatSuffix F> inline Positions byPosition(const Planes &v) {
    constexpr FormatTraits t = Format<F>::traits;
    Positions r;
    r.p[t.redPos] = v.red;
    r.p[t.greenPos] = v.green;
    r.p[t.bluePos] = v.blue;
    r.p[t.alphaPos] = v.alpha;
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

// The one quantizer (quantizeBody) on eight lanes: v times the white level, clamped to
// [0, white] with a NaN giving 0, rounded half to even; the result an exact integer.
template <FormatSuffix F> inline __m256 quantized(__m256 v) {
    const __m256 white = _mm256_set1_ps(Format<F>::white);
    const __m256 c = _mm256_max_ps(_mm256_min_ps(white, _mm256_mul_ps(v, white)), _mm256_setzero_ps());
    return _mm256_round_ps(c, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// A value as it reads back after a store in format F (an integer format's quantizer, then
// the load's scaling; float as it is).
template <FormatSuffix F> inline __m256 stored(__m256 v) {
    if constexpr (Format<F>::kind == SampleKind::F32)
        return v;
    else
        return _mm256_mul_ps(quantized<F>(v), _mm256_set1_ps(Format<F>::scale));
}

// Eight pixels of format F that each hold v in all four channels.
template <FormatSuffix F> inline void storeSplat(std::uint8_t *p, __m256 v) {
    if constexpr (Format<F>::kind == SampleKind::F32) {
        storeFloat(p, Positions{{v, v, v, v}});
    } else if constexpr (Format<F>::kind == SampleKind::U16 || Format<F>::kind == SampleKind::S16) {
        // The quantized value lies in [0, white], which both 16-bit kinds hold as it is.
        const __m256i q = _mm256_cvttps_epi32(quantized<F>(v));
        const __m256i pair = _mm256_or_si256(q, _mm256_slli_epi32(q, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                            _mm256_permutevar8x32_epi32(pair, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32),
                            _mm256_permutevar8x32_epi32(pair, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
    } else {
        static_assert(Format<F>::kind == SampleKind::U8);
        const __m256i q = _mm256_cvttps_epi32(quantized<F>(v));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_mullo_epi32(q, _mm256_set1_epi32(0x01010101)));
    }
}

// min(|t|, 1), a NaN t giving 1 (min answers its second operand when either is NaN).
inline __m256 fullAtOne(__m256 t) {
    return _mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), t), _mm256_set1_ps(1.0f));
}

inline __m256 negated(__m256 a) {
    return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f));
}

inline __m256 similarity(float k, const Planes &a, const Planes &b) {
    const __m256 kk = _mm256_set1_ps(k);
    const __m256 mR = fullAtOne(_mm256_mul_ps(_mm256_sub_ps(a.red, b.red), kk));
    const __m256 mG = fullAtOne(_mm256_mul_ps(_mm256_sub_ps(a.green, b.green), kk));
    const __m256 mB = fullAtOne(_mm256_mul_ps(_mm256_sub_ps(a.blue, b.blue), kk));
    const __m256 mA = fullAtOne(_mm256_mul_ps(_mm256_sub_ps(a.alpha, b.alpha), kk));
    __m256 p = _mm256_sub_ps(_mm256_set1_ps(1.0f), mR);
    p = _mm256_fmadd_ps(negated(mG), p, p);
    p = _mm256_fmadd_ps(negated(mB), p, p);
    return _mm256_fmadd_ps(negated(mA), p, p);
}

// The running sum as the TemporalUnmult node stores it in the frame's format (see
// Motion::unmultiplied).
template <FormatSuffix F> inline Planes unmultiplied(const Planes &frame, const Planes &sum) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 positive = _mm256_cmp_ps(sum.alpha, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 r = _mm256_blendv_ps(one, _mm256_div_ps(one, sum.alpha), positive);
    return Planes{stored<F>(_mm256_mul_ps(sum.red, r)), stored<F>(_mm256_mul_ps(sum.green, r)),
                  stored<F>(_mm256_mul_ps(sum.blue, r)), stored<F>(frame.alpha)};
}

// The similarity of the eight pixel pairs at the given addresses, which both images hold.
template <FormatSuffix F, bool MultAdd>
inline __m256 similarityAt(float k, const std::uint8_t *p0, const std::uint8_t *p1) {
    const Planes a = byChannel<F>(load<F>(p0));
    if constexpr (MultAdd) {
        constexpr FormatSuffix Sum = Format<F>::traits.floatFormat;
        return similarity(k, a, unmultiplied<F>(a, byChannel<Sum>(load<Sum>(p1))));
    } else {
        return similarity(k, a, byChannel<F>(load<F>(p1)));
    }
}

// The masked accumulation step on eight pixels (see Motion::outputRow): v the mask as
// computed, f0 the frame at p0, f1 the float sum at p1, the float result at out.
template <FormatSuffix F>
inline void multAddAt(std::uint8_t *out, const std::uint8_t *p0, const std::uint8_t *p1, __m256 v, float w) {
    constexpr FormatSuffix Sum = Format<F>::traits.floatFormat;
    const __m256 m = stored<F>(v);
    const Planes f0 = byChannel<F>(load<F>(p0));
    const Planes f1 = byChannel<Sum>(load<Sum>(p1));
    const __m256 t = _mm256_mul_ps(f0.alpha, _mm256_set1_ps(w));
    const Planes r{
        _mm256_fmadd_ps(f0.red, t, _mm256_mul_ps(f1.red, m)), _mm256_fmadd_ps(f0.green, t, _mm256_mul_ps(f1.green, m)),
        _mm256_fmadd_ps(f0.blue, t, _mm256_mul_ps(f1.blue, m)), _mm256_add_ps(_mm256_mul_ps(f1.alpha, m), t)};
    storeFloat(out, byPosition<Sum>(r));
}

} // namespace Vek::Kernels::VEK_TIER_NS::Motion::Wide

#endif
