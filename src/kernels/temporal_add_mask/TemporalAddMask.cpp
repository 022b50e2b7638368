// Masked weighted adds, the motion-masked steps of the temporal average. m is the alpha of
// the mask (layer format), in1 the float accumulator:
//   TemporalAddMask (in0 float):        out.c = fma(in0.c, w, m * in1.c) on all four channels
//   TemporalMultAddMask (in0 a frame):  t = a0 * w; colour = fma(c0, t, in1.c * m);
//                                       alpha = in1.a * m + t (never fused)
// Every product outside a fused step is rounded on its own.

#include <type_traits>

#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/common/InterleavedWalk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct AddMaskOp {
    const float *w;
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &mask) const {
        const F4 m = mask.alpha, ww = splat(*w);
        return Planar{fmadd(in0.red, ww, mul(m, in1.red)), fmadd(in0.green, ww, mul(m, in1.green)),
                      fmadd(in0.blue, ww, mul(m, in1.blue)), fmadd(in0.alpha, ww, mul(m, in1.alpha))};
    }
#if defined(VEK_TIER_AVX512)
    // The same on groups in memory order (see InterleavedWalk.h).
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 mask) const {
        return _mm512_fmadd_ps(in0, _mm512_set1_ps(*w), _mm512_mul_ps(everyLaneOf<A>(mask), in1));
    }
#endif
};

struct MultAddMaskOp {
    const float *w;
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &mask) const {
        const F4 m = mask.alpha;
        const F4 t = mul(in0.alpha, splat(*w));
        return Planar{fmadd(in0.red, t, mul(in1.red, m)), fmadd(in0.green, t, mul(in1.green, m)),
                      fmadd(in0.blue, t, mul(in1.blue, m)), add(mul(in1.alpha, m), t)};
    }
#if defined(VEK_TIER_AVX512)
    // The same on groups in memory order: the colour lanes take the fused step, the alpha lane
    // the sum.
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 mask) const {
        const __m512 t = _mm512_mul_ps(everyLaneOf<A>(in0), _mm512_set1_ps(*w));
        const __m512 kept = _mm512_mul_ps(in1, everyLaneOf<A>(mask));
        return _mm512_mask_add_ps(_mm512_fmadd_ps(in0, t, kept), kAlphaLanes<A>, kept, t);
    }
#endif
};

template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

// AddMask: in0 and in1 float, the mask in F. MultAddMask: in0 and the mask in F.
template <FormatSuffix F, bool Mult> struct Masked {
    static constexpr FormatSuffix in0 = Mult ? F : kAcc<F>;
    using Op = std::conditional_t<Mult, MultAddMaskOp, AddMaskOp>;
    static bool band(const IP::ImageRef &out, const IP::ImageRef &a, const IP::ImageRef &b, const IP::ImageRef &mask,
                     const IP::Rect &band, Image::Progress &progress, float w) {
        const IP::ImageRef *const inputs[] = {&a, &b, &mask};
        return walkInterleavedBand<kAcc<F>, in0, kAcc<F>, F>(Op{&w}, out, inputs, band, progress);
    }
    static void row(const IP::Rect &band, const float *w, RowCursor &out, RowCursor &a, RowCursor &b,
                    RowCursor &mask) {
        walkCursorRow<kAcc<F>, in0, kAcc<F>, F>(Op{w}, band, out, a, b, mask);
    }
    static void group(const float *w, RowCursor &out, RowCursor &a, RowCursor &b, RowCursor &mask) {
        cursorGroup<kAcc<F>, in0, kAcc<F>, F>(Op{w}, out, a, b, mask);
    }
    static void span(const float *w, const RowSpan &out, const RowSpan &a, const RowSpan &b, const RowSpan &mask) {
        spanGroup<kAcc<F>, in0, kAcc<F>, F>(Op{w}, out, a, b, mask);
    }
};

} // namespace

#define VEK_MASK_DEFINE(suffix, NAME, MULT)                                                                            \
    bool NAME##Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,             \
                               const IP::ImageRef &mask, const IP::Rect &band, Image::Progress &progress, float w,     \
                               void *) {                                                                               \
        return Masked<FormatSuffix::suffix, MULT>::band(out, in0, in1, mask, band, progress, w);                       \
    }                                                                                                                  \
    void NAME##Row_##suffix(const IP::Rect &band, std::int32_t, const float *w, RowCursor &out, RowCursor &in0,       \
                            RowCursor &in1, RowCursor &mask) {                                                         \
        Masked<FormatSuffix::suffix, MULT>::row(band, w, out, in0, in1, mask);                                         \
    }                                                                                                                  \
    void NAME##Pixels4_##suffix(const float *w, RowCursor &out, RowCursor &in0, RowCursor &in1, RowCursor &mask) {    \
        Masked<FormatSuffix::suffix, MULT>::group(w, out, in0, in1, mask);                                             \
    }                                                                                                                  \
    void NAME##Pixels4Checked_##suffix(const float *w, const RowSpan &out, const RowSpan &in0, const RowSpan &in1,    \
                                       const RowSpan &mask) {                                                          \
        Masked<FormatSuffix::suffix, MULT>::span(w, out, in0, in1, mask);                                              \
    }
#define VEK_MASK_FORMAT(suffix, kind, red, white)                                                                      \
    VEK_MASK_DEFINE(suffix, temporalAddMask, false)                                                                    \
    VEK_MASK_DEFINE(suffix, temporalMultAddMask, true)
VEK_FOR_EACH_PIXEL_FORMAT(VEK_MASK_FORMAT)
#undef VEK_MASK_FORMAT
#undef VEK_MASK_DEFINE

bool temporalAddMaskEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                          const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,
                          Image::Progress &progress, float w, bool multiply, std::uint64_t *) {
    noteTierRan(kTierIndex);
    switch (format) {
#define VEK_MASK_CASE(suffix, kind, red, white)                                                                        \
    case FormatSuffix::suffix:                                                                                         \
        return multiply ? temporalMultAddMaskKernel_##suffix(out, in0, in1, mask, band, progress, w, nullptr)          \
                        : temporalAddMaskKernel_##suffix(out, in0, in1, mask, band, progress, w, nullptr);
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_MASK_CASE)
#undef VEK_MASK_CASE
    }
    return false;
}

} // namespace Vek::Kernels::VEK_TIER_NS
