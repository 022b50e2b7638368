// GuidedCorrelation2: the per-channel product of two images, alpha included.

#include "kernels/guided/GuidedCorrelation.h"

#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Alpha is multiplied like a colour: input alphas of 0.5 and 0.5 give 0.25, with no clamp here.
struct GuidedCorrelation2Op {
    Planar operator()(const Planar &a, const Planar &b) const {
        return Planar{mul(a.red, b.red), mul(a.green, b.green), mul(a.blue, b.blue), mul(a.alpha, b.alpha)};
    }
};

// The output format follows from the input format, so callers choose F alone and the products are
// stored as floats.
template <FormatSuffix F> constexpr FormatSuffix kOut = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool guidedCorrelation2Kernel(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                              const IP::Rect &band, Image::Progress &progress) {
    // Pointers to the caller's references, in the operand order of the functor; the array lives
    // just for this call.
    const IP::ImageRef *const inputs[] = {&in0, &in1};
    // The template arguments are the output format first, then one format per entry of inputs, so
    // both lists must grow together.
    return walkBand<kOut<F>, F, F>(GuidedCorrelation2Op{}, out, inputs, band, progress);
}

} // namespace

// One named function per pixel format; kind, red and white go unused, as does the trailing
// pointer.
#define VEK_GUIDED2(suffix, kind, red, white)                                                                          \
    bool guidedCorrelation2Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,  \
                                           const IP::Rect &band, Image::Progress &progress, void *) {                  \
        return guidedCorrelation2Kernel<FormatSuffix::suffix>(out, in0, in1, band, progress);                          \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_GUIDED2)
#undef VEK_GUIDED2

bool guidedCorrelation2Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                             const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,
                             std::uint64_t *) {
    // The run-time format becomes the template argument F of the lambda.
    return tierEntry(format,
                     [&]<FormatSuffix F>() { return guidedCorrelation2Kernel<F>(out, in0, in1, band, progress); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
