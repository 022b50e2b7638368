#include "kernels/temporal_chain/TemporalChain.h"

#include <algorithm>
#include <string>

#include "graph/Exception.h"
#include "kernels/common/Dispatch.h"
#include "kernels/temporal_add/TemporalAdd.h"

namespace Vek::Kernels {

bool temporalAddChainShapeSupported(TemporalChainShape shape) {
    return shape.weighted >= 1 && shape.weighted <= 5;
}

bool temporalAddChain(IP::FormatSuffix format, const IP::ImageRef &out, std::span<const IP::ImageRef *const> inputs,
                      std::span<const float> weights, ChainEnd end, const IP::Rect &band, Image::Progress &progress) {
    const int count = int(inputs.size());
    const bool tail = end == ChainEnd::RunningSum;
    const TemporalChainShape shape{int(std::min<std::size_t>(weights.size(), 6)), end};
    if (!temporalAddChainShapeSupported(shape) || temporalChainImages(shape) != count)
        throw Exception("temporalAddChain", "no weighted-add chain of " + std::to_string(count) + " inputs and " +
                                                std::to_string(weights.size()) + " weights" +
                                                (tail ? " with a running sum" : ""));
    for (const IP::ImageRef *input : inputs)
        if (!input)
            throw Exception("temporalAddChain", "missing input image");
    // The single steps have kernels of their own.
    if (count == 1)
        return temporalAdd1(format, out, *inputs[0], band, progress, weights[0]);
    if (count == 2 && tail)
        return temporalAdd2(format, out, *inputs[0], *inputs[1], band, progress, weights[0]);
    static constexpr decltype(&portable::temporalAddChainEntry) entries[kTierCount] = VEK_TIER_TABLE(temporalAddChainEntry);
    return dispatch(entries, format, out, inputs.data(), shape, weights.data(), band, progress);
}

} // namespace Vek::Kernels
