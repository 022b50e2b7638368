#pragma once

// The affine similarity sum of four pixels (tier code; see AffineSimilarity.h for the
// arithmetic).

#include "kernels/common/Pixels.h"
#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

// The factor and the larger variance of one channel.
inline void affineChannel(F4 p, F4 q, F4 t, F4 &larger, F4 &factor) {
    const F4 one = splat(1.0f), zero = splat(0.0f);
    larger = select(cmpGt(p, q), p, q);
    const F4 np = select(cmpEq(p, zero), one, p);
    const F4 nq = select(cmpEq(q, zero), one, q);
    const F4 r = div(div(mul(t, t), np), nq);
    // Copy-sign: only a negative T changes the result (a T of -0 gives q = 0 either way,
    // a NaN gives NaN either way).
    const F4 s = select(cmpLt(t, zero), neg(abs(r)), abs(r));
    const F4 d = sub(one, s);
    factor = select(cmpLt(one, d), one, d);
}

inline F4 affineSimilaritySum(const Planar &p, const Planar &q, const Planar &t) {
    F4 m, f;
    affineChannel(p.red, q.red, t.red, m, f);
    F4 s = mul(m, f);
    affineChannel(p.green, q.green, t.green, m, f);
    s = fmadd(m, f, s);
    affineChannel(p.blue, q.blue, t.blue, m, f);
    s = fmadd(m, f, s);
    affineChannel(p.alpha, q.alpha, t.alpha, m, f);
    return fmadd(m, f, s);
}

// exp(-|v| / x^2) with k = -1 / (x * x) computed once by the caller.
inline F4 affineWeight(F4 v, float k) {
    return exp(mul(abs(v), splat(k)));
}

} // namespace Vek::Kernels::VEK_TIER_NS
