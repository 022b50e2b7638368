// Tail chains: weighted inputs added onto the float running sum, which carries no weight;
// see TemporalChain.cpp for the arithmetic.

#include "kernels/temporal_chain/TemporalChainOps.h"

namespace Vek::Kernels::VEK_TIER_NS {

#define VEK_CHAIN_FORMAT(suffix, kind, red, white)                                                                     \
    VEK_CHAIN_DEFINE(suffix, temporalAddTailChain3Kernel_##suffix, temporalAddTailChain3Row_##suffix,                 \
                     temporalAddTailChain3Group_##suffix, temporalAddTailChain3SpanGroup_##suffix, 3, 2, true) \
    VEK_CHAIN_DEFINE(suffix, temporalAddTailChain4Kernel_##suffix, temporalAddTailChain4Row_##suffix,                 \
                     temporalAddTailChain4Group_##suffix, temporalAddTailChain4SpanGroup_##suffix, 4, 3, true) \
    VEK_CHAIN_DEFINE(suffix, temporalAddTailChain5Kernel_##suffix, temporalAddTailChain5Row_##suffix,                 \
                     temporalAddTailChain5Group_##suffix, temporalAddTailChain5SpanGroup_##suffix, 5, 4, true) \
    VEK_CHAIN_DEFINE(suffix, temporalAddTailChain6Kernel_##suffix, temporalAddTailChain6Row_##suffix,                 \
                     temporalAddTailChain6Pixels4_##suffix, temporalAddTailChain6Pixels4Span_##suffix, 6, 5, true)
VEK_FOR_EACH_PIXEL_FORMAT(VEK_CHAIN_FORMAT)
#undef VEK_CHAIN_FORMAT

bool temporalAddTailChainEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
                               TemporalChainShape shape, const float *weights, const IP::Rect &band,
                               Image::Progress &progress, std::uint64_t *) {
    noteTierRan(kTierIndex);
    // The running sum is the image after the weighted ones.
    switch (shape.weighted + 1) {
    case 3:
        return ChainDetail::chainOfFormat<3, true>(format, out, inputs, weights, band, progress);
    case 4:
        return ChainDetail::chainOfFormat<4, true>(format, out, inputs, weights, band, progress);
    case 5:
        return ChainDetail::chainOfFormat<5, true>(format, out, inputs, weights, band, progress);
    case 6:
        return ChainDetail::chainOfFormat<6, true>(format, out, inputs, weights, band, progress);
    default:
        return false;
    }
}

} // namespace Vek::Kernels::VEK_TIER_NS
