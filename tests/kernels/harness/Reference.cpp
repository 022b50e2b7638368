/*
 * Converts single pixels between their stored bytes and red, green, blue, alpha floats, and
 * compares floats for the tests. Each conversion looks up a RefFormat, which gives the sample
 * type, the two scale factors and the memory position of every channel. Decoding multiplies by
 * scale and does not clamp, while encoding an integer format multiplies by white and goes through
 * refQuantize. A decoded integer sample that is negative or above white therefore does not survive
 * being encoded again.
 */
#include "kernels/harness/Reference.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace Vek::Test {

using IP::FormatSuffix;

namespace {
// Bit patterns pin the exact float, so the decoded values do not depend on how a decimal literal
// or a division is rounded.
constexpr float kInv255 = std::bit_cast<float>(0x3B808081u);
constexpr float kInv65535 = std::bit_cast<float>(0x37800080u);
constexpr float kTwoPowMinus15 = std::bit_cast<float>(0x38000000u);
constexpr float kTwoPowMinus14 = std::bit_cast<float>(0x38800000u);

// Memory positions of R, G, B, A for the four channel orders R,G,B,A / A,R,G,B / B,G,R,A / A,B,G,R.
constexpr int kWhere[4][4] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 1, 0, 3}, {3, 2, 1, 0}};

// The order argument is a row of kWhere and must be 0 to 3.
RefFormat make(RefFormat::Kind kind, int bytes, float scale, float white, int order) {
    RefFormat f{kind, bytes, scale, white, {}};
    for (int c = 0; c < 4; ++c)
        f.where[c] = kWhere[order][c];
    return f;
}
} // namespace

namespace {
// The scale and white of an integer format must stay reciprocal, and white must fit the sample
// type. White is the sample for 1.0, not always the largest one: in U16W32768 formats a stored
// 49152 decodes to 1.5.
RefFormat describe(FormatSuffix format) {
    switch (format) {
    case FormatSuffix::F32R0:
        return make(RefFormat::Float, 16, 1.0f, 1.0f, 0);
    case FormatSuffix::F32R1:
        return make(RefFormat::Float, 16, 1.0f, 1.0f, 1);
    case FormatSuffix::F32R2:
        return make(RefFormat::Float, 16, 1.0f, 1.0f, 2);
    case FormatSuffix::F32R3:
        return make(RefFormat::Float, 16, 1.0f, 1.0f, 3);
    case FormatSuffix::U16W32768R1:
        return make(RefFormat::Unsigned16, 8, kTwoPowMinus15, 32768.0f, 1);
    case FormatSuffix::U16W32768R2:
        return make(RefFormat::Unsigned16, 8, kTwoPowMinus15, 32768.0f, 2);
    case FormatSuffix::S16W16384R0:
        return make(RefFormat::Signed16, 8, kTwoPowMinus14, 16384.0f, 0);
    case FormatSuffix::S16W16384R1:
        return make(RefFormat::Signed16, 8, kTwoPowMinus14, 16384.0f, 1);
    case FormatSuffix::S16W16384R2:
        return make(RefFormat::Signed16, 8, kTwoPowMinus14, 16384.0f, 2);
    case FormatSuffix::S16W16384R3:
        return make(RefFormat::Signed16, 8, kTwoPowMinus14, 16384.0f, 3);
    case FormatSuffix::U16W65535R0:
        return make(RefFormat::Unsigned16, 8, kInv65535, 65535.0f, 0);
    case FormatSuffix::U8R0:
        return make(RefFormat::Unsigned8, 4, kInv255, 255.0f, 0);
    case FormatSuffix::U8R1:
        return make(RefFormat::Unsigned8, 4, kInv255, 255.0f, 1);
    case FormatSuffix::U8R2:
        return make(RefFormat::Unsigned8, 4, kInv255, 255.0f, 2);
    case FormatSuffix::U8R3:
        return make(RefFormat::Unsigned8, 4, kInv255, 255.0f, 3);
    }
    return make(RefFormat::Float, 16, 1.0f, 1.0f, 0);
}
} // namespace

RefFormat refFormat(FormatSuffix format) {
    // Built once on first use, because the lookup runs for every pixel converted. The enumerators
    // serve as indices, so their values must run from 0 to kFormatCount - 1.
    static const auto table = [] {
        std::array<RefFormat, IP::kFormatCount> t{};
        for (int f = 0; f < IP::kFormatCount; ++f)
            t[f] = describe(FormatSuffix(f));
        return t;
    }();
    return table[int(format)];
}

FormatSuffix refFloatFormat(FormatSuffix format) {
    // Red sits at a different position in each of the four orders, and that position equals the
    // order's number, so it alone selects the float format: U8R2 has red at 2 and gives F32R2.
    const int red = refFormat(format).where[0];
    const FormatSuffix floats[4] = {FormatSuffix::F32R0, FormatSuffix::F32R1, FormatSuffix::F32R2, FormatSuffix::F32R3};
    return floats[red];
}

Rgba decodePixel(FormatSuffix format, const std::uint8_t *pixel) {
    const RefFormat f = refFormat(format);
    // Filled in memory order first; the return statement then picks the channels out through
    // where. For U8R1, whose alpha comes first, where[3] is 0 and alpha is taken from memory[0].
    float memory[4];
    for (int m = 0; m < 4; ++m) {
        switch (f.kind) {
        case RefFormat::Float:
            // Copied rather than read through a cast pointer, since a pixel may start at an
            // address not aligned for its sample type.
            std::memcpy(&memory[m], pixel + 4 * m, 4);
            break;
        case RefFormat::Unsigned8:
            memory[m] = float(pixel[m]) * f.scale;
            break;
        case RefFormat::Unsigned16: {
            std::uint16_t s;
            std::memcpy(&s, pixel + 2 * m, 2);
            memory[m] = float(s) * f.scale;
            break;
        }
        case RefFormat::Signed16: {
            std::int16_t s;
            std::memcpy(&s, pixel + 2 * m, 2);
            memory[m] = float(s) * f.scale;
            break;
        }
        }
    }
    return Rgba{memory[f.where[0]], memory[f.where[1]], memory[f.where[2]], memory[f.where[3]]};
}

// Rounds by hand, so the result does not depend on the floating-point rounding mode. The value is
// clamped before the cast to an integer, which would be undefined for an infinity or a negative
// whole value.
std::uint32_t refQuantize(float scaled, float white) {
    if (std::isnan(scaled))
        return 0;
    const float x = std::fmin(std::fmax(scaled, 0.0f), white);
    const float below = std::floor(x);
    const float fraction = x - below; // exact below 2^23
    std::uint32_t r = std::uint32_t(below);
    // A tie goes up only from an odd number: 2.5 stays 2 and 3.5 becomes 4. At white the fraction
    // is 0, so the result cannot pass white.
    if (fraction > 0.5f || (fraction == 0.5f && (r & 1u)))
        ++r;
    return r;
}

void encodePixel(FormatSuffix format, const Rgba &value, std::uint8_t *pixel) {
    const RefFormat f = refFormat(format);
    for (int c = 0; c < 4; ++c) {
        const int m = f.where[c];
        switch (f.kind) {
        case RefFormat::Float:
            std::memcpy(pixel + 4 * m, &value[c], 4);
            break;
        case RefFormat::Unsigned8:
            pixel[m] = std::uint8_t(refQuantize(value[c] * f.white, f.white));
            break;
        case RefFormat::Unsigned16:
        // Signed and unsigned samples share this path because the quantized value lies in [0,
        // white], and 16384 fits a signed sample with the same bits. Negative input is stored as
        // 0.
        case RefFormat::Signed16: {
            const std::uint16_t s = std::uint16_t(refQuantize(value[c] * f.white, f.white));
            std::memcpy(pixel + 2 * m, &s, 2);
            break;
        }
        }
    }
}

bool sameFloat(float a, float b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Comparing bits tells +0 from -0, which == would treat as equal.
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

} // namespace Vek::Test
