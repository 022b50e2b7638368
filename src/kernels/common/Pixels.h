#pragma once

// Pixel load and store converters of one tier: four pixels of any format to planar float
// and back. The unchecked forms touch the whole group; the span forms touch only the
// pixels of their span and go through a local group buffer for the rest, running the same
// conversion on it, so both forms give the same bits.

#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels/common/FormatTraits.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

// Compile-time facts of one format, inside the tier namespace so that nothing they might
// emit can be shared between tiers.
template <FormatSuffix F> struct Format {
    static constexpr FormatTraits traits = kFormatTraits[int(F)];
    static constexpr SampleKind kind = traits.kind;
    static constexpr int pixelBytes = traits.pixelBytes;
    static constexpr int groupBytes = 4 * traits.pixelBytes;
    static constexpr float scale = std::bit_cast<float>(traits.scaleBits);
    static constexpr float white = float(traits.white);
};

// The register form of PlanarPixels4.
struct Planar {
    F4 red, green, blue, alpha;
};

inline Planar toPlanar(const PlanarPixels4 &p) {
    return Planar{loadF4(p.red), loadF4(p.green), loadF4(p.blue), loadF4(p.alpha)};
}
inline PlanarPixels4 fromPlanar(const Planar &p) {
    PlanarPixels4 r;
    storeF4(r.red, p.red);
    storeF4(r.green, p.green);
    storeF4(r.blue, p.blue);
    storeF4(r.alpha, p.alpha);
    return r;
}

// Reads the four pixels at p, whole.
template <FormatSuffix F> inline Planar loadGroup(const std::uint8_t *p) {
    using Fm = Format<F>;
    F4 pos[4];
    // One rounding per integer sample: the exact sample times the format's constant.
    loadPositions<Fm::kind>(p, Fm::scale, pos);
    constexpr FormatTraits t = Fm::traits;
    return Planar{pos[t.redPos], pos[t.greenPos], pos[t.bluePos], pos[t.alphaPos]};
}

// The channel stored at memory position M.
template <FormatTraits T, int M> inline F4 channelAt(const Planar &v) {
    if constexpr (T.redPos == M)
        return v.red;
    else if constexpr (T.greenPos == M)
        return v.green;
    else if constexpr (T.bluePos == M)
        return v.blue;
    else
        return v.alpha;
}

// Writes the four pixels at p, whole: float as is, integers scaled by the white level,
// clamped, rounded half to even.
template <FormatSuffix F> inline void storeGroup(std::uint8_t *p, const Planar &v) {
    using Fm = Format<F>;
    constexpr FormatTraits t = Fm::traits;
    const F4 pos[4] = {channelAt<t, 0>(v), channelAt<t, 1>(v), channelAt<t, 2>(v), channelAt<t, 3>(v)};
    storePositions<Fm::kind>(p, pos, Fm::white);
}

inline std::int64_t minI64(std::int64_t a, std::int64_t b) {
    return a < b ? a : b;
}
inline std::int64_t maxI64(std::int64_t a, std::int64_t b) {
    return a > b ? a : b;
}

// Index of the pixel the span's cursor addresses, counted from rowStart (0 without rowStart).
template <FormatSuffix F> inline std::int64_t cursorIndex(const RowSpan &s) {
    if (!s.rowStart)
        return 0;
    return std::int32_t((std::intptr_t(*s.current) - std::intptr_t(s.rowStart)) / Format<F>::pixelBytes);
}

template <FormatSuffix F> inline Planar loadSpan(const RowSpan &s) {
    constexpr int P = Format<F>::pixelBytes;
    const std::uint8_t *p = *s.current;
    const std::int64_t i = cursorIndex<F>(s);
    if (!s.checked || (i >= s.begin && std::int64_t(s.end) - i >= 4))
        return loadGroup<F>(p);
    alignas(16) std::uint8_t buffer[4 * P] = {};
    const std::int64_t lo = maxI64(std::int64_t(s.begin) - i, 0);
    const std::int64_t hi = minI64(std::int64_t(s.end) - i, 4);
    // The source pointer is only formed for pixels inside the span.
    if (lo < hi)
        std::memcpy(buffer + lo * P, p + lo * P, std::size_t(hi - lo) * P);
    return loadGroup<F>(buffer);
}

template <FormatSuffix F> inline void storeSpan(const RowSpan &s, const Planar &v) {
    constexpr int P = Format<F>::pixelBytes;
    std::uint8_t *p = *s.current;
    const std::int64_t i = cursorIndex<F>(s);
    if (i >= s.begin && std::int64_t(s.end) - i >= 4) {
        storeGroup<F>(p, v);
        return;
    }
    alignas(16) std::uint8_t buffer[4 * P];
    storeGroup<F>(buffer, v);
    const std::int64_t lo = maxI64(std::int64_t(s.begin) - i, 0);
    const std::int64_t hi = minI64(std::int64_t(s.end) - i, 4);
    if (lo < hi)
        std::memcpy(p + lo * P, buffer + lo * P, std::size_t(hi - lo) * P);
}

} // namespace Vek::Kernels::VEK_TIER_NS
