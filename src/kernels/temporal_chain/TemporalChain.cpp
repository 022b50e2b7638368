// Weighted-add chains (the plain chains and the dispatcher entry; the tail chains are in
// TemporalTailChain.cpp): a fused run of weighted temporal adds in one pass over memory. Every
// weighted input is premultiplied by its own alpha and its weight and summed into a float
// pixel in the inputs' channel order:
//   t_i = a_i * w_(k)      (one rounded product; weight k belongs to the k-th input counted
//                           backwards from the last weighted one)
//   colour = fma(c_i, t_i, colour), alpha = alpha + t_i, from the last input to the first.
// A plain chain starts from the last input's plain product (c * t, alpha t); a tail chain
// starts from its float running sum, which carries no weight. The result equals the unfused
// TemporalAdd1/TemporalAdd2 steps bit for bit.

#include "kernels/temporal_chain/TemporalChainOps.h"

namespace Vek::Kernels::VEK_TIER_NS {

#define VEK_CHAIN_FORMAT(suffix, kind, red, white)                                                                     \
    VEK_CHAIN_DEFINE(suffix, temporalAddChain2Kernel_##suffix, temporalAddChain2Row_##suffix,                         \
                     temporalAddChain2Group4_##suffix, temporalAddChain2Group4Checked_##suffix, 2, 2, false) \
    VEK_CHAIN_DEFINE(suffix, temporalAddChain3Kernel_##suffix, temporalAddChain3Row_##suffix,                         \
                     temporalAddChain3Group4_##suffix, temporalAddChain3Group4Checked_##suffix, 3, 3, false) \
    VEK_CHAIN_DEFINE(suffix, temporalAddChain4Kernel_##suffix, temporalAddChain4Row_##suffix,                         \
                     temporalAddChain4Group_##suffix, temporalAddChain4GroupClipped_##suffix, 4, 4, false) \
    VEK_CHAIN_DEFINE(suffix, temporalAddChain5Kernel_##suffix, temporalAddChain5Row_##suffix,                         \
                     temporalAddChain5Group_##suffix, temporalAddChain5GroupClipped_##suffix, 5, 5, false)
VEK_FOR_EACH_PIXEL_FORMAT(VEK_CHAIN_FORMAT)
#undef VEK_CHAIN_FORMAT

bool temporalAddChainEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
                           TemporalChainShape shape, const float *weights, const IP::Rect &band,
                           Image::Progress &progress, std::uint64_t *scratch) {
    noteTierRan(kTierIndex);
    if (shape.end == ChainEnd::RunningSum)
        return temporalAddTailChainEntry(format, out, inputs, shape, weights, band, progress, scratch);
    switch (shape.weighted) {
    case 2:
        return ChainDetail::chainOfFormat<2, false>(format, out, inputs, weights, band, progress);
    case 3:
        return ChainDetail::chainOfFormat<3, false>(format, out, inputs, weights, band, progress);
    case 4:
        return ChainDetail::chainOfFormat<4, false>(format, out, inputs, weights, band, progress);
    case 5:
        return ChainDetail::chainOfFormat<5, false>(format, out, inputs, weights, band, progress);
    default:
        return false;
    }
}

} // namespace Vek::Kernels::VEK_TIER_NS
