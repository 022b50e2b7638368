// Masked weighted adds, the motion-masked steps of the temporal average. m is the alpha of
// the mask (layer format), in1 the float accumulator:
//   TemporalAddMask (in0 float):        out.c = fma(in0.c, w, m * in1.c) on all four channels
//   TemporalMultAddMask (in0 a frame):  t = a0 * w; colour = fma(c0, t, in1.c * m);
//                                       alpha = in1.a * m + t (never fused)
// Every product outside a fused step is rounded on its own.

#include "kernels/temporal_add_mask/TemporalAddMask.h"

#include "kernels/common/Exported.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Both operations are written over a channel view (InterleavedWalk.h).
struct AddMaskOp {
    float w;
    template <class V> V operator()(const V &in0, const V &in1, const V &mask) const {
        const auto m = mask.alpha, ww = splatLike(m, w);
        return V{fmadd(in0.red, ww, mul(m, in1.red)), fmadd(in0.green, ww, mul(m, in1.green)),
                 fmadd(in0.blue, ww, mul(m, in1.blue)), fmadd(in0.alpha, ww, mul(m, in1.alpha))};
    }
};

struct MultAddMaskOp {
    float w;
    template <class V> V operator()(const V &in0, const V &in1, const V &mask) const {
        const auto m = mask.alpha;
        const auto t = mul(in0.alpha, splatLike(m, w));
        return V{fmadd(in0.red, t, mul(in1.red, m)), fmadd(in0.green, t, mul(in1.green, m)),
                 fmadd(in0.blue, t, mul(in1.blue, m)), add(mul(in1.alpha, m), t)};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

// AddMask: in0 and in1 float, the mask in F. MultAddMask: in0 and the mask in F.
struct TemporalAddMask {
    template <FormatSuffix F> using Images = ImageFormats<kAcc<F>, kAcc<F>, kAcc<F>, F>;
    static AddMaskOp op(float w) {
        return AddMaskOp{w};
    }
};

struct TemporalMultAddMask {
    template <FormatSuffix F> using Images = ImageFormats<kAcc<F>, F, kAcc<F>, F>;
    static MultAddMaskOp op(float w) {
        return MultAddMaskOp{w};
    }
};

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_KERNELS(VEK_TEMPORAL_ADD_MASK_KERNELS)
