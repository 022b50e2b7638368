#pragma once

// The tile, ring and row-sum walk shared by the two motion-detection kernels (see
// DetectMotion.cpp). Everything is in the tier namespace.

#include <cstdint>
#include <cstring>

#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/motion/DetectMotion.h"

namespace Vek::Kernels::VEK_TIER_NS::Motion {

template <FormatSuffix F> constexpr FormatSuffix kFloat = Format<F>::traits.floatFormat;

inline constexpr float kMeanScale = 0.04f; // 1 / 25 as the float 0x3D23D70A

// ---- vector steps -------------------------------------------------------------------------

#if defined(VEK_TIER_PORTABLE)

inline F4 minus(F4 a, F4 b) {
    return F4{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline F4 negated(F4 a) {
    return F4{{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}};
}
// min(|t|, 1), a NaN t giving 1.
inline F4 fullAtOne(F4 t) {
    F4 r;
    for (int i = 0; i < 4; ++i) {
        const float a = __builtin_fabsf(t.v[i]);
        r.v[i] = a < 1.0f ? a : 1.0f;
    }
    return r;
}
inline F4 unmultiplyFactor(F4 a) {
    F4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] > 0.0f ? 1.0f / a.v[i] : 1.0f;
    return r;
}

#else

inline F4 minus(F4 a, F4 b) {
    return F4{_mm_sub_ps(a.v, b.v)};
}
inline F4 negated(F4 a) {
    return F4{_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))};
}
inline F4 fullAtOne(F4 t) {
    // min answers its second operand when either is NaN: a NaN |t| gives 1.
    const __m128 a = _mm_andnot_ps(_mm_set1_ps(-0.0f), t.v);
    return F4{_mm_min_ps(a, _mm_set1_ps(1.0f))};
}
inline F4 unmultiplyFactor(F4 a) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 positive = _mm_cmpgt_ps(a.v, _mm_setzero_ps());
    const __m128 q = _mm_div_ps(one, a.v);
    return F4{_mm_or_ps(_mm_and_ps(positive, q), _mm_andnot_ps(positive, one))};
}

#endif

inline F4 similarity(float k, const Planar &a, const Planar &b) {
    const F4 kk = splat(k);
    const F4 mR = fullAtOne(mul(minus(a.red, b.red), kk));
    const F4 mG = fullAtOne(mul(minus(a.green, b.green), kk));
    const F4 mB = fullAtOne(mul(minus(a.blue, b.blue), kk));
    const F4 mA = fullAtOne(mul(minus(a.alpha, b.alpha), kk));
    F4 p = minus(splat(1.0f), mR);
    p = fmadd(negated(mG), p, p);
    p = fmadd(negated(mB), p, p);
    return fmadd(negated(mA), p, p);
}

// ---- reads --------------------------------------------------------------------------------

inline bool hasPixels(const IP::ImageRef &r) {
    return r.base && r.bounds.x0 < r.bounds.x1 && r.bounds.y0 < r.bounds.y1;
}

inline std::int64_t clampI64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The address of column x0 of image row y clamped into the image's rows.
inline std::uintptr_t clampedRowStart(const IP::ImageRef &r, std::int64_t y) {
    const std::int64_t row = clampI64(y, r.bounds.y0, std::int64_t(r.bounds.y1) - 1);
    return std::uintptr_t(r.base) + std::uintptr_t((row - r.bounds.y0) * r.rowStride);
}

// Four pixels from column c of the row at rowStart (whose first pixel is column x0); with
// Clamp, columns outside [x0, x1) read the nearest edge pixel.
template <FormatSuffix F, bool Clamp>
inline Planar readBlock(std::uintptr_t rowStart, std::int64_t c, std::int64_t x0, std::int64_t x1) {
    constexpr int P = Format<F>::pixelBytes;
    if (!Clamp || (c >= x0 && c + 4 <= x1))
        return loadGroup<F>(reinterpret_cast<const std::uint8_t *>(rowStart + std::uintptr_t((c - x0) * P)));
    alignas(16) std::uint8_t buffer[4 * P];
    for (int i = 0; i < 4; ++i) {
        const std::int64_t col = clampI64(c + i, x0, x1 - 1);
        std::memcpy(buffer + i * P, reinterpret_cast<const std::uint8_t *>(rowStart + std::uintptr_t((col - x0) * P)),
                    P);
    }
    return loadGroup<F>(buffer);
}

// The loader with edge repetition: lanes outside [begin, end) of the span repeat the pixel at
// begin or at end - 1 when the check flag is set.
template <FormatSuffix F> inline Planar loadClamped(const RowSpan &s) {
    constexpr int P = Format<F>::pixelBytes;
    const std::int64_t i = cursorIndex<F>(s);
    if (!s.checked || (i >= s.begin && i + 4 <= s.end))
        return loadGroup<F>(*s.current);
    return readBlock<F, true>(std::uintptr_t(s.rowStart) + std::uintptr_t(std::int64_t(s.begin) * P), i, s.begin,
                              s.end);
}

// What the TemporalUnmult node stores for the running sum: colour divided by the sum's alpha
// (by 1 where that alpha is not positive), the frame's alpha, in the frame's format.
template <FormatSuffix F> inline Planar unmultiplied(const Planar &frame, const Planar &sum) {
    const F4 r = unmultiplyFactor(sum.alpha);
    const Planar u{mul(sum.red, r), mul(sum.green, r), mul(sum.blue, r), frame.alpha};
    if constexpr (Format<F>::kind == SampleKind::F32) {
        return u;
    } else {
        alignas(16) std::uint8_t buffer[Format<F>::groupBytes];
        storeGroup<F>(buffer, u);
        return loadGroup<F>(buffer);
    }
}

// ---- row sums -----------------------------------------------------------------------------

// One image row r of the tile at column x: the similarity of columns x - 4 .. x + 35, then for
// every column of the tile out = prev + (((s(p-1) + s(p)) + s(p-2)) + s(p+1)) + s(p+2).
// Interior reads columns without a test (the caller guarantees they lie in both images);
// otherwise columns outside an image repeat its edge column. Rows are always clamped.
template <FormatSuffix F, bool MultAdd, bool Interior>
void rowSums(float k, float *out, const float *prev, std::int64_t x, std::int64_t y, const IP::ImageRef &in0,
             const IP::ImageRef &in1) {
    constexpr FormatSuffix F1 = MultAdd ? kFloat<F> : F;
    const std::uintptr_t row0 = clampedRowStart(in0, y), row1 = clampedRowStart(in1, y);
    alignas(16) float s[40];
    for (int b = 0; b < 10; ++b) {
        const std::int64_t c = x - 4 + 4 * b;
        const Planar a = readBlock<F, !Interior>(row0, c, in0.bounds.x0, in0.bounds.x1);
        const Planar second = readBlock<F1, !Interior>(row1, c, in1.bounds.x0, in1.bounds.x1);
        if constexpr (MultAdd)
            storeF4(s + 4 * b, similarity(k, a, unmultiplied<F>(a, second)));
        else
            storeF4(s + 4 * b, similarity(k, a, second));
    }
    for (int j = 0; j < 32; j += 4) {
        const float *p = s + 4 + j; // column x + j
        const F4 h = add(add(add(add(loadF4(p - 1), loadF4(p)), loadF4(p - 2)), loadF4(p + 1)), loadF4(p + 2));
        storeF4(out + j, add(loadF4(prev + j), h));
    }
}

// ---- output -------------------------------------------------------------------------------

// Stores the group at output column c of row y, limited to the band's columns [bx0, bx1) and
// to the output's own data rectangle.
template <FormatSuffix F>
inline void storeLimited(const IP::ImageRef &out, std::int64_t c, std::int64_t y, std::int64_t bx0, std::int64_t bx1,
                         const Planar &v) {
    constexpr int P = Format<F>::pixelBytes;
    const IP::Rect &b = out.bounds;
    if (y < b.y0 || y >= b.y1 || !out.base)
        return;
    const std::int64_t lo = maxI64(maxI64(bx0, b.x0) - c, 0);
    const std::int64_t hi = minI64(minI64(bx1, b.x1) - c, 4);
    if (lo >= hi)
        return;
    std::uint8_t *row = out.base + (y - b.y0) * out.rowStride;
    std::uint8_t *p = row + (c - b.x0) * P;
    if (lo == 0 && hi == 4) {
        storeGroup<F>(p, v);
        return;
    }
    alignas(16) std::uint8_t buffer[4 * P];
    storeGroup<F>(buffer, v);
    std::memcpy(p + lo * P, buffer + lo * P, std::size_t(hi - lo) * P);
}

// The pixels of an input at the output group itself, clamped into its data rectangle (zero
// when it has none).
template <FormatSuffix F> inline Planar ownPixels(const IP::ImageRef &in, std::int64_t c, std::int64_t y) {
    if (!hasPixels(in))
        return Planar{splat(0.0f), splat(0.0f), splat(0.0f), splat(0.0f)};
    return readBlock<F, true>(clampedRowStart(in, y), c, in.bounds.x0, in.bounds.x1);
}

// The mask as the masked accumulation step would read it from a DetectMotion image stored in
// the frame's format.
template <FormatSuffix F> inline F4 storedMask(F4 v) {
    if constexpr (Format<F>::kind == SampleKind::F32) {
        return v;
    } else {
        alignas(16) std::uint8_t buffer[Format<F>::groupBytes];
        storeGroup<F>(buffer, Planar{v, v, v, v});
        return loadGroup<F>(buffer).alpha;
    }
}

// The output group at band column x + c of row y from its 5 x 5 sum v (already times 1/25).
template <FormatSuffix F, bool MultAdd>
inline void outputGroup(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,
                        std::int64_t x, std::int64_t y, float w, F4 v) {
    constexpr FormatSuffix OutF = MultAdd ? kFloat<F> : F;
    constexpr FormatSuffix F1 = MultAdd ? kFloat<F> : F;
    if constexpr (!MultAdd) {
        storeLimited<F>(out, x, y, band.x0, band.x1, Planar{v, v, v, v});
    } else {
        const F4 m = storedMask<F>(v);
        const Planar f0 = ownPixels<F>(in0, x, y);
        const Planar f1 = ownPixels<F1>(in1, x, y);
        const F4 t = mul(f0.alpha, splat(w));
        const Planar r{fmadd(f0.red, t, mul(f1.red, m)), fmadd(f0.green, t, mul(f1.green, m)),
                       fmadd(f0.blue, t, mul(f1.blue, m)), add(mul(f1.alpha, m), t)};
        storeLimited<OutF>(out, x, y, band.x0, band.x1, r);
    }
}

// One stripe of 32 band rows from row y: every 32 x 32 tile of it, walked a row at a time
// across all tiles, so that each pass reads whole image rows in order (a tile at a time would
// jump between image rows every 40 pixels, which the caches cannot prefetch). Each tile keeps
// its own ring of six rows of 32 running sums, which start at zero on the stripe's first
// source row y - 3, so the sums are those of a tile walked on its own.
template <FormatSuffix F, bool MultAdd>
void stripe(float k, float *ring, std::int64_t tiles, const IP::ImageRef &out, const IP::ImageRef &in0,
            const IP::ImageRef &in1, const IP::Rect &band, std::int64_t y, float w, bool inputsHavePixels) {
    // Ring row r of tile t.
    const auto row = [&](int r, std::int64_t t) { return ring + (std::size_t(r) * std::size_t(tiles) + t) * 32; };
    const auto pass = [&](int dst, int src, std::int64_t r) {
        if (!inputsHavePixels) {
            for (std::int64_t c = 0; c < tiles * 32; ++c)
                row(dst, 0)[c] = 0.0f;
            return;
        }
        for (std::int64_t t = 0; t < tiles; ++t) {
            const std::int64_t x = band.x0 + 32 * t;
            const bool interior = x - 4 >= in0.bounds.x0 && x - 4 >= in1.bounds.x0 && x + 35 < in0.bounds.x1 &&
                                  x + 35 < in1.bounds.x1 && x + 35 < band.x1;
            if (interior)
                rowSums<F, MultAdd, true>(k, row(dst, t), row(src, t), x, r, in0, in1);
            else
                rowSums<F, MultAdd, false>(k, row(dst, t), row(src, t), x, r, in0, in1);
        }
    };
    for (std::int64_t c = 0; c < tiles * 32; ++c)
        row(1, 0)[c] = 0.0f;
    pass(2, 1, y - 3);
    pass(3, 2, y - 2);
    pass(4, 3, y - 1);
    pass(5, 4, y);
    pass(0, 5, y + 1);
    const F4 scale = splat(kMeanScale);
    for (int i = 0; i < 32 && y + i < band.y1; ++i) {
        pass((i + 1) % 6, i % 6, y + i + 2);
        for (std::int64_t t = 0; t < tiles; ++t) {
            const std::int64_t x = band.x0 + 32 * t;
            const float *older = row((i + 2) % 6, t);
            const float *newer = row((i + 1) % 6, t);
            for (int c = 0; c < 32 && x + c < band.x1; c += 4)
                outputGroup<F, MultAdd>(out, in0, in1, band, x + c, y + i, w,
                                        mul(minus(loadF4(newer + c), loadF4(older + c)), scale));
        }
    }
}

template <FormatSuffix F, bool MultAdd>
bool band(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,
          Image::Progress &progress, float limit, float w) {
    const float k = 1.0f / limit;
    const std::int64_t height = std::int64_t(band.y1) - band.y0;
    const std::int64_t width = std::int64_t(band.x1) - band.x0;
    if (height <= 0)
        return true;
    const bool inputsHavePixels = hasPixels(in0) && hasPixels(in1);
    const std::int64_t tiles = width > 0 ? (width + 31) / 32 : 0;
    // Six ring rows for every tile of a stripe; freed when the progress sink throws.
    ScratchBuffer<float> ring(std::size_t(6 * 32) * std::size_t(tiles));
    for (std::int64_t y = band.y0; y < band.y1; y += 32) {
        stripe<F, MultAdd>(k, ring.data(), tiles, out, in0, in1, band, y, w, inputsHavePixels);
        progress.progress(y - band.y0, height);
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS::Motion
