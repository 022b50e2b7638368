/*
 * Turns a layer's fields into the small values that kernels and the per-format selection take.
 * Each function reads the layer at the time of the call, so a result goes stale once the layer is
 * reallocated or moved.
 */
#include "graph/LayerFormat.h"

#include <string>

#include "core/Exception.h"
#include "graph/FilterCodes.h"
#include "graph/Layer.h"

namespace Vek::IP {

PixelFormat pixelFormatOf(const Layer &layer) {
    PixelFormat f;
    const int depth = layer.bitDepth();
    if (depth == 32)
        f.type = SampleType::Float;
    else if (depth == 16)
        f.type = layer.isDeep() ? SampleType::Half : (layer.whiteLevel() < 32768 ? SampleType::S16 : SampleType::U16);
    else
        f.type = SampleType::U8;
    f.channels = layer.channels();
    unsigned o[4];
    // Packs four 2-bit positions, the first one highest: order 2, 1, 0, 3 gives 128 + 16 + 0 + 3 =
    // 147. The fallback 27 is 16 + 8 + 3, the order 0, 1, 2, 3.
    f.order = layer.channelOrder(o) ? std::uint8_t((o[0] & 3) * 64 + (o[1] & 3) * 16 + (o[2] & 3) * 4 + (o[3] & 3))
                                    : std::uint8_t(27);
    f.scale = 1.0f;
    f.max = (f.type == SampleType::U16 || f.type == SampleType::S16) ? layer.whiteLevel() : 0;
    f.flags = layer.isBottomUp() ? PixelFormat::kBottomUp : 0;
    // Toggled rather than set, so a bottom-up layer with negative row bytes ends without the flag.
    if (layer.rowBytes() < 0)
        f.flags ^= PixelFormat::kBottomUp;
    return f;
}

LayerFormatKey layerFormatKeyOf(const Layer &layer) {
    return LayerFormatKey{layer.bitDepth(), layer.whiteLevel(), int(layer.channelPosition(0))};
}

ImageRef imageRefOf(const Layer &layer) {
    return ImageRef{layer.dataRect(), layer.data(), layer.rowBytes()};
}

std::optional<FormatSuffix> selectFormat(const Layer &layer) {
    return selectFormat(layerFormatKeyOf(layer));
}

FormatSuffix requireFormat(const Layer &layer, const char *where) {
    if (auto f = selectFormat(layer))
        return *f;
    throw Exception(where, "unsupported layer depth " + std::to_string(layer.bitDepth()));
}

} // namespace Vek::IP
