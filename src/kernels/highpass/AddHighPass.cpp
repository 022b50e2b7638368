// AddHighPass and AddHighPassN: add the detail in2, less the reference in1, onto in0; the
// alpha is in0's.
//   AddHighPass:  d = in2 - in1;                                   out = in0 + d
//   AddHighPassN: u = 1 / in2.alpha where in2.alpha > 0, else 1;   d = fma(u, in2, -in1);  out = in0 + d
// Every step is rounded on its own in single precision; the fused step is a multiply and an
// add in the SSE builds.

#include "kernels/highpass/HighPassFrame.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Stateless functor for the plain form, handed to the band and row drivers of HighPassFrame.h. The
// planar operator and the AVX-512 member compute the same formula on two data layouts, so a change
// to one has to be made in the other.
struct AddHighPassOp {
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        using HighPass::minus;
        // The difference is taken before the sum, and regrouping would round differently. With in0
        // 0.5, in1 0.25 and in2 0.375 the detail is 0.125 and the result 0.625. Nothing clamps the
        // sum here.
        return Planar{add(in0.red, minus(in2.red, in1.red)), add(in0.green, minus(in2.green, in1.green)),
                      add(in0.blue, minus(in2.blue, in1.blue)), in0.alpha};
    }
#if defined(VEK_TIER_AVX512)
    // Works on sixteen floats at once, that is four whole pixels with their channels still
    // interleaved.
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 in2) const {
        // The subtraction is alike in all lanes and needs no A; the add does, because alpha must
        // come from in0 instead of the sum.
        return HighPass::addDetail<A>(in0, HighPass::plainDetail(in1, in2));
    }
#endif
};

// The form for a detail image whose colours are premultiplied by its alpha: in2 is divided by its
// own alpha before in1 is subtracted, while in0 and in1 are used as they are.
struct AddHighPassNOp {
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        using HighPass::negated;
        // One factor per pixel, shared by the three colours. An in2 alpha of 0 gives 1, so the
        // formula falls back to the plain difference instead of dividing by zero.
        const F4 u = HighPass::unpremultiplyFactor(in2.alpha);
        // Negating in1 turns the multiply-add into u * in2 - in1. With in2 red 0.25 at alpha 0.5,
        // u is 2; less an in1 red of 0.25 the detail is 0.25, and an in0 red of 0.5 becomes 0.75.
        return Planar{add(in0.red, fmadd(u, in2.red, negated(in1.red))),
                      add(in0.green, fmadd(u, in2.green, negated(in1.green))),
                      add(in0.blue, fmadd(u, in2.blue, negated(in1.blue))), in0.alpha};
    }
#if defined(VEK_TIER_AVX512)
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 in2) const {
        // Here the detail step needs A too, since the factor is read from the alpha lanes of in2.
        return HighPass::addDetail<A>(in0, HighPass::unpremultipliedDetail<A>(in1, in2));
    }
#endif
};

} // namespace

// Per pixel format, both forms get a band kernel and a row routine, and the N form also gets
// routines for a masked and a full group. The unnamed pointer, integer and float parameters are
// ignored. The full-group routine takes its cursors by non-const reference, unlike the spans, so
// the callee can move them.
#define VEK_ADD_HIGH_PASS(suffix, kind, red, white)                                                                    \
    bool addHighPassKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,         \
                                    const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress, void *,  \
                                    float, float) {                                                                    \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassOp{}, out, in0, in1, in2, band, progress);              \
    }                                                                                                                  \
    void addHighPassRow_##suffix(const IP::Rect &band, std::int32_t, const RowSpan &out, const RowSpan &in0,           \
                                 const RowSpan &in1, const RowSpan &in2) {                                             \
        HighPass::row<FormatSuffix::suffix>(AddHighPassOp{}, band, out, in0, in1, in2);                                \
    }                                                                                                                  \
    bool addHighPassNKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress, void *, \
                                     float, float) {                                                                   \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassNOp{}, out, in0, in1, in2, band, progress);             \
    }                                                                                                                  \
    void addHighPassNRow_##suffix(const IP::Rect &band, std::int32_t, const RowSpan &out, const RowSpan &in0,          \
                                  const RowSpan &in1, const RowSpan &in2) {                                            \
        HighPass::row<FormatSuffix::suffix>(AddHighPassNOp{}, band, out, in0, in1, in2);                               \
    }                                                                                                                  \
    void addHighPassNPixels4Masked_##suffix(const RowSpan &out, const RowSpan &in0, const RowSpan &in1,                \
                                            const RowSpan &in2) {                                                      \
        HighPass::maskedGroup<FormatSuffix::suffix>(AddHighPassNOp{}, out, in0, in1, in2);                             \
    }                                                                                                                  \
    void addHighPassNPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1, RowCursor &in2) {                \
        HighPass::fullGroup<FormatSuffix::suffix>(AddHighPassNOp{}, out, in0, in1, in2);                               \
    }
// Each suffix in the list must also name a FormatSuffix enumerator, as the macro uses it for both.
VEK_FOR_EACH_PIXEL_FORMAT(VEK_ADD_HIGH_PASS)
#undef VEK_ADD_HIGH_PASS

bool addHighPassEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                      const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress,
                      std::uint64_t *) {
    // Turns the run-time format into F and returns the result of the band call; the captures are
    // references, so the lambda must not outlive this call.
    return tierEntry(format, [&]<FormatSuffix F>() {
        return HighPass::band<F>(AddHighPassOp{}, out, in0, in1, in2, band, progress);
    });
}

bool addHighPassNEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                       const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                       Image::Progress &progress, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        // Differs from addHighPassEntry in the functor alone; the image order out, in0, in1, in2
        // is the same.
        return HighPass::band<F>(AddHighPassNOp{}, out, in0, in1, in2, band, progress);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
