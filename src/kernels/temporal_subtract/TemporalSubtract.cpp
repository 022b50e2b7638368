// Temporal subtract and unmultiply, the last steps of the temporal average.
//   TemporalSubtract (in0 the current frame, in1 the float average):
//     t = in0.a * in1.a (rounded); colour = fma(-in0.c, t, in1.c); alpha = in1.a
//   TemporalUnmult (in0 a frame in the layer format, in1 the premultiplied float average;
//   out in the layer format):
//     r = 1 / in1.a where in1.a > 0, else 1; colour = in1.c * r (never in1.c / in1.a);
//     alpha = in0's alpha (float bits copied; integer formats store it through the
//     quantizer, scaled back by the white level)

#include "kernels/temporal_subtract/TemporalSubtract.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/common/InterleavedWalk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Exact negation (a product with -1 rounds nothing).
inline F4 negate(F4 a) {
    return mul(a, splat(-1.0f));
}

// 1 / a in the lanes where a > 0 (an ordered comparison: false for zeros, negatives and NaN),
// 1 elsewhere. The division of the other lanes is computed and thrown away.
inline F4 reciprocalWherePositive(F4 a) {
#if defined(VEK_TIER_PORTABLE)
    F4 r;
    for (int k = 0; k < 4; ++k)
        r.v[k] = a.v[k] > 0.0f ? 1.0f / a.v[k] : 1.0f;
    return r;
#else
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 positive = _mm_cmpgt_ps(a.v, _mm_setzero_ps());
    const __m128 q = _mm_div_ps(one, a.v);
    return F4{_mm_or_ps(_mm_and_ps(positive, q), _mm_andnot_ps(positive, one))};
#endif
}

struct SubtractOp {
    Planar operator()(const Planar &frame, const Planar &avg) const {
        const F4 t = mul(frame.alpha, avg.alpha);
        return Planar{fmadd(negate(frame.red), t, avg.red), fmadd(negate(frame.green), t, avg.green),
                      fmadd(negate(frame.blue), t, avg.blue), avg.alpha};
    }
#if defined(VEK_TIER_AVX512)
    // The same on groups in memory order (see InterleavedWalk.h); the alpha lane keeps avg's.
    template <int A> __m512 interleaved(__m512 frame, __m512 avg) const {
        const __m512 t = _mm512_mul_ps(everyLaneOf<A>(frame), everyLaneOf<A>(avg));
        const __m512 c = _mm512_fmadd_ps(_mm512_mul_ps(frame, _mm512_set1_ps(-1.0f)), t, avg);
        return _mm512_mask_mov_ps(c, kAlphaLanes<A>, avg);
    }
#endif
};

struct UnmultOp {
    Planar operator()(const Planar &frame, const Planar &avg) const {
        const F4 r = reciprocalWherePositive(avg.alpha);
        return Planar{mul(avg.red, r), mul(avg.green, r), mul(avg.blue, r), frame.alpha};
    }
#if defined(VEK_TIER_AVX512)
    // The same on groups in memory order; the alpha lane keeps the frame's.
    template <int A> __m512 interleaved(__m512 frame, __m512 avg) const {
        const __m512 a = everyLaneOf<A>(avg), one = _mm512_set1_ps(1.0f);
        const __mmask16 positive = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ);
        const __m512 r = _mm512_mask_div_ps(one, positive, one, a);
        return _mm512_mask_mov_ps(_mm512_mul_ps(avg, r), kAlphaLanes<A>, frame);
    }
#endif
};

template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

// Subtract writes the float format, Unmult the layer format.
template <FormatSuffix F, class Op, FormatSuffix Out> struct Pointwise {
    static bool band(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,
                     Image::Progress &progress) {
        const IP::ImageRef *const inputs[] = {&in0, &in1};
        return walkInterleavedBand<Out, F, kAcc<F>>(Op{}, out, inputs, band, progress);
    }
    static void row(const IP::Rect &band, RowCursor &out, RowCursor &in0, RowCursor &in1) {
        walkCursorRow<Out, F, kAcc<F>>(Op{}, band, out, in0, in1);
    }
    static void group(RowCursor &out, RowCursor &in0, RowCursor &in1) {
        cursorGroup<Out, F, kAcc<F>>(Op{}, out, in0, in1);
    }
    static void span(const RowSpan &out, const RowSpan &in0, const RowSpan &in1) {
        spanGroup<Out, F, kAcc<F>>(Op{}, out, in0, in1);
    }
};

template <FormatSuffix F> using Subtract = Pointwise<F, SubtractOp, kAcc<F>>;
template <FormatSuffix F> using Unmult = Pointwise<F, UnmultOp, F>;

} // namespace

#define VEK_SUBTRACT_FORMAT(suffix, kind, red, white)                                                                  \
    bool temporalSubtractKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,   \
                                         const IP::Rect &band, Image::Progress &progress, void *) {                    \
        return Subtract<FormatSuffix::suffix>::band(out, in0, in1, band, progress);                                    \
    }                                                                                                                  \
    void temporalSubtractRow_##suffix(const IP::Rect &band, std::int32_t, RowCursor &out, RowCursor &in0,             \
                                      RowCursor &in1) {                                                                \
        Subtract<FormatSuffix::suffix>::row(band, out, in0, in1);                                                      \
    }                                                                                                                  \
    void temporalSubtractPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1) {                           \
        Subtract<FormatSuffix::suffix>::group(out, in0, in1);                                                          \
    }                                                                                                                  \
    bool temporalUnmultKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,     \
                                       const IP::Rect &band, Image::Progress &progress, void *) {                      \
        return Unmult<FormatSuffix::suffix>::band(out, in0, in1, band, progress);                                      \
    }                                                                                                                  \
    void temporalUnmultRow_##suffix(const IP::Rect &band, std::int32_t, RowCursor &out, RowCursor &in0,               \
                                    RowCursor &in1) {                                                                  \
        Unmult<FormatSuffix::suffix>::row(band, out, in0, in1);                                                        \
    }                                                                                                                  \
    void temporalUnmultPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1) {                             \
        Unmult<FormatSuffix::suffix>::group(out, in0, in1);                                                            \
    }                                                                                                                  \
    void temporalUnmultPixels4Checked_##suffix(const RowSpan &out, const RowSpan &in0, const RowSpan &in1) {          \
        Unmult<FormatSuffix::suffix>::span(out, in0, in1);                                                             \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_SUBTRACT_FORMAT)
#undef VEK_SUBTRACT_FORMAT

bool temporalSubtractEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                           const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,
                           std::uint64_t *) {
    noteTierRan(kTierIndex);
    switch (format) {
#define VEK_SUBTRACT_CASE(suffix, kind, red, white)                                                                    \
    case FormatSuffix::suffix:                                                                                         \
        return temporalSubtractKernel_##suffix(out, in0, in1, band, progress, nullptr);
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_SUBTRACT_CASE)
#undef VEK_SUBTRACT_CASE
    }
    return false;
}

bool temporalUnmultEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                         const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, std::uint64_t *) {
    noteTierRan(kTierIndex);
    switch (format) {
#define VEK_UNMULT_CASE(suffix, kind, red, white)                                                                      \
    case FormatSuffix::suffix:                                                                                         \
        return temporalUnmultKernel_##suffix(out, in0, in1, band, progress, nullptr);
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_UNMULT_CASE)
#undef VEK_UNMULT_CASE
    }
    return false;
}

} // namespace Vek::Kernels::VEK_TIER_NS
