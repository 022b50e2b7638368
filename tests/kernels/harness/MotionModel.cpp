/*
 * Computes in scalar floats the mask and output expected of a motion kernel. motionMaskColumn sums
 * motionSimilarity over a window of 5 x 5 pixels, and motionOutput turns one such mask value into
 * a pixel. Inputs are read clamped, so a window that crosses an edge repeats the edge pixel. No
 * state is kept between calls.
 */
#include "kernels/harness/MotionModel.h"

#include <cmath>

namespace Vek::Test {

using IP::FormatSuffix;

float motionFusedStep(float a, float b, float c, bool fused) {
    if (fused)
        return std::fma(a, b, c);
    const float product = a * b;
    return product + c;
}

float motionSimilarity(float k, const Rgba &a, const Rgba &b, bool fused) {
    float m[4];
    for (int c = 0; c < 4; ++c) {
        const float d = a[c] - b[c];
        const float t = std::fabs(d * k);
        m[c] = std::isnan(t) ? 1.0f : (t < 1.0f ? t : 1.0f);
    }
    float p = 1.0f - m[0];
    // Computes p * (1 - m[c]) as p - m[c] * p, so a fusing tier rounds once: p = 0.5 and m[c] =
    // 0.5 give 0.25.
    for (int c = 1; c < 4; ++c)
        p = motionFusedStep(-m[c], p, p, fused);
    return p;
}

Rgba motionUnmultiplied(FormatSuffix f, const Rgba &frame, const Rgba &sum) {
    // A zero, negative or NaN alpha fails the test and leaves the colour unscaled.
    const float r = sum[3] > 0.0f ? 1.0f / sum[3] : 1.0f;
    Rgba u{sum[0] * r, sum[1] * r, sum[2] * r, frame[3]};
    std::uint8_t bytes[16];
    encodePixel(f, u, bytes);
    return decodePixel(f, bytes);
}

void motionMaskColumn(const MotionModel &m, const InputView &in, std::int64_t x, std::int64_t y, bool fused,
                      float *values) {
    // Needs y >= band.y0, since the division truncates toward zero. With band.y0 = -2 and y = 33,
    // tileRow is 30 and rows is 4; rows never exceeds 32, so 37 sums at most are stored.
    const std::int64_t tileRow = m.band.y0 + (y - m.band.y0) / 32 * 32;
    const std::int64_t rows = y - tileRow + 1;
    // An input without pixels makes every sum zero.
    if (!in.clampedBytes(0, x, y) || !in.clampedBytes(1, x, y)) {
        for (std::int64_t i = 0; i < rows; ++i)
            values[i] = 0.0f;
        return;
    }
    const float k = 1.0f / m.limit;
    const auto s = [&](std::int64_t col, std::int64_t row) {
        const Rgba a = in.clamped(0, col, row), b = in.clamped(1, col, row);
        return motionSimilarity(k, a, m.multAdd ? motionUnmultiplied(m.format, a, b) : b, fused);
    };
    // Float addition is not associative, so this order of columns is part of the expected result.
    const auto rowSum = [&](std::int64_t row) {
        return (((s(x - 1, row) + s(x, row)) + s(x - 2, row)) + s(x + 1, row)) + s(x + 2, row);
    };
    // sums[j]: the running sum of the rows from tileRow - 3 through tileRow - 3 + j, started from 0.
    float sums[38];
    float running = 0.0f;
    for (std::int64_t j = 0; j < rows + 5; ++j) {
        running = running + rowSum(tileRow - 3 + j);
        sums[j] = running;
    }
    // The difference leaves the rows from two above to two below row tileRow + i; 25 similarities
    // of 1 give a mask of about 1.
    for (std::int64_t i = 0; i < rows; ++i)
        values[i] = (sums[i + 5] - sums[i]) * 0.04f;
}

Rgba motionOutput(const MotionModel &m, const InputView &in, std::int64_t x, std::int64_t y, float v, bool fused) {
    Rgba r{v, v, v, v};
    if (!m.multAdd)
        return r;
    // The mask as the layer format stores it scales the running sum; the frame adds its
    // premultiplied colour with weight w.
    std::uint8_t bytes[16];
    // The round trip applies the format's rounding: in an 8-bit format 0.5 becomes 128 / 255.
    encodePixel(m.format, r, bytes);
    const float mask = decodePixel(m.format, bytes)[3];
    const Rgba f0 = in.clamped(0, x, y), f1 = in.clamped(1, x, y);
    const float t = f0[3] * m.w;
    for (int ch = 0; ch < 3; ++ch)
        r[ch] = motionFusedStep(f0[ch], t, f1[ch] * mask, fused);
    const float am = f1[3] * mask;
    r[3] = am + t;
    return r;
}

} // namespace Vek::Test
