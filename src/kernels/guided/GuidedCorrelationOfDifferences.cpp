// GuidedCorrelation: the per-channel product of the differences of two image pairs,
// (in0 - in1) * (in2 - in3), alpha included.

#include "kernels/guided/GuidedCorrelation.h"

#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// The operands are paired by position, a with b and c with d. Swapping the two images within one
// pair flips the sign of the result; swapping them in both pairs leaves it as it was.
struct GuidedCorrelationOp {
    Planar operator()(const Planar &a, const Planar &b, const Planar &c, const Planar &d) const {
        // With samples 0.75, 0.25, 0.5 and 1.0 this gives 0.5 * -0.5 = -0.25: negative products
        // are kept, not clamped.
        return Planar{mul(sub(a.red, b.red), sub(c.red, d.red)), mul(sub(a.green, b.green), sub(c.green, d.green)),
                      mul(sub(a.blue, b.blue), sub(c.blue, d.blue)), mul(sub(a.alpha, b.alpha), sub(c.alpha, d.alpha))};
    }
};

// A float output format, needed because the products can be negative or fractional.
template <FormatSuffix F> constexpr FormatSuffix kOut = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool guidedCorrelationKernel(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                             const IP::ImageRef &in2, const IP::ImageRef &in3, const IP::Rect &band,
                             Image::Progress &progress) {
    // The order here fixes which images are subtracted from each other, as the functor sees them
    // as a, b, c and d.
    const IP::ImageRef *const inputs[] = {&in0, &in1, &in2, &in3};
    // One F for each of the four inputs, after the output format.
    return walkBand<kOut<F>, F, F, F, F>(GuidedCorrelationOp{}, out, inputs, band, progress);
}

} // namespace

// Pastes the format's suffix into the function name and picks the matching template instance.
#define VEK_GUIDED4(suffix, kind, red, white)                                                                          \
    bool guidedCorrelationKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,   \
                                          const IP::ImageRef &in2, const IP::ImageRef &in3, const IP::Rect &band,      \
                                          Image::Progress &progress, void *) {                                         \
        return guidedCorrelationKernel<FormatSuffix::suffix>(out, in0, in1, in2, in3, band, progress);                 \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_GUIDED4)
#undef VEK_GUIDED4

bool guidedCorrelationEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                            const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::ImageRef &in3,
                            const IP::Rect &band, Image::Progress &progress, std::uint64_t *) {
    // The lambda captures by reference, so it has to run before tierEntry returns.
    return tierEntry(
        format, [&]<FormatSuffix F>() { return guidedCorrelationKernel<F>(out, in0, in1, in2, in3, band, progress); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
