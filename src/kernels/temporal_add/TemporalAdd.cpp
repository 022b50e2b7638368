// TemporalAdd1: starts a weighted temporal accumulation. Each output pixel is the input's
// colour premultiplied by its alpha and the weight, with the weighted alpha, as four floats
// in the input's channel order:
//   t = a * w;  colour = c * t;  alpha = t      (each product rounded on its own)
// TemporalAdd2: adds one weighted frame onto a float accumulator of the same channel order:
//   t = a * w;  colour = fma(c, t, s);  alpha = t + s_alpha
// The colour step is one fused rounding (a rounded multiply and add in the SSE builds).

#include "kernels/temporal_add/TemporalAdd.h"

#include "kernels/common/Exported.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct TemporalAdd1Op {
    float w;
    Planar operator()(const Planar &in) const {
        const F4 t = mul(in.alpha, splat(w));
        return Planar{mul(in.red, t), mul(in.green, t), mul(in.blue, t), t};
    }
};

struct TemporalAdd2Op {
    float w;
    Planar operator()(const Planar &frame, const Planar &acc) const {
        const F4 t = mul(frame.alpha, splat(w));
        return Planar{fmadd(frame.red, t, acc.red), fmadd(frame.green, t, acc.green), fmadd(frame.blue, t, acc.blue),
                      add(t, acc.alpha)};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

struct TemporalAdd1 {
    template <FormatSuffix F> using Images = ImageFormats<kAcc<F>, F>;
    static TemporalAdd1Op op(float w) {
        return TemporalAdd1Op{w};
    }
};

struct TemporalAdd2 {
    template <FormatSuffix F> using Images = ImageFormats<kAcc<F>, F, kAcc<F>>;
    static TemporalAdd2Op op(float w) {
        return TemporalAdd2Op{w};
    }
};

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_KERNELS(VEK_TEMPORAL_ADD_KERNELS)
