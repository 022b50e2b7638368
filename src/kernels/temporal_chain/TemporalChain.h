#pragma once

#include <span>

#include "kernels/common/Exports.h"
#include "kernels/temporal_chain/TemporalChainArgs.h"

// The fused chains of weighted temporal adds, one line each: Chain<N> has N weighted inputs
// in the layer format; TailChain<N> has N - 1 and the float running sum last. Weight k
// scales the k-th weighted input counted backwards from the last. Each line declares its
// dispatcher (temporalAddChain3(format, out, in0, in1, in2, band, progress, w0, w1, w2)),
// each tier's entry and its named per-format routines.
#define VEK_TEMPORAL_CHAIN_KERNELS(X)                                                                                  \
    X(temporalAddChain2, Chain2, GROUP4, 2, (WEIGHTS, 2))                                                              \
    X(temporalAddChain3, Chain3, GROUP4, 3, (WEIGHTS, 3))                                                              \
    X(temporalAddChain4, Chain4, GROUP, 4, (WEIGHTS, 4))                                                               \
    X(temporalAddChain5, Chain5, GROUP, 5, (WEIGHTS, 5))
#define VEK_TEMPORAL_TAIL_CHAIN_KERNELS(X)                                                                             \
    X(temporalAddTailChain3, TailChain3, SPANGROUP, 3, (WEIGHTS, 2))                                                   \
    X(temporalAddTailChain4, TailChain4, SPANGROUP, 4, (WEIGHTS, 3))                                                   \
    X(temporalAddTailChain5, TailChain5, SPANGROUP, 5, (WEIGHTS, 4))                                                   \
    X(temporalAddTailChain6, TailChain6, PIXELS4SPAN, 6, (WEIGHTS, 5))
VEK_DECLARE_KERNELS(VEK_TEMPORAL_CHAIN_KERNELS)
VEK_DECLARE_KERNELS(VEK_TEMPORAL_TAIL_CHAIN_KERNELS)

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

} // namespace Vek::Kernels
