#pragma once

#include <span>
#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"
#include "kernels/temporal_chain/TemporalChainArgs.h"

namespace Vek::Kernels {

// The weighted temporal accumulation of one band, fused: every weighted input (layer format
// `format`) premultiplied by its alpha and its weight, summed into out (four floats in the
// format's channel order). When the chain ends in the running sum, the last input is that
// float sum, which carries no weight; otherwise every input is weighted. weights[k] scales
// the k-th weighted input counted backwards from the last weighted one (the order in which
// the fused steps apply). One to five weighted inputs, plus the running sum: 1 weight ending
// in a weighted layer is TemporalAdd1, 1 weight ending in the sum TemporalAdd2. Throws
// Vek::Exception for a shape that has no kernel (no input, more than six images, or weights
// that do not match).
bool temporalAddChain(IP::FormatSuffix format, const IP::ImageRef &out, std::span<const IP::ImageRef *const> inputs,
                      std::span<const float> weights, ChainEnd end, const IP::Rect &band, Image::Progress &progress);

// The images a chain of this shape reads.
constexpr int temporalChainImages(TemporalChainShape shape) {
    return shape.weighted + (shape.end == ChainEnd::RunningSum ? 1 : 0);
}

// Whether temporalAddChain has a kernel for this shape.
bool temporalAddChainShapeSupported(TemporalChainShape shape);

// The named per-format entries, rows and groups of each tier: Chain<N> has N weighted
// inputs in the layer format; TailChain<N> has N - 1 and the float running sum last. Weight k
// scales the k-th weighted input counted backwards from the last.
#define VEK_CHAIN_API(suffix, kind, red, white)                                                                        \
    VEK_CHAIN_DECLARE(temporalAddChain2Kernel_##suffix, temporalAddChain2Row_##suffix,                                \
                      temporalAddChain2Group4_##suffix, temporalAddChain2Group4Checked_##suffix, 2, 2)                 \
    VEK_CHAIN_DECLARE(temporalAddChain3Kernel_##suffix, temporalAddChain3Row_##suffix,                                \
                      temporalAddChain3Group4_##suffix, temporalAddChain3Group4Checked_##suffix, 3, 3)                 \
    VEK_CHAIN_DECLARE(temporalAddChain4Kernel_##suffix, temporalAddChain4Row_##suffix,                                \
                      temporalAddChain4Group_##suffix, temporalAddChain4GroupClipped_##suffix, 4, 4)                   \
    VEK_CHAIN_DECLARE(temporalAddChain5Kernel_##suffix, temporalAddChain5Row_##suffix,                                \
                      temporalAddChain5Group_##suffix, temporalAddChain5GroupClipped_##suffix, 5, 5)                   \
    VEK_CHAIN_DECLARE(temporalAddTailChain3Kernel_##suffix, temporalAddTailChain3Row_##suffix,                        \
                      temporalAddTailChain3Group_##suffix, temporalAddTailChain3SpanGroup_##suffix, 3, 2)              \
    VEK_CHAIN_DECLARE(temporalAddTailChain4Kernel_##suffix, temporalAddTailChain4Row_##suffix,                        \
                      temporalAddTailChain4Group_##suffix, temporalAddTailChain4SpanGroup_##suffix, 4, 3)              \
    VEK_CHAIN_DECLARE(temporalAddTailChain5Kernel_##suffix, temporalAddTailChain5Row_##suffix,                        \
                      temporalAddTailChain5Group_##suffix, temporalAddTailChain5SpanGroup_##suffix, 5, 4)              \
    VEK_CHAIN_DECLARE(temporalAddTailChain6Kernel_##suffix, temporalAddTailChain6Row_##suffix,                        \
                      temporalAddTailChain6Pixels4_##suffix, temporalAddTailChain6Pixels4Span_##suffix, 6, 5)

// Each tier's entries for the dispatcher: the shape's images (the running sum last when the
// chain ends in it) and one weight per weighted input; false when the tier has no such chain.
#define VEK_CHAIN_TIER_DECLS(tier)                                                                                     \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_CHAIN_API)                                                                           \
    bool temporalAddChainEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,    \
                               TemporalChainShape shape, const float *weights, const IP::Rect &band,                   \
                               Image::Progress &progress, std::uint64_t *scratch);                                     \
    bool temporalAddTailChainEntry(IP::FormatSuffix format, const IP::ImageRef &out,                                   \
                                   const IP::ImageRef *const *inputs, TemporalChainShape shape, const float *weights,  \
                                   const IP::Rect &band, Image::Progress &progress, std::uint64_t *scratch);           \
    }
VEK_FOR_EACH_TIER(VEK_CHAIN_TIER_DECLS)
#undef VEK_CHAIN_TIER_DECLS
#undef VEK_CHAIN_API

} // namespace Vek::Kernels
