// Temporal subtract and unmultiply, the last steps of the temporal average.
//   TemporalSubtract (in0 the current frame, in1 the float average):
//     t = in0.a * in1.a (rounded); colour = fma(-in0.c, t, in1.c); alpha = in1.a
//   TemporalUnmult (in0 a frame in the layer format, in1 the premultiplied float average;
//   out in the layer format):
//     r = 1 / in1.a where in1.a > 0, else 1; colour = in1.c * r (never in1.c / in1.a);
//     alpha = in0's alpha (float bits copied; integer formats store it through the
//     quantizer, scaled back by the white level)

#include "kernels/temporal_subtract/TemporalSubtract.h"

#include "kernels/common/Exported.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Both operations are written over a channel view (InterleavedWalk.h).
struct SubtractOp {
    template <class V> V operator()(const V &frame, const V &avg) const {
        const auto t = mul(frame.alpha, avg.alpha);
        // A product with -1 is an exact negation.
        const auto minusOne = splatLike(t, -1.0f);
        return V{fmadd(mul(frame.red, minusOne), t, avg.red), fmadd(mul(frame.green, minusOne), t, avg.green),
                 fmadd(mul(frame.blue, minusOne), t, avg.blue), avg.alpha};
    }
};

struct UnmultOp {
    template <class V> V operator()(const V &frame, const V &avg) const {
        // 1 / a where a > 0 (an ordered comparison: false for zeros, negatives and NaN), 1
        // elsewhere; the quotient of the other lanes is computed and thrown away.
        const auto one = splatLike(avg.alpha, 1.0f);
        const auto r = select(cmpGt(avg.alpha, splatLike(one, 0.0f)), div(one, avg.alpha), one);
        return V{mul(avg.red, r), mul(avg.green, r), mul(avg.blue, r), frame.alpha};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

// Subtract writes the float format, Unmult the layer format.
struct TemporalSubtract {
    template <FormatSuffix F> using Images = ImageFormats<kAcc<F>, F, kAcc<F>>;
    static SubtractOp op() {
        return {};
    }
};

struct TemporalUnmult {
    template <FormatSuffix F> using Images = ImageFormats<F, F, kAcc<F>>;
    static UnmultOp op() {
        return {};
    }
};

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_KERNELS(VEK_TEMPORAL_SUBTRACT_KERNELS)
