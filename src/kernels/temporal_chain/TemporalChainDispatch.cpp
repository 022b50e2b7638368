/*
 * Turns a chain call whose length is known only at run time into a call with a fixed argument
 * list. temporalAddChain checks that the weights, the chain's end and the number of images agree
 * and that no image pointer is null, then picks a dispatcher by shape. For two or more weights,
 * spread unpacks both arrays into that dispatcher's arguments. The chosen call's bool is returned
 * unchanged.
 */
#include "kernels/temporal_chain/TemporalChain.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/Exception.h"
#include "kernels/common/Dispatch.h"
#include "kernels/temporal_add/TemporalAdd.h"

VEK_DEFINE_DISPATCHERS(VEK_TEMPORAL_CHAIN_KERNELS)
VEK_DEFINE_DISPATCHERS(VEK_TEMPORAL_TAIL_CHAIN_KERNELS)

namespace Vek::Kernels {

namespace {

// One chain's dispatcher with the images and the weights spread into its arguments.
template <std::size_t Images, std::size_t Weights, class Chain>
bool spread(Chain chain, IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
            const float *weights, const IP::Rect &band, Image::Progress &progress) {
    // Two index packs expand in one call: images go before band and progress, weights after, so
    // both arrays must hold at least Images and Weights entries.
    return [&]<std::size_t... I, std::size_t... K>(std::index_sequence<I...>, std::index_sequence<K...>) {
        return chain(format, out, *inputs[I]..., band, progress, weights[K]...);
    }
    (std::make_index_sequence<Images>{}, std::make_index_sequence<Weights>{});
}

} // namespace

bool temporalAddChainShapeSupported(TemporalChainShape shape) {
    return shape.weighted >= 1 && shape.weighted <= 5;
}

bool temporalAddChain(IP::FormatSuffix format, const IP::ImageRef &out, std::span<const IP::ImageRef *const> inputs,
                      std::span<const float> weights, ChainEnd end, const IP::Rect &band, Image::Progress &progress) {
    const int count = int(inputs.size());
    const bool tail = end == ChainEnd::RunningSum;
    // Capped at 6 before narrowing to int, so a huge weight count cannot wrap into the supported 1
    // to 5; 6 itself is rejected below.
    const TemporalChainShape shape{int(std::min<std::size_t>(weights.size(), 6)), end};
    if (!temporalAddChainShapeSupported(shape) || temporalChainImages(shape) != count)
        throw Exception("temporalAddChain", "no weighted-add chain of " + std::to_string(count) + " inputs and " +
                                                std::to_string(weights.size()) + " weights" +
                                                (tail ? " with a running sum" : ""));
    for (const IP::ImageRef *input : inputs)
        if (!input)
            throw Exception("temporalAddChain", "missing input image");
    const IP::ImageRef *const *in = inputs.data();
    const float *w = weights.data();
    // The single steps have kernels of their own.
    switch (count * 2 + int(tail)) {
    // The key is twice the image count, plus one for a running sum: three images with two weights
    // and a sum give 7, temporalAddTailChain3.
    case 1 * 2:
        return temporalAdd1(format, out, *in[0], band, progress, w[0]);
    case 2 * 2 + 1:
        return temporalAdd2(format, out, *in[0], *in[1], band, progress, w[0]);
    case 2 * 2:
        return spread<2, 2>(temporalAddChain2, format, out, in, w, band, progress);
    case 3 * 2:
        return spread<3, 3>(temporalAddChain3, format, out, in, w, band, progress);
    case 4 * 2:
        return spread<4, 4>(temporalAddChain4, format, out, in, w, band, progress);
    case 5 * 2:
        return spread<5, 5>(temporalAddChain5, format, out, in, w, band, progress);
    case 3 * 2 + 1:
        return spread<3, 2>(temporalAddTailChain3, format, out, in, w, band, progress);
    case 4 * 2 + 1:
        return spread<4, 3>(temporalAddTailChain4, format, out, in, w, band, progress);
    case 5 * 2 + 1:
        return spread<5, 4>(temporalAddTailChain5, format, out, in, w, band, progress);
    // Only key 13 is left after the shape check: five weighted layers and the sum.
    default:
        return spread<6, 5>(temporalAddTailChain6, format, out, in, w, band, progress);
    }
}

} // namespace Vek::Kernels
