// AddHighPassThreshold and AddHighPassThresholdN: the detail d of AddHighPass and AddHighPassN
// weighted by a Gaussian of its length before it is added onto in0:
//   k = -0.5 / max(x * x, 0.001)               (once per call)
//   s = fma(dB, dB, fma(dG, dG, dR * dR));  w = e^(s * k);  out = fma(w, d, in0)
// The alpha is in0's. A weight of 0 leaves in0 unchanged, also where d is infinite. e^ is the
// vector layer's fastExp (within 1 ulp of expf, the same bits in every tier).

#include "kernels/highpass/HighPassFrame.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// The detail d of each form, planar (colour planes; the alpha plane is unused) and, in the
// AVX-512 build, on a group in memory order.
struct PlainDetail {
    // Static, so that WeightedOp can take the detail as a type and needs no object for it.
    static Planar of(const Planar &in1, const Planar &in2) {
        using HighPass::minus;
        // The fourth plane is filled from in2 just to complete the Planar; WeightedOp passes on
        // the three colour planes alone.
        return Planar{minus(in2.red, in1.red), minus(in2.green, in1.green), minus(in2.blue, in1.blue), in2.alpha};
    }
#if defined(VEK_TIER_AVX512)
    // A is unused here, but must stay in the signature because WeightedOp calls both detail types
    // as of<A>.
    template <int A> static __m512 of(__m512 in1, __m512 in2) {
        return HighPass::plainDetail(in1, in2);
    }
#endif
};

// Same interface as PlainDetail, so either can be plugged into WeightedOp. The division by alpha
// comes before the length is measured, so the weight depends on the unpremultiplied detail.
struct UnpremultipliedDetail {
    static Planar of(const Planar &in1, const Planar &in2) {
        using HighPass::negated;
        // Where the alpha of in2 is not above 0 the factor is 1, and the detail equals the plain
        // one.
        const F4 u = HighPass::unpremultiplyFactor(in2.alpha);
        // For in2 red 0.25 at alpha 0.5 and in1 red 0.25, this is 2 * 0.25 - 0.25 = 0.25.
        return Planar{fmadd(u, in2.red, negated(in1.red)), fmadd(u, in2.green, negated(in1.green)),
                      fmadd(u, in2.blue, negated(in1.blue)), in2.alpha};
    }
#if defined(VEK_TIER_AVX512)
    template <int A> static __m512 of(__m512 in1, __m512 in2) {
        // Takes A, unlike plainDetail, because the factor comes from the alpha lanes.
        return HighPass::unpremultipliedDetail<A>(in1, in2);
    }
#endif
};

// The weighted add of a detail onto in0 in layer format F: one group, or in the AVX-512
// build four at once with one exponential.
template <FormatSuffix F, class Detail> struct WeightedOp {
    // The derived constant, not the threshold x. It is negative, so the weight is 1 for a zero
    // detail and falls as the detail grows. A detail as long as x gets e^-0.5, about 0.61, and one
    // three times as long e^-4.5, about 0.01, as long as x * x is at least 0.001.
    float k;
    // Planar path, which uses F nowhere; the layer format matters to the AVX-512 members alone.
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        const Planar d = Detail::of(in1, in2);
        // All three colours share one weight, so the direction of the detail is kept. For x = 0.5,
        // k is -2; a detail of (0.5, 0.5, 0) has squared length 0.5 and weight e^-1, about 0.37,
        // so an in0 red of 0.5 becomes about 0.68.
        return HighPass::addWeighted(in0, d.red, d.green, d.blue, k);
    }
#if defined(VEK_TIER_AVX512)
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 in2) const {
        // One-element arrays, because addWeightedGroups takes its groups as arrays with the count
        // as a template argument. The template keyword is needed since Detail is a dependent type.
        const __m512 a[1] = {in0}, d[1] = {Detail::template of<A>(in1, in2)};
        __m512 r[1];
        // Fills r, which holds no defined value before this call.
        HighPass::addWeightedGroups<F, 1>(a, d, k, r);
        return r[0];
    }
    // Takes sixteen pixels, four per group. Each pixel needs one weight, so the sixteen exponents
    // fill one vector exactly, where a single group would use four of its lanes.
    template <int A> Groups4 interleaved4(const Groups4 &in0, const Groups4 &in1, const Groups4 &in2) const {
        __m512 d[4];
        // The details are worked out group by group and keep their index, so d[g] belongs to
        // in0.g[g].
        for (int g = 0; g < 4; ++g)
            d[g] = Detail::template of<A>(in1.g[g], in2.g[g]);
        Groups4 r;
        // Same k and same formula as the single-group call, with the results written straight into
        // the groups of r.
        HighPass::addWeightedGroups<F, 4>(in0.g, d, k, r.g);
        return r;
    }
#endif
};

// Both forms share the weighting code and differ just in the detail type, so a change in
// WeightedOp affects both.
template <FormatSuffix F> using AddHighPassThresholdOp = WeightedOp<F, PlainDetail>;
template <FormatSuffix F> using AddHighPassThresholdNOp = WeightedOp<F, UnpremultipliedDetail>;

} // namespace

// The band kernels receive the threshold x and derive k once before walking the band; their second
// float is ignored. The row and group routines receive k itself, already derived. Passing them x
// by mistake would compile, yet a positive value makes the exponent positive and the weights grow
// with the detail instead of fading. Each form gets four functions per format: band, row, masked
// group and full group.
#define VEK_ADD_HIGH_PASS_THRESHOLD(suffix, kind, red, white)                                                          \
    bool addHighPassThresholdKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                         \
                                             const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,   \
                                             Image::Progress &progress, void *, float x, float) {                      \
        const float k = HighPass::weightConstant(x);                                                                   \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassThresholdOp<FormatSuffix::suffix>{k}, out, in0, in1,    \
                                                    in2, band, progress);                                              \
    }                                                                                                                  \
    void addHighPassThresholdRow_##suffix(const IP::Rect &band, std::int32_t, const float &k, const RowSpan &out,      \
                                          const RowSpan &in0, const RowSpan &in1, const RowSpan &in2) {                \
        HighPass::row<FormatSuffix::suffix>(AddHighPassThresholdOp<FormatSuffix::suffix>{k}, band, out, in0, in1,      \
                                            in2);                                                                      \
    }                                                                                                                  \
    void addHighPassThresholdPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,            \
                                                    const RowSpan &in1, const RowSpan &in2) {                          \
        HighPass::maskedGroup<FormatSuffix::suffix>(AddHighPassThresholdOp<FormatSuffix::suffix>{k}, out, in0, in1,    \
                                                    in2);                                                              \
    }                                                                                                                  \
    void addHighPassThresholdPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,          \
                                              RowCursor &in2) {                                                        \
        HighPass::fullGroup<FormatSuffix::suffix>(AddHighPassThresholdOp<FormatSuffix::suffix>{k}, out, in0, in1,      \
                                                  in2);                                                                \
    }                                                                                                                  \
    bool addHighPassThresholdNKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                        \
                                              const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,  \
                                              Image::Progress &progress, void *, float x, float) {                     \
        const float k = HighPass::weightConstant(x);                                                                   \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassThresholdNOp<FormatSuffix::suffix>{k}, out, in0, in1,   \
                                                    in2, band, progress);                                              \
    }                                                                                                                  \
    void addHighPassThresholdNRow_##suffix(const IP::Rect &band, std::int32_t, const float &k, const RowSpan &out,     \
                                           const RowSpan &in0, const RowSpan &in1, const RowSpan &in2) {               \
        HighPass::row<FormatSuffix::suffix>(AddHighPassThresholdNOp<FormatSuffix::suffix>{k}, band, out, in0, in1,     \
                                            in2);                                                                      \
    }                                                                                                                  \
    void addHighPassThresholdNPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,           \
                                                     const RowSpan &in1, const RowSpan &in2) {                         \
        HighPass::maskedGroup<FormatSuffix::suffix>(AddHighPassThresholdNOp<FormatSuffix::suffix>{k}, out, in0, in1,   \
                                                    in2);                                                              \
    }                                                                                                                  \
    void addHighPassThresholdNPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,         \
                                               RowCursor &in2) {                                                       \
        HighPass::fullGroup<FormatSuffix::suffix>(AddHighPassThresholdNOp<FormatSuffix::suffix>{k}, out, in0, in1,     \
                                                  in2);                                                                \
    }
// Expands to eight functions for each pixel format in the list.
VEK_FOR_EACH_PIXEL_FORMAT(VEK_ADD_HIGH_PASS_THRESHOLD)
#undef VEK_ADD_HIGH_PASS_THRESHOLD

bool addHighPassThresholdEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                               const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                               Image::Progress &progress, float x, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        // The constant is derived here, once per call of the lambda. The square makes the sign of
        // x irrelevant, and the floor of 0.001 keeps k finite: x = 0 gives k = -500, so a detail
        // of length 0.1 still gets e^-5, about 0.007.
        return HighPass::band<F>(AddHighPassThresholdOp<F>{HighPass::weightConstant(x)}, out, in0, in1, in2, band,
                                 progress);
    });
}

// Takes the threshold x like the plain form, and measures it against the detail after the division
// by alpha.
bool addHighPassThresholdNEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                                const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                                Image::Progress &progress, float x, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        // The functor is an aggregate, so the braces set k directly; F is given to it and to band
        // alike, and the two must match.
        return HighPass::band<F>(AddHighPassThresholdNOp<F>{HighPass::weightConstant(x)}, out, in0, in1, in2, band,
                                 progress);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
