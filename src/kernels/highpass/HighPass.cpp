// The four high-pass recombination kernels: add the detail d, less the reference in1, onto
// in0; the alpha is in0's.
//   AddHighPass:  d = in2 - in1;                                   out = in0 + d
//   AddHighPassN: u = 1 / in2.alpha where in2.alpha > 0, else 1;   d = fma(u, in2, -in1);  out = in0 + d
//   the Threshold forms weight d by a Gaussian of its length before it is added:
//     k = -0.5 / max(x * x, 0.001)               (once per call)
//     s = fma(dB, dB, fma(dG, dG, dR * dR));  w = e^(s * k);  out = fma(w, d, in0)
//   A weight of 0 leaves in0 unchanged, also where d is infinite. e^ is the vector layer's
//   fastExp (within 1 ulp of expf, the same bits in every tier).
// Every step is rounded on its own in single precision; the fused step is a multiply and an
// add in the SSE builds.

#include "kernels/highpass/HighPass.h"

#include "kernels/common/Exported.h"
#include "kernels/highpass/HighPassFrame.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// The detail d of each form over a channel view (InterleavedWalk.h); its alpha is unused.
struct PlainDetail {
    template <class V> static V of(const V &in1, const V &in2) {
        return V{sub(in2.red, in1.red), sub(in2.green, in1.green), sub(in2.blue, in1.blue), in2.alpha};
    }
};

struct UnpremultipliedDetail {
    template <class V> static V of(const V &in1, const V &in2) {
        // 1 / a where a > 0 (an ordered comparison: zero, negative and NaN alphas give 1); the
        // quotient is computed in every lane.
        const auto one = splatLike(in2.alpha, 1.0f);
        const auto u = select(cmpGt(in2.alpha, splatLike(one, 0.0f)), div(one, in2.alpha), one);
        return V{fmadd(u, in2.red, neg(in1.red)), fmadd(u, in2.green, neg(in1.green)),
                 fmadd(u, in2.blue, neg(in1.blue)), in2.alpha};
    }
};

template <class Detail> struct AddDetailOp {
    template <class V> V operator()(const V &in0, const V &in1, const V &in2) const {
        const V d = Detail::of(in1, in2);
        return V{add(in0.red, d.red), add(in0.green, d.green), add(in0.blue, d.blue), in0.alpha};
    }
};

// The weighted add of a detail onto in0 in layer format F: one group, or in the AVX-512
// build four at once with one exponential (per pixel work, one lane in four would be wasted
// on a group alone).
template <FormatSuffix F, class Detail> struct WeightedOp {
    float k;
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        const Planar d = Detail::of(in1, in2);
        return HighPass::addWeighted(in0, d.red, d.green, d.blue, k);
    }
#if defined(VEK_TIER_AVX512)
    template <int A> static __m512 detail(__m512 in1, __m512 in2) {
        return Detail::of(channelView<A>(in1), channelView<A>(in2)).red.v;
    }
    template <int A> __m512 interleaved(__m512 in0, __m512 in1, __m512 in2) const {
        const __m512 a[1] = {in0}, d[1] = {detail<A>(in1, in2)};
        __m512 r[1];
        HighPass::addWeightedGroups<F, 1>(a, d, k, r);
        return r[0];
    }
    template <int A> Groups4 interleaved4(const Groups4 &in0, const Groups4 &in1, const Groups4 &in2) const {
        __m512 d[4];
        for (int g = 0; g < 4; ++g)
            d[g] = detail<A>(in1.g[g], in2.g[g]);
        Groups4 r;
        HighPass::addWeightedGroups<F, 4>(in0.g, d, k, r.g);
        return r;
    }
#endif
};

// out, in0 and in1 in the layer format, the detail in2 in its float format.
template <FormatSuffix F> using HighPassImages = ImageFormats<F, F, F, Format<F>::traits.floatFormat>;

struct AddHighPass {
    template <FormatSuffix F> using Images = HighPassImages<F>;
    static AddDetailOp<PlainDetail> op() {
        return {};
    }
};

struct AddHighPassN {
    template <FormatSuffix F> using Images = HighPassImages<F>;
    static AddDetailOp<UnpremultipliedDetail> op() {
        return {};
    }
};

// The call passes the threshold x, the row and group routines the constant k derived from it.
template <class Detail> struct Weighted {
    template <FormatSuffix F> using Images = HighPassImages<F>;
    template <FormatSuffix F> static WeightedOp<F, Detail> op(float x) {
        return {HighPass::weightConstant(x)};
    }
    template <FormatSuffix F> static WeightedOp<F, Detail> rowOp(float k) {
        return {k};
    }
};

using AddHighPassThreshold = Weighted<PlainDetail>;
using AddHighPassThresholdN = Weighted<UnpremultipliedDetail>;

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_KERNELS(VEK_HIGH_PASS_KERNELS)
