#include "kernels/affine/AffineSimilarity.h"
#include "kernels/common/Dispatch.h"

namespace Vek::Kernels {

const decltype(&portable::affineSimilarityFinalEntry) kAffineSimilarityFinalEntries[kTierCount] =
    VEK_TIER_TABLE(affineSimilarityFinalEntry);
const decltype(&portable::affineSimilarityExpEntry) kAffineSimilarityExpEntries[kTierCount] =
    VEK_TIER_TABLE(affineSimilarityExpEntry);
const decltype(&portable::affineSimilarityExp3Entry) kAffineSimilarityExp3Entries[kTierCount] =
    VEK_TIER_TABLE(affineSimilarityExp3Entry);

bool affineSimilarityFinal(const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q, const IP::ImageRef &t,
                           const IP::Rect &band, Image::Progress &progress) {
    return dispatch(kAffineSimilarityFinalEntries, out, p, q, t, band, progress);
}

bool affineSimilarityExp(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
                         Image::Progress &progress, float x) {
    return dispatch(kAffineSimilarityExpEntries, format, out, in, band, progress, x);
}

bool affineSimilarityExp3(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &p,
                          const IP::ImageRef &q, const IP::ImageRef &t, const IP::Rect &band, Image::Progress &progress,
                          float x) {
    return dispatch(kAffineSimilarityExp3Entries, format, out, p, q, t, band, progress, x);
}

} // namespace Vek::Kernels
