// AffineSimilarityFinal: the affine similarity sum S of P, Q and T into all four channels.
// One instance: every image is four-channel float and positions 0..3 are R, G, B, A.

#include "kernels/affine/AffineSimilarity.h"

#include "kernels/affine/AffineSimilaritySum.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct AffineSimilarityFinalOp {
    Planar operator()(const Planar &p, const Planar &q, const Planar &t) const {
        const F4 s = affineSimilaritySum(p, q, t);
        return Planar{s, s, s, s};
    }
};

bool affineSimilarityFinalSum(const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q,
                              const IP::ImageRef &t, const IP::Rect &band, Image::Progress &progress) {
    constexpr FormatSuffix F = FormatSuffix::F32R0;
    const IP::ImageRef *const inputs[] = {&p, &q, &t};
    return walkBand<F, F, F, F>(AffineSimilarityFinalOp{}, out, inputs, band, progress);
}

} // namespace

} // namespace Vek::Kernels::VEK_TIER_NS

VEK_DEFINE_ROUTINES(VEK_AFFINE_SIMILARITY_FINAL_ROUTINES)

// The kernels' library only: the routines build defines the routines above and no entry.
#if !defined(VEK_BUILD_ROUTINES)

namespace Vek::Kernels::VEK_TIER_NS {

bool affineSimilarityFinalEntry(const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q,
                                const IP::ImageRef &t, const IP::Rect &band, Image::Progress &progress) {
    noteTierRan(kTierIndex);
    return affineSimilarityFinalSum(out, p, q, t, band, progress);
}

} // namespace Vek::Kernels::VEK_TIER_NS

#endif
