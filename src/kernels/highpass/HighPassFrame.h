#pragma once

// The arithmetic of the threshold kernels beyond the common layer: the weight constant, the
// weighted add on planes and, in the AVX-512 build, on groups in memory order.

#include <cmath>
#include <cstdint>

#include "kernels/common/InterleavedWalk.h"

namespace Vek::Kernels::VEK_TIER_NS::HighPass {

// ---- vector steps -------------------------------------------------------------------------

#if defined(VEK_TIER_PORTABLE)

// p, except where p is NaN although s is not (an infinite length against a zero constant):
// there the exponent is 0.
inline F4 exponentOf(F4 s, F4 p) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = (p.v[i] != p.v[i] && s.v[i] == s.v[i]) ? 0.0f : p.v[i];
    return r;
}
// where w == 0 base, else sum.
inline F4 whereZero(F4 w, F4 base, F4 sum) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = w.v[i] == 0.0f ? base.v[i] : sum.v[i];
    return r;
}

#else

inline F4 exponentOf(F4 s, F4 p) {
    const __m128 fix = _mm_and_ps(_mm_cmpunord_ps(p.v, p.v), _mm_cmpord_ps(s.v, s.v));
    return F4{_mm_andnot_ps(fix, p.v)};
}
inline F4 whereZero(F4 w, F4 base, F4 sum) {
    const __m128 zero = _mm_cmpeq_ps(w.v, _mm_setzero_ps());
    return F4{_mm_or_ps(_mm_and_ps(zero, base.v), _mm_andnot_ps(zero, sum.v))};
}

#endif

// ---- arithmetic shared by the threshold kernels -------------------------------------------

// k = -0.5 / max(x * x, 0.001), each step rounded to single precision. A NaN x gives -0, a
// weight of 1 everywhere, as the node gives a NaN threshold the unweighted kernel; so does
// a threshold whose square overflows.
inline float weightConstant(float x) {
    if (x != x)
        return -0.0f;
    float q = x * x;
    q = q > 0.001f ? q : 0.001f;
    return -0.5f / q;
}

// Adds the detail d onto in0, weighted by exp(k * |d|^2); alpha is in0's. A weight of 0 leaves
// in0 as it is (also for an infinite d, where w * d alone would be NaN). The exponential is
// the layer's fastExp, the same bits in every tier: a C library expf call per lane made the
// threshold kernels several times slower than the unweighted ones.
inline Planar addWeighted(const Planar &in0, F4 dR, F4 dG, F4 dB, float k) {
    const F4 s = fmadd(dB, dB, fmadd(dG, dG, mul(dR, dR)));
    const F4 p = mul(s, splat(k));
    // s * k is NaN for a non-NaN s only where k is 0 (s infinite), and k is the call's own
    // constant: the fix-up stays off the usual path, where every step lengthens the chain of
    // dependent steps that the kernel's time follows.
    const F4 w = fastExp(k == 0.0f ? exponentOf(s, p) : p);
    return Planar{whereZero(w, in0.red, fmadd(w, dR, in0.red)), whereZero(w, in0.green, fmadd(w, dG, in0.green)),
                  whereZero(w, in0.blue, fmadd(w, dB, in0.blue)), in0.alpha};
}

// ---- the same on groups in memory order (AVX-512, see InterleavedWalk.h) ----------------

#if defined(VEK_TIER_AVX512)

// addWeighted on N (1 or 4) consecutive groups. The squared length of a pixel's detail is
// summed in every lane of the pixel; for four groups the sums are gathered into one register
// (group g's pixel p in lane 4p + g), so one exponential serves sixteen pixels, and each
// group's weights are copied back out of its lanes.
template <FormatSuffix F, int N>
inline void addWeightedGroups(const __m512 (&in0)[N], const __m512 (&d)[N], float k, __m512 (&out)[N]) {
    constexpr FormatTraits t = Format<F>::traits;
    __m512 s[N];
    for (int g = 0; g < N; ++g) {
        const __m512 r = everyLaneOf<t.redPos>(d[g]), gr = everyLaneOf<t.greenPos>(d[g]),
                     b = everyLaneOf<t.bluePos>(d[g]);
        s[g] = _mm512_fmadd_ps(b, b, _mm512_fmadd_ps(gr, gr, _mm512_mul_ps(r, r)));
    }
    __m512 all = s[0];
    if constexpr (N == 4) {
        all = _mm512_mask_blend_ps(0x2222, all, s[1]);
        all = _mm512_mask_blend_ps(0x4444, all, s[2]);
        all = _mm512_mask_blend_ps(0x8888, all, s[3]);
    }
    __m512 p = _mm512_mul_ps(all, _mm512_set1_ps(k));
    if (k == 0.0f) {
        // As exponentOf: an infinite length against a zero constant gives the exponent 0.
        const __mmask16 fix = _mm512_cmp_ps_mask(p, p, _CMP_UNORD_Q) & _mm512_cmp_ps_mask(all, all, _CMP_ORD_Q);
        p = _mm512_mask_blend_ps(fix, p, _mm512_setzero_ps());
    }
    const __m512 weights = fastExp(F16{p}).v;
    [&]<int... G>(std::integer_sequence<int, G...>) {
        ((out[G] =
              [&] {
                  const __m512 w = N == 1 ? weights : everyLaneOf<G>(weights);
                  const __mmask16 zero = _mm512_cmp_ps_mask(w, _mm512_setzero_ps(), _CMP_EQ_OQ);
                  const __m512 sum = _mm512_mask_blend_ps(zero, _mm512_fmadd_ps(w, d[G], in0[G]), in0[G]);
                  return _mm512_mask_blend_ps(kAlphaLanes<t.alphaPos>, sum, in0[G]);
              }()),
         ...);
    }
    (std::make_integer_sequence<int, N>{});
}

#endif

} // namespace Vek::Kernels::VEK_TIER_NS::HighPass
