/*
 * Maps a layer's bit depth, white level and red position to the format instance that handles it.
 */
#include "core/PixelFormat.h"

namespace Vek::IP {

std::optional<FormatSuffix> selectFormat(const LayerFormatKey &key) {
    const int red = key.redPosition;
    switch (key.bitDepth) {
    // Red position 0, and any value outside 1 to 3, takes the R0 format.
    case 8:
        return red == 1   ? FormatSuffix::U8R1
               : red == 2 ? FormatSuffix::U8R2
               : red == 3 ? FormatSuffix::U8R3
                          : FormatSuffix::U8R0;
    case 16:
        // This white level has two instances only, so every red position but 2 gives R1.
        if (key.whiteLevel == 32768)
            return red == 2 ? FormatSuffix::U16W32768R2 : FormatSuffix::U16W32768R1;
        if (key.whiteLevel == 16384)
            return red == 1   ? FormatSuffix::S16W16384R1
                   : red == 2 ? FormatSuffix::S16W16384R2
                   : red == 3 ? FormatSuffix::S16W16384R3
                              : FormatSuffix::S16W16384R0;
        // Any other white level lands here, whatever the red position.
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

} // namespace Vek::IP
