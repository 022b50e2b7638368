/*
 * Holds the one list from which the pixel format enum, its names and the kernels' trait table are
 * generated, so their order cannot drift apart. A user defines a four-argument macro, passes it to
 * the list and undefines it again. Adding a format means adding a row here and raising
 * kFormatCount by hand.
 */
#pragma once

#include <cstdint>

// The fifteen pixel formats every per-format operation is instantiated for, in the order
// every family lists its instances: X(suffix, sample type, red position, white level).
// Sample kinds: F32 float, U16 unsigned 16-bit, S16 signed 16-bit, U8 unsigned 8-bit.
#define VEK_FOR_EACH_PIXEL_FORMAT(X)                                                                                   \
    X(F32R0, F32, 0, 1)                                                                                                \
    X(F32R1, F32, 1, 1)                                                                                                \
    X(F32R2, F32, 2, 1)                                                                                                \
    X(F32R3, F32, 3, 1)                                                                                                \
    X(U16W32768R1, U16, 1, 32768)                                                                                      \
    X(U16W32768R2, U16, 2, 32768)                                                                                      \
    X(S16W16384R0, S16, 0, 16384)                                                                                      \
    X(S16W16384R1, S16, 1, 16384)                                                                                      \
    X(S16W16384R2, S16, 2, 16384)                                                                                      \
    X(S16W16384R3, S16, 3, 16384)                                                                                      \
    X(U16W65535R0, U16, 0, 65535)                                                                                      \
    X(U8R0, U8, 0, 255)                                                                                                \
    X(U8R1, U8, 1, 255)                                                                                                \
    X(U8R2, U8, 2, 255)                                                                                                \
    X(U8R3, U8, 3, 255)

namespace Vek::IP {

// The values follow the row order from 0, and kFormatTraits is indexed by them. The four float
// rows must stay first, in order of red position: FormatTraits casts a red position straight to
// this enum to find the float format, so red position 2 becomes F32R2.
enum class FormatSuffix : std::uint8_t {
#define VEK_FORMAT_ENUM(suffix, kind, red, white) suffix,
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_FORMAT_ENUM)
#undef VEK_FORMAT_ENUM
};

// Sizes kFormatTraits. Too small a count fails to compile there, but too large a one leaves zeroed
// rows at the end.
inline constexpr int kFormatCount = 15;

// Returns a string literal, so the caller never frees it.
constexpr const char *formatSuffixName(FormatSuffix f) {
    switch (f) {
#define VEK_FORMAT_NAME(suffix, kind, red, white)                                                                      \
    case FormatSuffix::suffix:                                                                                         \
        return #suffix;
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_FORMAT_NAME)
#undef VEK_FORMAT_NAME
    }
    // Reached only by a value that is no enumerator, such as FormatSuffix(15).
    return "";
}

} // namespace Vek::IP
