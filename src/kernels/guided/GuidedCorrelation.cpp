// The guided filter's correlations: each output sample is the product of its input samples,
// or of their differences, every operation rounded on its own.

#include "kernels/guided/GuidedCorrelation.h"

#include "kernels/common/Exported.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct GuidedCorrelation2Op {
    Planar operator()(const Planar &a, const Planar &b) const {
        return Planar{mul(a.red, b.red), mul(a.green, b.green), mul(a.blue, b.blue), mul(a.alpha, b.alpha)};
    }
};

struct GuidedCorrelationOp {
    Planar operator()(const Planar &a, const Planar &b, const Planar &c, const Planar &d) const {
        return Planar{mul(sub(a.red, b.red), sub(c.red, d.red)), mul(sub(a.green, b.green), sub(c.green, d.green)),
                      mul(sub(a.blue, b.blue), sub(c.blue, d.blue)), mul(sub(a.alpha, b.alpha), sub(c.alpha, d.alpha))};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kOut = Format<F>::traits.floatFormat;

struct GuidedCorrelation2 {
    template <FormatSuffix F> using Images = ImageFormats<kOut<F>, F, F>;
    static GuidedCorrelation2Op op() { return {}; }
};

struct GuidedCorrelation {
    template <FormatSuffix F> using Images = ImageFormats<kOut<F>, F, F, F, F>;
    static GuidedCorrelationOp op() { return {}; }
};

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_KERNELS(VEK_GUIDED_CORRELATION_KERNELS)
