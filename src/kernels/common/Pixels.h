#pragma once

// Pixel load and store converters of one tier: four pixels of any format to planar float
// and back. The unchecked forms touch the whole group; the span forms touch only the
// pixels of their span and go through a local group buffer for the rest, running the same
// conversion on it, so both forms give the same bits.

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/FormatTraits.h"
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

// The one clipped-group code of every walker and converter: of the four pixels at address
// `group`, only those with index in [lo, hi) (clipped to [0, 4)) are read or written. A load
// sees the others as zero; a store leaves them untouched. Both run the whole-group conversion
// on a local copy, so a clipped group gives the same bits as a whole one. The address is kept
// as an integer because it may lie outside the image; a pointer is formed only for pixels
// inside the range.
template <FormatSuffix F> inline Planar loadGroupPart(std::uintptr_t group, std::int64_t lo, std::int64_t hi) {
    constexpr int P = Format<F>::pixelBytes;
    lo = maxI64(lo, 0);
    hi = minI64(hi, 4);
    if (lo == 0 && hi == 4)
        return loadGroup<F>(reinterpret_cast<const std::uint8_t *>(group));
    alignas(16) std::uint8_t buffer[4 * P] = {};
    if (lo < hi)
        std::memcpy(buffer + lo * P, reinterpret_cast<const std::uint8_t *>(group + std::uintptr_t(lo * P)),
                    std::size_t(hi - lo) * P);
    return loadGroup<F>(buffer);
}

template <FormatSuffix F>
inline void storeGroupPart(std::uintptr_t group, std::int64_t lo, std::int64_t hi, const Planar &v) {
    constexpr int P = Format<F>::pixelBytes;
    lo = maxI64(lo, 0);
    hi = minI64(hi, 4);
    if (lo == 0 && hi == 4) {
        storeGroup<F>(reinterpret_cast<std::uint8_t *>(group), v);
        return;
    }
    alignas(16) std::uint8_t buffer[4 * P];
    storeGroup<F>(buffer, v);
    if (lo < hi)
        std::memcpy(reinterpret_cast<std::uint8_t *>(group + std::uintptr_t(lo * P)), buffer + lo * P,
                    std::size_t(hi - lo) * P);
}

// Index of the pixel the span's cursor addresses, counted from rowStart (0 without rowStart).
template <FormatSuffix F> inline std::int64_t cursorIndex(const RowSpan &s) {
    if (!s.rowStart)
        return 0;
    return std::int32_t((std::intptr_t(*s.current) - std::intptr_t(s.rowStart)) / Format<F>::pixelBytes);
}

template <FormatSuffix F> inline Planar loadSpan(const RowSpan &s) {
    if (!s.checked)
        return loadGroup<F>(*s.current);
    const std::int64_t i = cursorIndex<F>(s);
    return loadGroupPart<F>(std::uintptr_t(*s.current), std::int64_t(s.begin) - i, std::int64_t(s.end) - i);
}

template <FormatSuffix F> inline void storeSpan(const RowSpan &s, const Planar &v) {
    const std::int64_t i = cursorIndex<F>(s);
    storeGroupPart<F>(std::uintptr_t(*s.current), std::int64_t(s.begin) - i, std::int64_t(s.end) - i, v);
}

} // namespace Vek::Kernels::VEK_TIER_NS
