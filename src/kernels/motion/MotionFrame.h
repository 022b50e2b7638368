#pragma once

// The tile, ring and row-sum walk shared by the two motion-detection kernels (see
// DetectMotion.cpp). Everything is in the tier namespace.

#include <cstdint>
#include <cstring>

#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/motion/DetectMotion.h"
#include "kernels/motion/MotionWide.h"

namespace Vek::Kernels::VEK_TIER_NS::Motion {

template <FormatSuffix F> constexpr FormatSuffix kFloat = Format<F>::traits.floatFormat;

inline constexpr float kMeanScale = 0.04f; // 1 / 25 as the float 0x3D23D70A
#if defined(VEK_MOTION_WIDE)
// How far ahead of the similarity's reads the walk asks for the inputs' lines: the rows are
// read in order, but each image row's reads stop while the sums and the output row are
// made, and the hardware's stream detection alone then leaves the reads waiting on memory.
inline constexpr int kAhead = 8192;

// The lines of the `bytes` bytes at p + kAhead, into the caches (a hint: never a fault, even
// past the end of an image). The output's lines too: a store to a line not in the cache
// waits for the line to be read first.
inline void prefetchAhead(const std::uint8_t *p, int bytes) {
    for (int line = 0; line < bytes; line += 64)
        _mm_prefetch(reinterpret_cast<const char *>(std::uintptr_t(p) + kAhead + line), _MM_HINT_T0);
}
#endif

// ---- vector steps -------------------------------------------------------------------------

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

// ---- row sums -----------------------------------------------------------------------------

// The similarity of the four pixel pairs at column c of the image rows at row0 and row1;
// without Clamp the caller guarantees that both images hold the four columns, with Clamp
// columns outside an image repeat its edge column.
template <FormatSuffix F, bool MultAdd, bool Clamp>
inline F4 similarityBlock(float k, std::uintptr_t row0, std::uintptr_t row1, std::int64_t c, const IP::ImageRef &in0,
                          const IP::ImageRef &in1) {
    constexpr FormatSuffix F1 = MultAdd ? kFloat<F> : F;
    const Planar a = readBlock<F, Clamp>(row0, c, in0.bounds.x0, in0.bounds.x1);
    const Planar second = readBlock<F1, Clamp>(row1, c, in1.bounds.x0, in1.bounds.x1);
    if constexpr (MultAdd)
        return similarity(k, a, unmultiplied<F>(a, second));
    else
        return similarity(k, a, second);
}

// The five-column sums: h[j] = (((s(p-1) + s(p)) + s(p-2)) + s(p+1)) + s(p+2) with s(p) at
// s[j + 4], for j in [0, count); out[j] = prev[j] + h[j], and h kept in `keep` when given.
inline void addFiveSums(float *out, const float *prev, const float *s, std::int64_t count, float *keep) {
    std::int64_t j = 0;
#if defined(VEK_MOTION_WIDE16)
    for (; j + 16 <= count; j += 16) {
        const float *p = s + 4 + j;
        const __m512 h =
            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(p - 1), _mm512_loadu_ps(p)),
                                                      _mm512_loadu_ps(p - 2)),
                                        _mm512_loadu_ps(p + 1)),
                          _mm512_loadu_ps(p + 2));
        if (keep)
            _mm512_storeu_ps(keep + j, h);
        _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(prev + j), h));
    }
#endif
#if defined(VEK_MOTION_WIDE)
    for (; j + 8 <= count; j += 8) {
        const float *p = s + 4 + j;
        const __m256 h =
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p - 1), _mm256_loadu_ps(p)),
                                                      _mm256_loadu_ps(p - 2)),
                                        _mm256_loadu_ps(p + 1)),
                          _mm256_loadu_ps(p + 2));
        if (keep)
            _mm256_storeu_ps(keep + j, h);
        _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(prev + j), h));
    }
#endif
    for (; j < count; j += 4) {
        const float *p = s + 4 + j;
        const F4 h = add(add(add(add(loadF4(p - 1), loadF4(p)), loadF4(p - 2)), loadF4(p + 1)), loadF4(p + 2));
        if (keep)
            storeF4(keep + j, h);
        storeF4(out + j, add(loadF4(prev + j), h));
    }
}

// One image row r of the tile at column x: the similarity of columns x - 4 .. x + 35, then for
// every column of the tile out = prev + (((s(p-1) + s(p)) + s(p-2)) + s(p+1)) + s(p+2).
// Interior reads columns without a test (the caller guarantees they lie in both images);
// otherwise columns outside an image repeat its edge column. Rows are always clamped.
template <FormatSuffix F, bool MultAdd, bool Interior>
[[gnu::flatten]] void rowSums(float k, float *out, const float *prev, std::int64_t x, std::int64_t y,
                              const IP::ImageRef &in0, const IP::ImageRef &in1) {
    const std::uintptr_t row0 = clampedRowStart(in0, y), row1 = clampedRowStart(in1, y);
    alignas(16) float s[40];
    for (int b = 0; b < 10; ++b)
        storeF4(s + 4 * b, similarityBlock<F, MultAdd, !Interior>(k, row0, row1, x - 4 + 4 * b, in0, in1));
    addFiveSums(out, prev, s, 32, nullptr);
}

// The similarity of `blocks` groups of columns of image row r, from column x0 on, into s:
// straight reads where both images hold a whole group, edge-repeating reads elsewhere.
template <FormatSuffix F, bool MultAdd>
[[gnu::flatten]] void similarityRow(float k, float *s, std::int64_t blocks, std::int64_t x0, std::int64_t r,
                                    const IP::ImageRef &in0, const IP::ImageRef &in1) {
    const std::uintptr_t row0 = clampedRowStart(in0, r), row1 = clampedRowStart(in1, r);
    const std::int64_t lo = maxI64(in0.bounds.x0, in1.bounds.x0), hi = minI64(in0.bounds.x1, in1.bounds.x1);
    const auto inside = [&](std::int64_t b) { return x0 + 4 * b >= lo && x0 + 4 * b + 4 <= hi; };
    std::int64_t b = 0;
    for (; b < blocks && !inside(b); ++b)
        storeF4(s + 4 * b, similarityBlock<F, MultAdd, true>(k, row0, row1, x0 + 4 * b, in0, in1));
#if defined(VEK_MOTION_WIDE)
    {
        constexpr int P0 = Format<F>::pixelBytes, P1 = Format < MultAdd ? kFloat<F> : F > ::pixelBytes;
#if defined(VEK_MOTION_WIDE16)
        for (; b + 3 < blocks && inside(b) && inside(b + 3); b += 4) {
            const std::int64_t c = x0 + 4 * b;
            const auto *p0 = reinterpret_cast<const std::uint8_t *>(row0 + std::uintptr_t((c - in0.bounds.x0) * P0));
            const auto *p1 = reinterpret_cast<const std::uint8_t *>(row1 + std::uintptr_t((c - in1.bounds.x0) * P1));
            prefetchAhead(p0, 16 * P0);
            prefetchAhead(p1, 16 * P1);
            _mm512_storeu_ps(s + 4 * b, similarityAt<Wide16::Lanes, F, MultAdd>(k, p0, p1).v);
        }
#endif
        for (; b + 1 < blocks && inside(b) && inside(b + 1); b += 2) {
            const std::int64_t c = x0 + 4 * b;
            const auto *p0 = reinterpret_cast<const std::uint8_t *>(row0 + std::uintptr_t((c - in0.bounds.x0) * P0));
            const auto *p1 = reinterpret_cast<const std::uint8_t *>(row1 + std::uintptr_t((c - in1.bounds.x0) * P1));
#if !defined(VEK_MOTION_WIDE16)
            prefetchAhead(p0, 8 * P0);
            prefetchAhead(p1, 8 * P1);
#endif
            _mm256_storeu_ps(s + 4 * b, similarityAt<Wide::Lanes, F, MultAdd>(k, p0, p1).v);
        }
    }
#endif
    for (; b < blocks && inside(b); ++b)
        storeF4(s + 4 * b, similarityBlock<F, MultAdd, false>(k, row0, row1, x0 + 4 * b, in0, in1));
    for (; b < blocks; ++b)
        storeF4(s + 4 * b, similarityBlock<F, MultAdd, true>(k, row0, row1, x0 + 4 * b, in0, in1));
}

// ---- output -------------------------------------------------------------------------------

// One group of four output pixels at band column c (see outputRow).
template <FormatSuffix F, bool MultAdd>
inline void outputGroup(const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band, std::uintptr_t row,
                        std::uintptr_t row0, std::uintptr_t row1, bool has0, bool has1, std::int64_t c, std::int64_t lo,
                        std::int64_t hi, float w, const float *newer, const float *older) {
    constexpr FormatSuffix OutF = MultAdd ? kFloat<F> : F;
    constexpr FormatSuffix F1 = MultAdd ? kFloat<F> : F;
    constexpr int P = Format<OutF>::pixelBytes;
    const F4 scale = splat(kMeanScale), zero = splat(0.0f);
    const F4 v = mul(sub(loadF4(newer + c), loadF4(older + c)), scale);
    Planar r{v, v, v, v};
    if constexpr (MultAdd) {
        const std::int64_t x = band.x0 + c;
        const Planar f0 =
            has0 ? readBlock<F, true>(row0, x, in0.bounds.x0, in0.bounds.x1) : Planar{zero, zero, zero, zero};
        const Planar f1 =
            has1 ? readBlock<F1, true>(row1, x, in1.bounds.x0, in1.bounds.x1) : Planar{zero, zero, zero, zero};
        // The mask as the step would read it from a DetectMotion image in the frame's format.
        r = maskedStep(f0, f1, stored<F>(v), w);
    }
    storeGroupPart<OutF>(row + std::uintptr_t(c * P), lo - c, hi - c, r);
}

// Output row y from the ring rows `newer` and `older` (band column c at index c): the mask
// (newer - older) * 0.04 in every channel, or the masked accumulation step with it, stored in
// the band columns that the output holds. The frame and the sum are read at the output pixel
// itself, clamped into their data rectangles (zero for an input without pixels).
template <FormatSuffix F, bool MultAdd>
[[gnu::flatten]] void outputRow(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                                const IP::Rect &band, std::int64_t y, float w, const float *newer, const float *older) {
    constexpr FormatSuffix OutF = MultAdd ? kFloat<F> : F;
    [[maybe_unused]] constexpr FormatSuffix F1 = MultAdd ? kFloat<F> : F;
    constexpr int P = Format<OutF>::pixelBytes;
    const IP::Rect &b = out.bounds;
    if (!out.base || y < b.y0 || y >= b.y1)
        return;
    // The output's columns of the band, counted from band.x0.
    const std::int64_t lo = maxI64(b.x0, band.x0) - band.x0, hi = minI64(b.x1, band.x1) - band.x0;
    if (lo >= hi)
        return;
    // Band column 0 of the output row, as an integer: it may lie left of the output.
    const std::uintptr_t row = std::uintptr_t(out.base) + std::uintptr_t((y - b.y0) * out.rowStride) +
                               std::uintptr_t((std::int64_t(band.x0) - b.x0) * P);
    const bool has0 = hasPixels(in0), has1 = hasPixels(in1);
    const std::uintptr_t row0 = has0 ? clampedRowStart(in0, y) : 0, row1 = has1 ? clampedRowStart(in1, y) : 0;
    std::int64_t c = lo / 4 * 4;
#if defined(VEK_MOTION_WIDE)
    {
        // Eight whole output pixels at a time where the output, and for the accumulation
        // step both inputs, hold them all; the other groups below.
        std::int64_t wideLo = c, wideHi = hi;
        if constexpr (MultAdd) {
            if (!has0 || !has1) {
                wideHi = wideLo;
            } else {
                wideLo = maxI64(wideLo, maxI64(in0.bounds.x0, in1.bounds.x0) - std::int64_t(band.x0));
                wideHi = minI64(wideHi, minI64(in0.bounds.x1, in1.bounds.x1) - std::int64_t(band.x0));
            }
        }
        const __m256 scale8 = _mm256_set1_ps(kMeanScale);
        for (; c < hi; c += 4) {
#if defined(VEK_MOTION_WIDE16)
            if (c >= lo && c >= wideLo && c + 16 <= wideHi) {
                const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(newer + c), _mm512_loadu_ps(older + c)),
                                               _mm512_set1_ps(kMeanScale));
                auto *o = reinterpret_cast<std::uint8_t *>(row + std::uintptr_t(c * P));
                prefetchAhead(o, 16 * P);
                if constexpr (MultAdd) {
                    const std::int64_t x = band.x0 + c;
                    multAddAt<Wide16::Lanes, F>(o,
                                         reinterpret_cast<const std::uint8_t *>(
                                             row0 + std::uintptr_t((x - in0.bounds.x0) * Format<F>::pixelBytes)),
                                         reinterpret_cast<const std::uint8_t *>(
                                             row1 + std::uintptr_t((x - in1.bounds.x0) * Format<F1>::pixelBytes)),
                                         F16{v}, w);
                } else {
                    Wide16::storeSplat<F>(o, v);
                }
                c += 12;
                continue;
            }
#endif
            if (c >= lo && c >= wideLo && c + 8 <= wideHi) {
                const __m256 v =
                    _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(newer + c), _mm256_loadu_ps(older + c)), scale8);
                auto *o = reinterpret_cast<std::uint8_t *>(row + std::uintptr_t(c * P));
#if !defined(VEK_MOTION_WIDE16)
                prefetchAhead(o, 8 * P);
#endif
                if constexpr (MultAdd) {
                    const std::int64_t x = band.x0 + c;
                    multAddAt<Wide::Lanes, F>(o,
                                       reinterpret_cast<const std::uint8_t *>(
                                           row0 + std::uintptr_t((x - in0.bounds.x0) * Format<F>::pixelBytes)),
                                       reinterpret_cast<const std::uint8_t *>(
                                           row1 + std::uintptr_t((x - in1.bounds.x0) * Format<F1>::pixelBytes)),
                                       F8{v}, w);
                } else {
                    Wide::storeSplat<F>(o, v);
                }
                c += 4;
                continue;
            }
            outputGroup<F, MultAdd>(in0, in1, band, row, row0, row1, has0, has1, c, lo, hi, w, newer, older);
        }
        return;
    }
#endif
    for (; c < hi; c += 4)
        outputGroup<F, MultAdd>(in0, in1, band, row, row0, row1, has0, has1, c, lo, hi, w, newer, older);
}

// Scratch rows of one band: the ring, six rows of running sums for every tile of a stripe
// (ring row r of tile t at ring + (r * tiles + t) * 32, so a ring row runs across the tiles);
// the five-column sums of a stripe's last five source rows, which are the next stripe's
// first five; and the similarity of one image row.
struct Rows {
    float *ring;
    float *kept;
    float *similarity;
    std::int64_t tiles;
    bool keptValid;
    float *ringRow(int r) const { return ring + std::size_t(r) * std::size_t(tiles) * 32; }
    float *keptRow(int r) const { return kept + std::size_t(r) * std::size_t(tiles) * 32; }
};

// One stripe of 32 band rows from row y: every 32 x 32 tile of it, walked a row at a time
// across all tiles, so that each pass reads whole image rows in order (a tile at a time would
// jump between image rows every 40 pixels, which the caches cannot prefetch) and computes the
// similarity of each column once. Each tile's running sums start at zero on the stripe's first
// source row y - 3, so they are those of a tile walked on its own; the five-column sums
// themselves do not depend on the stripe, so a stripe takes those of its first five source
// rows from the stripe before it.
template <FormatSuffix F, bool MultAdd>
void stripe(float k, Rows &rows, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
            const IP::Rect &band, std::int64_t y, float w, bool inputsHavePixels) {
    const std::int64_t columns = rows.tiles * 32;
    // Pass `step` of the stripe (0 for source row y - 3): ring row dst = ring row src plus the
    // five-column sums of source row y - 3 + step.
    const auto pass = [&](int dst, int src, int step) {
        float *target = rows.ringRow(dst);
        if (!inputsHavePixels) {
            for (std::int64_t c = 0; c < columns; ++c)
                target[c] = 0.0f;
            return;
        }
        if (step < 5 && rows.keptValid) {
            const float *h = rows.keptRow(step), *prev = rows.ringRow(src);
            std::int64_t c = 0;
#if defined(VEK_MOTION_WIDE)
            for (; c + 8 <= columns; c += 8)
                _mm256_storeu_ps(target + c, _mm256_add_ps(_mm256_loadu_ps(prev + c), _mm256_loadu_ps(h + c)));
#endif
            for (; c < columns; c += 4)
                storeF4(target + c, add(loadF4(prev + c), loadF4(h + c)));
            return;
        }
        similarityRow<F, MultAdd>(k, rows.similarity, rows.tiles * 8 + 2, std::int64_t(band.x0) - 4, y - 3 + step, in0,
                                  in1);
        addFiveSums(target, rows.ringRow(src), rows.similarity, columns,
                    step >= 32 ? rows.keptRow(step - 32) : nullptr);
    };
    float *zero = rows.ringRow(1);
    for (std::int64_t c = 0; c < columns; ++c)
        zero[c] = 0.0f;
    pass(2, 1, 0);
    pass(3, 2, 1);
    pass(4, 3, 2);
    pass(5, 4, 3);
    pass(0, 5, 4);
    rows.keptValid = false;
    int i = 0;
    for (; i < 32 && y + i < band.y1; ++i) {
        pass((i + 1) % 6, i % 6, i + 5);
        outputRow<F, MultAdd>(out, in0, in1, band, y + i, w, rows.ringRow((i + 1) % 6), rows.ringRow((i + 2) % 6));
    }
    rows.keptValid = i == 32;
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
    const std::size_t row = std::size_t(tiles) * 32;
    // Freed when the progress sink throws.
    ScratchBuffer<float> scratch(11 * row + row + 8);
    Rows rows{scratch.data(), scratch.data() + 6 * row, scratch.data() + 11 * row, tiles, false};
    for (std::int64_t y = band.y0; y < band.y1; y += 32) {
        stripe<F, MultAdd>(k, rows, out, in0, in1, band, y, w, inputsHavePixels);
        progress.progress(y - band.y0, height);
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS::Motion
