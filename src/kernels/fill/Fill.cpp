// Solid and ramp fills: every pixel of the band gets the fill's colour with alpha 1. The
// colour is computed per pixel in single precision in the order the rule states, so float
// layers get the same bits from every build; integer samples are rounded with saturation by
// the vector builds and truncated by the portable build.

#include <cstring>

#include "kernels/common/Pixels.h"
#include "kernels/common/TierEntry.h"
#include "kernels/fill/Fill.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

inline void rampColour(const FillParams &p, float t, float rgb[3]) {
    const float(*c)[3] = p.color;
    if (p.solid || t <= 0.0f) {
        rgb[0] = c[0][0], rgb[1] = c[0][1], rgb[2] = c[0][2];
        return;
    }
    if (t >= 1.0f) {
        rgb[0] = c[3][0], rgb[1] = c[3][1], rgb[2] = c[3][2];
        return;
    }
    int lo;
    float u;
    // The order of the tests keeps every division away from a zero-length segment.
    if (t < p.amount1) {
        lo = 0, u = t / p.amount1;
    } else if (t < p.amount2) {
        lo = 1, u = (t - p.amount1) / (p.amount2 - p.amount1);
    } else {
        lo = 2, u = (t - p.amount2) / (1.0f - p.amount2);
    }
    for (int k = 0; k < 3; ++k)
        rgb[k] = (c[lo + 1][k] - c[lo][k]) * u + c[lo][k];
}

// The portable conversion: component times white truncated toward zero. Values are first
// clamped into [0, white] (NaN as 0), so that no conversion leaves the integer's range.
template <FormatSuffix F> inline void storeTruncated(std::uint8_t *px, const float rgba[4]) {
    using Fm = Format<F>;
    constexpr FormatTraits T = Fm::traits;
    const int pos[4] = {T.redPos, T.greenPos, T.bluePos, T.alphaPos};
    for (int k = 0; k < 4; ++k) {
        std::uint8_t *s = px + pos[k] * T.sampleBytes;
        if constexpr (T.kind == SampleKind::F32) {
            std::memcpy(s, &rgba[k], 4);
        } else {
            float v = rgba[k] * Fm::white;
            v = v > 0.0f ? v : 0.0f; // NaN fails the test and becomes 0
            v = v < Fm::white ? v : Fm::white;
            const std::int32_t i = std::int32_t(v);
            if constexpr (T.kind == SampleKind::U8) {
                *s = std::uint8_t(i);
            } else if constexpr (T.kind == SampleKind::U16) {
                const std::uint16_t w = std::uint16_t(i);
                std::memcpy(s, &w, 2);
            } else {
                const std::int16_t w = std::int16_t(i);
                std::memcpy(s, &w, 2);
            }
        }
    }
}

template <FormatSuffix F>
bool fillKernel(const IP::ImageRef &out, const IP::Rect &band, Image::Progress &progress, const FillParams &p) {
    using Fm = Format<F>;
    constexpr int P = Fm::pixelBytes;
    constexpr bool truncate = kTierIndex == int(Tier::Portable);
    const std::int64_t x0 = band.x0 > out.bounds.x0 ? band.x0 : out.bounds.x0;
    const std::int64_t x1 = band.x1 < out.bounds.x1 ? band.x1 : out.bounds.x1;
    const std::int64_t rows = std::int64_t(band.y1) - band.y0;
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        if (out.base && y >= out.bounds.y0 && y < out.bounds.y1 && x0 < x1) {
            const float ty = (float(y) - p.point1[1]) * p.direction[1];
            // Addressed here rather than through ImageRef::pixelAddress: an unoptimised build
            // emits that inline member out of line, outside this tier's namespace.
            std::uint8_t *row = out.base + (y - out.bounds.y0) * out.rowStride + (x0 - out.bounds.x0) * P;
            for (std::int64_t x = x0; x < x1; x += 4) {
                const std::int64_t n = x1 - x < 4 ? x1 - x : 4;
                PlanarPixels4 px;
                for (int i = 0; i < 4; ++i) {
                    float rgb[3];
                    rampColour(p, (float(x + i) - p.point1[0]) * p.direction[0] + ty, rgb);
                    px.red[i] = rgb[0], px.green[i] = rgb[1], px.blue[i] = rgb[2], px.alpha[i] = 1.0f;
                }
                std::uint8_t *dst = row + (x - x0) * P;
                if constexpr (truncate) {
                    for (std::int64_t i = 0; i < n; ++i) {
                        const float rgba[4] = {px.red[i], px.green[i], px.blue[i], px.alpha[i]};
                        storeTruncated<F>(dst + i * P, rgba);
                    }
                } else if (n == 4) {
                    storeGroup<F>(dst, toPlanar(px));
                } else {
                    // A short group goes through a buffer: nothing past the row is touched.
                    alignas(16) std::uint8_t buffer[4 * P];
                    storeGroup<F>(buffer, toPlanar(px));
                    std::memcpy(dst, buffer, std::size_t(n) * P);
                }
            }
        }
        const std::int64_t done = y - band.y0;
        if (done % 32 == 0)
            progress.progress(done, rows);
    }
    return true;
}

} // namespace

bool fillRampEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::Rect &band, Image::Progress &progress,
                   const FillParams &params) {
    return tierEntry(format, [&]<FormatSuffix F>() { return fillKernel<F>(out, band, progress, params); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
