// AffineSimilarityExp3: the weight exp(-|S| / x^2) of the affine similarity sum of P, Q and
// T (float, in the format's channel order), into all four channels of the output in its
// layer format; no layer holds S.

#include "kernels/affine/AffineSimilarity.h"

#include "kernels/affine/AffineSimilaritySum.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct AffineSimilarityExp3Op {
    float k;
    Planar operator()(const Planar &p, const Planar &q, const Planar &t) const {
        const F4 w = affineWeight(affineSimilaritySum(p, q, t), k);
        return Planar{w, w, w, w};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kIn = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool affineSimilarityExp3Kernel(const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q,
                                const IP::ImageRef &t, const IP::Rect &band, Image::Progress &progress, float x) {
    const float k = -1.0f / (x * x);
    const IP::ImageRef *const inputs[] = {&p, &q, &t};
    return walkBand<F, kIn<F>, kIn<F>, kIn<F>>(AffineSimilarityExp3Op{k}, out, inputs, band, progress);
}

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_ROUTINES(VEK_AFFINE_SIMILARITY_EXP3_ROUTINES)

// The kernels' library only: the routines build defines the routines above and no entry.
#if !defined(VEK_BUILD_ROUTINES)

namespace Vek::Kernels::VEK_TIER_NS {

bool affineSimilarityExp3Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &p,
                               const IP::ImageRef &q, const IP::ImageRef &t, const IP::Rect &band,
                               Image::Progress &progress, float x) {
    return tierEntry(format,
                     [&]<FormatSuffix F>() { return affineSimilarityExp3Kernel<F>(out, p, q, t, band, progress, x); });
}

} // namespace Vek::Kernels::VEK_TIER_NS

#endif
