// Base behaviour of the node operations that belong to the CPU renderer, fusion and memory
// planning. Placeholders until the renderer lands: rendering reports that it is missing.

#include "graph/Exception.h"
#include "graph/FilterBase.h"

namespace Vek::IP {

namespace {

// Multiplies the requested region's area by channels and bytes per channel. A region of 1920 by
// 1080 with 4 channels of type 5 gives 2073600 * 4 * 4 = 33177600 bytes. A type outside 0 to 5
// counts as zero bytes instead of reading past the table.
std::uint64_t outputBytes(FilterBase &node) {
    static constexpr std::uint64_t perChannel[] = {1, 1, 2, 2, 2, 4};
    const PixelFormat f = node.format();
    const std::uint64_t bpc = f.type >= 0 && f.type < 6 ? perChannel[f.type] : 0;
    const Rect &r = node.requestedRegion;
    const auto w = static_cast<std::uint32_t>(std::uint32_t(r.x1) - std::uint32_t(r.x0));
    const auto h = static_cast<std::uint32_t>(std::uint32_t(r.y1) - std::uint32_t(r.y0));
    const auto area = static_cast<std::int32_t>(w * h);
    return std::uint64_t(f.channels) * bpc * std::uint64_t(std::int64_t(area));
}

} // namespace

void FilterBase::renderCpu(Host &, Layer *, LayerPair &, bool &) {
    throw Vek::Exception("FilterBase::renderCpu", "the CPU renderer is not available");
}

// A leaf may do real work to answer leafLayer, such as fetching a host frame, and that happens
// even when the region test then fails and null comes back.
Layer *FilterBase::leafLayerIfCovers() {
    Layer *layer = leafLayer();
    if (layer && (layer->dataRect().isInfinite() || layer->dataRect().contains(renderRegion)))
        return layer;
    return nullptr;
}

bool FilterBase::fuseCpu(Host &, const PixelFormat &) {
    return false;
}

// A node without a fused variant runs its plain kernel here, with the same output and inputs.
void FilterBase::processCpuFused(Host &host, Layer *output, Layer *const *inputLayers) {
    processCpu(host, output, inputLayers);
}

void FilterBase::processCpu(Host &, Layer *, Layer *const *) {}

// Reads requestedRegion of this node and its inputs, so regions must be requested first. An input
// listed at two positions is counted twice.
std::uint64_t FilterBase::memoryEstimate(const GPGPUContext *ctx) {
    std::uint64_t sum = 0;
    for (const auto &in : inputs)
        sum += outputBytes(*in);
    return sum + outputBytes(*this) + extraGpuMemory(ctx, requestedRegion, format());
}

void FilterBase::planningHook() {}

std::uint64_t FilterBase::extraGpuMemory(const GPGPUContext *, const Rect &, const PixelFormat &) {
    return 0;
}

} // namespace Vek::IP
