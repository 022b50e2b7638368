#pragma once

// What the four high-pass kernels share: the images' formats, the row pass over per-image
// spans, the masked and full groups, and the few vector steps their arithmetic needs beyond
// the common layer. out, in0 and in1 are in the layer format; in2, the detail, is four floats
// per pixel in the same channel order.

#include <cmath>
#include <cstdint>

#include "kernels/common/InterleavedWalk.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/highpass/HighPass.h"

namespace Vek::Kernels::VEK_TIER_NS::HighPass {

template <FormatSuffix F> constexpr FormatSuffix kDetail = Format<F>::traits.floatFormat;

// ---- vector steps -------------------------------------------------------------------------

#if defined(VEK_TIER_PORTABLE)

inline F4 minus(F4 a, F4 b) {
    return F4{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline F4 negated(F4 a) {
    return F4{{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}};
}
// 1 / a where a > 0 (an ordered comparison: zero, negative and NaN alphas give 1).
inline F4 unpremultiplyFactor(F4 a) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] > 0.0f ? 1.0f / a.v[i] : 1.0f;
    return r;
}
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

inline F4 minus(F4 a, F4 b) {
    return F4{_mm_sub_ps(a.v, b.v)};
}
inline F4 negated(F4 a) {
    return F4{_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))};
}
inline F4 unpremultiplyFactor(F4 a) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 positive = _mm_cmpgt_ps(a.v, _mm_setzero_ps());
    // The quotient is computed in every lane; lanes that fail the test take 1.
    const __m128 q = _mm_div_ps(one, a.v);
    return F4{_mm_or_ps(_mm_and_ps(positive, q), _mm_andnot_ps(positive, one))};
}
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

// The detail of AddHighPass: in2 - in1 in every lane.
inline __m512 plainDetail(__m512 in1, __m512 in2) {
    return _mm512_sub_ps(in2, in1);
}

// The detail of the N kernels: fma(u, in2, -in1), u = 1 / in2's alpha where that is > 0,
// else 1, in every lane of its pixel.
template <int A> inline __m512 unpremultipliedDetail(__m512 in1, __m512 in2) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 alpha = everyLaneOf<A>(in2);
    const __mmask16 positive = _mm512_cmp_ps_mask(alpha, _mm512_setzero_ps(), _CMP_GT_OQ);
    const __m512 u = _mm512_mask_div_ps(one, positive, one, alpha);
    return _mm512_fmadd_ps(u, in2, _mm512_xor_ps(in1, _mm512_set1_ps(-0.0f)));
}

// in0 + d, alpha in0's.
template <int A> inline __m512 addDetail(__m512 in0, __m512 d) {
    return _mm512_mask_blend_ps(kAlphaLanes<A>, _mm512_add_ps(in0, d), in0);
}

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

// ---- the row pass -------------------------------------------------------------------------

inline ImageRow spanRow(const RowSpan &s) {
    if (!s.rowStart || s.end <= s.begin)
        return ImageRow{std::uintptr_t(s.rowStart), 0, 0};
    return ImageRow{std::uintptr_t(s.rowStart), s.begin, s.end};
}

// One band row over the images' own spans (lanes outside an input's span read as 0 and are
// never touched; only lanes inside out's span are stored). The cursors end behind the row's
// last group.
template <FormatSuffix F, class Op>
void row(const Op &op, const IP::Rect &band, const RowSpan &out, const RowSpan &in0, const RowSpan &in1,
         const RowSpan &in2) {
    const std::int64_t width = std::int64_t(band.x1) - band.x0;
    const ImageRow rows[] = {spanRow(out), spanRow(in0), spanRow(in1), spanRow(in2)};
    std::int64_t groups = 0;
    if (rows[0].lo < rows[0].hi)
        groups = walkRow<F, F, F, kDetail<F>>(op, rows, width);
    const std::int64_t head = groups > 0 ? std::int64_t(rows[0].rowStart % 16) / Format<F>::pixelBytes : 0;
    const std::int64_t end = 4 * groups - head;
    *out.current = out.rowStart + end * Format<F>::pixelBytes;
    *in0.current = in0.rowStart + end * Format<F>::pixelBytes;
    *in1.current = in1.rowStart + end * Format<F>::pixelBytes;
    *in2.current = in2.rowStart + end * Format<kDetail<F>>::pixelBytes;
}

// One group at the cursors, each image limited to its span whatever the checked flag says.
template <FormatSuffix F, class Op>
void maskedGroup(const Op &op, const RowSpan &out, const RowSpan &in0, const RowSpan &in1, const RowSpan &in2) {
    const ImageRow rows[] = {spanRow(out), spanRow(in0), spanRow(in1), spanRow(in2)};
    const std::int64_t column = cursorIndex<F>(out);
    boundedStep<F, F, F, kDetail<F>>(op, rows, column, std::make_index_sequence<3>{});
}

template <FormatSuffix F, class Op>
void fullGroup(const Op &op, RowCursor &out, RowCursor &in0, RowCursor &in1, RowCursor &in2) {
    cursorGroup<F, F, F, kDetail<F>>(op, out, in0, in1, in2);
}

template <FormatSuffix F, class Op>
bool band(const Op &op, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
          const IP::ImageRef &in2, const IP::Rect &rect, Image::Progress &progress) {
    const IP::ImageRef *const inputs[] = {&in0, &in1, &in2};
    return walkInterleavedBand<F, F, F, kDetail<F>>(op, out, inputs, rect, progress);
}

} // namespace Vek::Kernels::VEK_TIER_NS::HighPass
