#pragma once

#include <array>
#include <cstdint>

#include "core/FormatList.h"

// An independent scalar model of the pixel formats, written from their definitions and not
// from the kernels' tables: one pixel at a time, plain C++ arithmetic.
namespace Vek::Test {

using Rgba = std::array<float, 4>; // red, green, blue, alpha

struct RefFormat {
    enum Kind { Float, Unsigned8, Unsigned16, Signed16 } kind;
    int pixelBytes;
    float scale;  // sample to float
    float white;  // float to sample
    int where[4]; // memory position of red, green, blue, alpha
};

RefFormat refFormat(IP::FormatSuffix format);

// The float format with the same channel order (accumulators and temporal outputs).
IP::FormatSuffix refFloatFormat(IP::FormatSuffix format);

// float(sample) * scale per sample; float samples as stored.
Rgba decodePixel(IP::FormatSuffix format, const std::uint8_t *pixel);

// Float samples as given; integer samples scaled by the white level, clamped to [0, white],
// rounded half to even, NaN as 0.
void encodePixel(IP::FormatSuffix format, const Rgba &value, std::uint8_t *pixel);

// The rounding of one scaled value, as above.
std::uint32_t refQuantize(float scaled, float white);

// Bitwise equality of floats, except that any NaN equals any NaN.
bool sameFloat(float a, float b);

} // namespace Vek::Test
