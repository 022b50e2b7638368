// AffineSimilarityExp: the weight exp(-|v| / x^2) of the red channel v of a float image,
// into all four channels of the output in its layer format.

#include "kernels/affine/AffineSimilarity.h"

#include "kernels/affine/AffineSimilaritySum.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct AffineSimilarityExpOp {
    float k;
    Planar operator()(const Planar &in) const {
        const F4 w = affineWeight(in.red, k);
        return Planar{w, w, w, w};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kIn = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool affineSimilarityExpKernel(const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
                               Image::Progress &progress, float x) {
    // x * x rounded first, then -1 divided by it: once per call.
    const float k = -1.0f / (x * x);
    const IP::ImageRef *const inputs[] = {&in};
    return walkBand<F, kIn<F>>(AffineSimilarityExpOp{k}, out, inputs, band, progress);
}

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_ROUTINES(VEK_AFFINE_SIMILARITY_EXP_ROUTINES)

// The kernels' library only: the routines build defines the routines above and no entry.
#if !defined(VEK_BUILD_ROUTINES)

namespace Vek::Kernels::VEK_TIER_NS {

bool affineSimilarityExpEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in,
                              const IP::Rect &band, Image::Progress &progress, float x) {
    return tierEntry(format,
                     [&]<FormatSuffix F>() { return affineSimilarityExpKernel<F>(out, in, band, progress, x); });
}

} // namespace Vek::Kernels::VEK_TIER_NS

#endif
