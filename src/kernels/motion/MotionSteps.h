#pragma once

// The motion kernels' per-pixel arithmetic, written once over channel planes of any lane
// width: the four-pixel groups of every build (Planar, lanes F4) and, in the wide builds,
// eight (F8) and sixteen (F16) pixels per register. Each lane does the same operations in the
// same order whatever the width, so every width and every build gives the same bits.

#include "kernels/common/Pixels.h"

namespace Vek::Kernels::VEK_TIER_NS::Motion {

// Pixels as channel planes of lane type V (Planar is the four-lane one).
template <class V> struct PlanesOf {
    V red, green, blue, alpha;
};

// min(|t|, 1), a NaN t giving 1 (min answers its second operand when either is NaN).
template <class V> inline V fullAtOne(V t) {
    return min(abs(t), splatLike(t, 1.0f));
}

// The similarity of pixel pairs, k the inverse limit: per channel R, G, B, A
// m = min(|(a - b) * k|, 1) (the difference first, then the product); p = 1 - mR;
// p = fma(-mG, p, p); p = fma(-mB, p, p); p = fma(-mA, p, p), each fused step rounded once.
template <class P> inline auto similarity(float k, const P &a, const P &b) {
    const auto kk = splatLike(a.red, k);
    const auto mR = fullAtOne(mul(sub(a.red, b.red), kk));
    const auto mG = fullAtOne(mul(sub(a.green, b.green), kk));
    const auto mB = fullAtOne(mul(sub(a.blue, b.blue), kk));
    const auto mA = fullAtOne(mul(sub(a.alpha, b.alpha), kk));
    auto p = sub(splatLike(kk, 1.0f), mR);
    p = fnmadd(mG, p, p);
    p = fnmadd(mB, p, p);
    return fnmadd(mA, p, p);
}

// The one quantizer: v times the white level, clamped to [0, white] with a NaN giving 0,
// rounded half to even; the result an exact integer.
template <FormatSuffix F, class V> inline V quantized(V v) {
    const V white = splatLike(v, Format<F>::white);
    return quantizeBody(mul(v, white), white, splatLike(v, 0.0f));
}

// A value as it reads back after a store in format F: an integer format's quantizer, then the
// load's scaling (one rounding); float as it is.
template <FormatSuffix F, class V> inline V stored(V v) {
    if constexpr (Format<F>::kind == SampleKind::F32)
        return v;
    else
        return mul(quantized<F>(v), splatLike(v, Format<F>::scale));
}

// What the TemporalUnmult node stores for the running sum: colour divided by the sum's alpha
// (by 1 where that alpha is not positive: an ordered comparison, so zero, negative and NaN
// alphas give 1; the quotient is computed in every lane), the frame's alpha, in the frame's
// format.
template <FormatSuffix F, class P> inline P unmultiplied(const P &frame, const P &sum) {
    const auto one = splatLike(sum.alpha, 1.0f);
    const auto r = select(cmpGt(sum.alpha, splatLike(one, 0.0f)), div(one, sum.alpha), one);
    return P{stored<F>(mul(sum.red, r)), stored<F>(mul(sum.green, r)), stored<F>(mul(sum.blue, r)),
             stored<F>(frame.alpha)};
}

// The masked accumulation step with mask m (as the mask image in the frame's format holds it),
// frame f0 and float running sum f1: t = f0.A * w; colour = fma(f0.c, t, f1.c * m);
// alpha = f1.A * m + t.
template <class P, class V> inline P maskedStep(const P &f0, const P &f1, V m, float w) {
    const V t = mul(f0.alpha, splatLike(m, w));
    return P{fmadd(f0.red, t, mul(f1.red, m)), fmadd(f0.green, t, mul(f1.green, m)),
             fmadd(f0.blue, t, mul(f1.blue, m)), add(mul(f1.alpha, m), t)};
}

} // namespace Vek::Kernels::VEK_TIER_NS::Motion
