/*
 * Turns four-channel colour pixels into one-byte grey on the CPU, one band of destination rows at
 * a time. The entry point clips the band, settles the cases without a usable source, and maps the
 * source's format to an arithmetic rule at compile time. The row loop then finds the source pixel
 * for each destination pixel and passes its three colours to that rule. No state is kept between
 * calls, and each row depends on the source alone, so separate bands can be converted in any
 * order.
 */
#include "filters/motion/DISGrey.h"

#include <algorithm>
#include <cstring>

#include "core/FormatTraits.h"
#include "core/PixelFormat.h"
#include "graph/LayerFormat.h"
#include "kernels/common/WithFormat.h"

namespace Vek::IP {

namespace {

enum class Rule { U8, U16W32768, U16Other, S16, F32 };

struct Positions {
    int r, g, b;
};

template <Rule R> struct Sample;
template <> struct Sample<Rule::U8> { using T = std::uint8_t; };
template <> struct Sample<Rule::U16W32768> { using T = std::uint16_t; };
template <> struct Sample<Rule::U16Other> { using T = std::uint16_t; };
template <> struct Sample<Rule::S16> { using T = std::int16_t; };
template <> struct Sample<Rule::F32> { using T = float; };

template <Rule R> inline std::uint8_t grey(typename Sample<R>::T r, typename Sample<R>::T g, typename Sample<R>::T b) {
    if constexpr (R == Rule::F32) {
        // With all three colours at 0.5 this is 127.5, which the added half below turns into 128.
        // The limits are tested before the cast because converting NaN or an out-of-range float to
        // int is undefined.
        const float t = ((30.0f * r + 59.0f * g) + 11.0f * b) * 255.0f / 100.0f;
        if (!(t >= 0.0f))
            return 0; // negative or NaN
        if (t > 255.0f)
            return 255;
        return static_cast<std::uint8_t>(static_cast<int>(t + 0.5f));
    } else {
        const std::int64_t s = 30 * std::int64_t(r) + 59 * std::int64_t(g) + 11 * std::int64_t(b);
        std::int64_t q;
        if constexpr (R == Rule::U8)
            q = s / 100;
        else if constexpr (R == Rule::U16W32768)
            q = (255 * s) / 3276800;
        else if constexpr (R == Rule::U16Other)
            q = s / 25700;
        else
            q = (255 * s) / 1638400; // toward zero, as the signed samples need
        // Samples can exceed white: 40000 against 32768 gives 311, which would wrap to 55 without
        // the clamp.
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(q, 0, 255));
    }
}

template <Rule R> void convertRows(const Layer &src, Layer &dst, const Rect &band, std::int32_t border, Positions pos) {
    using T = typename Sample<R>::T;
    const Rect s = src.dataRect();
    const Rect d = dst.dataRect();
    const std::int64_t pixelBytes = 4 * std::int64_t(sizeof(T));
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        std::uint8_t *out = dst.data() + dst.rowBytes() * (y - d.y0) + (band.x0 - std::int64_t(d.x0));
        // With a border of 16, rows 0 to 16 all read the first source row of a source starting at
        // 0. The clamp needs at least one source row, which convertToGrey has made sure of.
        const std::int64_t sy = std::clamp<std::int64_t>(y - border, s.y0, std::int64_t(s.y1) - 1);
        const std::uint8_t *row = src.data() + src.rowBytes() * (sy - s.y0);
        for (std::int64_t x = band.x0; x < band.x1; ++x) {
            const std::int64_t sx = std::clamp<std::int64_t>(x - border, s.x0, std::int64_t(s.x1) - 1);
            T px[4];
            std::memcpy(px, row + (sx - s.x0) * pixelBytes, sizeof(px));
            *out++ = grey<R>(px[pos.r], px[pos.g], px[pos.b]);
        }
    }
}

} // namespace

void convertToGrey(const Layer &source, Layer &destination, const Rect &band, std::int32_t border) {
    const Rect clipped = Rect::intersect(band, destination.dataRect());
    if (!clipped.hasPixels())
        return;
    // Tested before the check for an empty source, so an unsupported format leaves the band
    // untouched even when there are no pixels.
    const auto format = selectFormat(source);
    if (!format)
        return;
    if (!source.data() || !source.dataRect().hasPixels()) {
        const Rect d = destination.dataRect();
        for (std::int64_t y = clipped.y0; y < clipped.y1; ++y)
            std::memset(destination.data() + destination.rowBytes() * (y - d.y0) + (clipped.x0 - std::int64_t(d.x0)), 0,
                        std::size_t(clipped.width()));
        return;
    }
    Kernels::withFormat(*format, [&]<FormatSuffix F>() {
        constexpr Kernels::FormatTraits t = Kernels::kFormatTraits[int(F)];
        // Among 16-bit unsigned formats the white value decides: 32768 has its own rule, and the
        // other divides by 25700, which takes 65535 to 255.
        constexpr Rule rule = t.kind == Kernels::SampleKind::U8    ? Rule::U8
                              : t.kind == Kernels::SampleKind::F32 ? Rule::F32
                              : t.kind == Kernels::SampleKind::S16 ? Rule::S16
                              : t.white == 32768                   ? Rule::U16W32768
                                                                   : Rule::U16Other;
        convertRows<rule>(source, destination, clipped, border, Positions{t.redPos, t.greenPos, t.bluePos});
    });
}

} // namespace Vek::IP
