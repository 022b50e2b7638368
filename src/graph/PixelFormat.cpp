/*
 * Describes a layer in two ways: as a full pixel format, and as a small key of bit depth, white
 * level and first channel position that picks a format suffix. The layer overload of selectFormat
 * builds the key and hands it to the key overload, which answers nothing for depths other than 8,
 * 16 and 32. requireFormat turns that empty answer into an exception.
 */
#include "graph/PixelFormat.h"

#include "graph/Exception.h"
#include "graph/FilterCodes.h"
#include "graph/Layer.h"

namespace Vek::IP {

PixelFormat PixelFormat::fromLayer(const Layer &layer) {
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
    // Two bits per channel, the first one highest: positions 0, 1, 2, 3 give 0 + 16 + 8 + 3 = 27,
    // the same value used when channelOrder answers false.
    f.order = layer.channelOrder(o) ? std::uint8_t((o[0] & 3) * 64 + (o[1] & 3) * 16 + (o[2] & 3) * 4 + (o[3] & 3))
                                    : std::uint8_t(27);
    f.scale = 1.0f;
    f.max = (f.type == SampleType::U16 || f.type == SampleType::S16) ? layer.whiteLevel() : 0;
    f.flags = layer.isBottomUp() ? kBottomUp : 0;
    // Negative row bytes flip the direction, so a bottom-up layer with negative row bytes ends up
    // without the flag.
    if (layer.rowBytes() < 0)
        f.flags ^= kBottomUp;
    return f;
}

LayerFormatKey LayerFormatKey::fromLayer(const Layer &layer) {
    return LayerFormatKey{layer.bitDepth(), layer.whiteLevel(), int(layer.channelPosition(0))};
}

std::optional<FormatSuffix> selectFormat(const LayerFormatKey &key) {
    const int red = key.redPosition;
    switch (key.bitDepth) {
    case 8:
        return red == 1   ? FormatSuffix::U8R1
               : red == 2 ? FormatSuffix::U8R2
               : red == 3 ? FormatSuffix::U8R3
                          : FormatSuffix::U8R0;
    case 16:
        if (key.whiteLevel == 32768)
            return red == 2 ? FormatSuffix::U16W32768R2 : FormatSuffix::U16W32768R1;
        if (key.whiteLevel == 16384)
            return red == 1   ? FormatSuffix::S16W16384R1
                   : red == 2 ? FormatSuffix::S16W16384R2
                   : red == 3 ? FormatSuffix::S16W16384R3
                              : FormatSuffix::S16W16384R0;
        // Other 16-bit white levels all land here, whatever the red position.
        return FormatSuffix::U16W65535R0;
    case 32:
        return red == 1   ? FormatSuffix::F32R1
               : red == 2 ? FormatSuffix::F32R2
               : red == 3 ? FormatSuffix::F32R3
                          : FormatSuffix::F32R0;
    default:
        return std::nullopt;
    }
}

std::optional<FormatSuffix> selectFormat(const Layer &layer) {
    return selectFormat(LayerFormatKey::fromLayer(layer));
}

FormatSuffix requireFormat(const Layer &layer, const char *where) {
    if (auto f = selectFormat(layer))
        return *f;
    throw Exception(where, "unsupported layer depth " + std::to_string(layer.bitDepth()));
}

} // namespace Vek::IP
