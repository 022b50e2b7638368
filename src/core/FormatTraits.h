#pragma once

#include <cstdint>

#include "core/FormatList.h"

namespace Vek::Kernels {

using IP::FormatSuffix;
using IP::kFormatCount;

enum class SampleKind : std::uint8_t { F32, U16, S16, U8 };

// What a kernel needs to know about one pixel format. Plain constants, read only in
// constant expressions, so a tier object never references the table at run time.
struct FormatTraits {
    SampleKind kind;
    int sampleBytes;
    int pixelBytes;
    // The factor that maps a sample to float, as exact single-precision bits: fl(1/255),
    // fl(1/65535), 2^-15, 2^-14, or 1.0 for float samples.
    std::uint32_t scaleBits;
    // The white level a store multiplies by (1 for float samples, which are stored as is).
    int white;
    // Memory position (0..3) of each channel within a pixel.
    int redPos;
    int greenPos;
    int bluePos;
    int alphaPos;
    // The four-float format with the same channel order: the accumulator and output
    // format of the temporal families.
    FormatSuffix floatFormat;
};

namespace FormatTraitsDetail {
constexpr int bytesOf(SampleKind k) {
    return k == SampleKind::F32 ? 4 : k == SampleKind::U8 ? 1 : 2;
}

constexpr std::uint32_t scaleBitsOf(SampleKind k, int white) {
    switch (k) {
    case SampleKind::F32:
        return 0x3F800000u; // 1.0
    case SampleKind::U8:
        return 0x3B808081u; // fl(1/255)
    case SampleKind::S16:
        return 0x38800000u; // 2^-14
    case SampleKind::U16:
        return white == 32768 ? 0x38000000u /* 2^-15 */ : 0x37800080u /* fl(1/65535) */;
    }
    return 0;
}

// Channel orders by the memory position of red: R,G,B,A / A,R,G,B / B,G,R,A / A,B,G,R.
constexpr FormatTraits make(SampleKind k, int red, int white) {
    const int green = (red == 0 || red == 2) ? 1 : 2;
    const int blue = red == 0 ? 2 : red == 1 ? 3 : red == 2 ? 0 : 1;
    const int alpha = (red == 0 || red == 2) ? 3 : 0;
    return FormatTraits{k,     bytesOf(k), 4 * bytesOf(k), scaleBitsOf(k, white), white, red,
                        green, blue,       alpha,          FormatSuffix(red)};
}
} // namespace FormatTraitsDetail

// One row per format, in the order of VEK_FOR_EACH_PIXEL_FORMAT (so indexable by FormatSuffix).
inline constexpr FormatTraits kFormatTraits[kFormatCount] = {
#define VEK_FORMAT_TRAITS(suffix, kind, red, white) FormatTraitsDetail::make(SampleKind::kind, red, white),
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_FORMAT_TRAITS)
#undef VEK_FORMAT_TRAITS
};

static_assert(kFormatTraits[int(FormatSuffix::F32R0)].floatFormat == FormatSuffix::F32R0);
static_assert(kFormatTraits[int(FormatSuffix::F32R3)].floatFormat == FormatSuffix::F32R3);
static_assert(kFormatTraits[int(FormatSuffix::U8R1)].floatFormat == FormatSuffix::F32R1);
static_assert(kFormatTraits[int(FormatSuffix::U16W32768R2)].floatFormat == FormatSuffix::F32R2);
static_assert(kFormatTraits[int(FormatSuffix::U16W65535R0)].scaleBits == 0x37800080u);
static_assert(kFormatTraits[int(FormatSuffix::U8R2)].greenPos == 1 &&
              kFormatTraits[int(FormatSuffix::U8R2)].bluePos == 0);
static_assert(kFormatTraits[int(FormatSuffix::U8R3)].bluePos == 1 &&
              kFormatTraits[int(FormatSuffix::U8R3)].alphaPos == 0);

} // namespace Vek::Kernels
