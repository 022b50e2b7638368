// The per-row work of the resize: an input row converted to float and resampled along x into
// the ring, and the weighted sum of a window's ring rows stored in the output's sample type.
// A pixel's four channels are one F4; every sum is a chain of separately rounded multiplies
// and adds in tap order, so each build gives the portable build's bits.

#include <cstdint>
#include <cstring>

#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/TierEntry.h"
#include "kernels/resize/Resize.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

inline std::int64_t clampIndex(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

template <SampleKind K> inline constexpr int kSampleBytes = K == SampleKind::F32 ? 4 : K == SampleKind::U8 ? 1 : 2;

// One input row as float samples, unscaled, 16 bytes per pixel. Float rows are read in place.
template <SampleKind K> const std::uint8_t *rowAsFloat(const std::uint8_t *src, std::int64_t pixels, float *line) {
    if constexpr (K == SampleKind::F32) {
        return src;
    } else {
        constexpr int bytes = kSampleBytes<K>;
        std::int64_t i = 0;
        for (; i + 4 <= pixels; i += 4) {
            F4 px[4];
            if constexpr (K == SampleKind::U8)
                loadU8Samples(src + 4 * i, px);
            else
                load16Samples<K == SampleKind::S16>(src + 8 * i, px);
            for (int k = 0; k < 4; ++k)
                storeF4(line + 4 * (i + k), px[k]);
        }
        // The last pixels one at a time: a group load would read past the row.
        for (; i < pixels; ++i)
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t *s = src + (4 * i + c) * bytes;
                if constexpr (K == SampleKind::U8) {
                    line[4 * i + c] = float(*s);
                } else if constexpr (K == SampleKind::U16) {
                    std::uint16_t v;
                    std::memcpy(&v, s, 2);
                    line[4 * i + c] = float(v);
                } else {
                    std::int16_t v;
                    std::memcpy(&v, s, 2);
                    line[4 * i + c] = float(v);
                }
            }
        return reinterpret_cast<const std::uint8_t *>(line);
    }
}

using ResampleRow = void (*)(const ResizeRowsJob &job, const std::uint8_t *src, float *line, float *out);

// One input row resampled along x into `out`, four floats per output column. Four
// neighbouring windows inside the input with equal tap counts are summed side by side, so
// that four independent chains hide the latency of the adds; each chain keeps its order.
template <SampleKind K> void resampleRow(const ResizeRowsJob &job, const std::uint8_t *src, float *line, float *out) {
    const std::uint8_t *row = rowAsFloat<K>(src, job.l1 - job.l0, line);
    const ResizeTaps &tx = job.x;
    const ResizeWindow *columns = job.columns;
    const std::int64_t c0 = job.c0, c1 = job.c1, l0 = job.l0;
    auto inside = [&](const ResizeWindow &win, std::int64_t n) { return win.start >= c0 && win.start + n <= c1; };
    std::int64_t i = 0;
    while (i < job.width) {
        if (i + 4 <= job.width) {
            const ResizeWindow *win = columns + i;
            const std::int64_t n = tx.used[win[0].phase];
            if (tx.used[win[1].phase] == n && tx.used[win[2].phase] == n && tx.used[win[3].phase] == n &&
                inside(win[0], n) && inside(win[1], n) && inside(win[2], n) && inside(win[3], n)) {
                const float *w[4];
                const std::uint8_t *p[4];
                for (int k = 0; k < 4; ++k) {
                    w[k] = tx.weights + std::int64_t(win[k].phase) * tx.taps;
                    p[k] = row + 16 * (win[k].start - l0);
                }
                F4 acc[4];
                for (int k = 0; k < 4; ++k)
                    acc[k] = mul(splat(w[k][0]), loadF4(p[k]));
                for (std::int64_t j = 1; j < n; ++j)
                    for (int k = 0; k < 4; ++k)
                        acc[k] = add(acc[k], mul(splat(w[k][j]), loadF4(p[k] + 16 * j)));
                for (int k = 0; k < 4; ++k)
                    storeF4(out + 4 * (i + k), acc[k]);
                i += 4;
                continue;
            }
        }
        const ResizeWindow win = columns[i];
        const float *w = tx.weights + std::int64_t(win.phase) * tx.taps;
        const std::int64_t n = tx.used[win.phase];
        F4 acc;
        if (inside(win, n)) {
            const std::uint8_t *p = row + 16 * (win.start - l0);
            acc = mul(splat(w[0]), loadF4(p));
            for (std::int64_t j = 1; j < n; ++j)
                acc = add(acc, mul(splat(w[j]), loadF4(p + 16 * j)));
        } else {
            // Taps beyond the input repeat its edge pixels.
            acc = mul(splat(w[0]), loadF4(row + 16 * (clampIndex(win.start, c0, c1 - 1) - l0)));
            for (std::int64_t j = 1; j < n; ++j)
                acc = add(acc, mul(splat(w[j]), loadF4(row + 16 * (clampIndex(win.start + j, c0, c1 - 1) - l0))));
        }
        storeF4(out + 4 * i, acc);
        ++i;
    }
}

#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
// Two input rows resampled along x at once: both rows as float, side by side per pixel (32
// bytes: the pixel of row a, then the pixel of row b), so that one 256-bit multiply and add
// serve a tap of both rows. Each half runs exactly the chain of resampleRow.
inline constexpr bool kPairedRows = true;

template <SampleKind K>
void pairRowsAsFloat(const std::uint8_t *a, const std::uint8_t *b, std::int64_t pixels, float *line) {
    constexpr int bytes = kSampleBytes<K>;
    std::int64_t i = 0;
    if constexpr (K != SampleKind::F32) {
        for (; i + 4 <= pixels; i += 4) {
            F4 pa[4], pb[4];
            if constexpr (K == SampleKind::U8) {
                loadU8Samples(a + 4 * i, pa);
                loadU8Samples(b + 4 * i, pb);
            } else {
                load16Samples<K == SampleKind::S16>(a + 8 * i, pa);
                load16Samples<K == SampleKind::S16>(b + 8 * i, pb);
            }
            for (int k = 0; k < 4; ++k) {
                storeF4(line + 8 * (i + k), pa[k]);
                storeF4(line + 8 * (i + k) + 4, pb[k]);
            }
        }
    }
    // Float rows, and the last pixels one at a time: a group load would read past the row.
    for (; i < pixels; ++i)
        for (int r = 0; r < 2; ++r) {
            const std::uint8_t *row = r == 0 ? a : b;
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t *s = row + (4 * i + c) * bytes;
                float v;
                if constexpr (K == SampleKind::F32) {
                    std::memcpy(&v, s, 4);
                } else if constexpr (K == SampleKind::U8) {
                    v = float(*s);
                } else if constexpr (K == SampleKind::U16) {
                    std::uint16_t u;
                    std::memcpy(&u, s, 2);
                    v = float(u);
                } else {
                    std::int16_t u;
                    std::memcpy(&u, s, 2);
                    v = float(u);
                }
                line[8 * i + 4 * r + c] = v;
            }
        }
}

using ResamplePair = void (*)(const ResizeRowsJob &job, const std::uint8_t *a, const std::uint8_t *b, float *line,
                              float *outA, float *outB);

inline void storePair(float *outA, float *outB, std::int64_t i, __m256 acc) {
    _mm_storeu_ps(outA + 4 * i, _mm256_castps256_ps128(acc));
    _mm_storeu_ps(outB + 4 * i, _mm256_extractf128_ps(acc, 1));
}

template <SampleKind K>
void resamplePair(const ResizeRowsJob &job, const std::uint8_t *a, const std::uint8_t *b, float *line, float *outA,
                  float *outB) {
    pairRowsAsFloat<K>(a, b, job.l1 - job.l0, line);
    const ResizeTaps &tx = job.x;
    const ResizeWindow *columns = job.columns;
    const std::int64_t c0 = job.c0, c1 = job.c1, l0 = job.l0;
    auto inside = [&](const ResizeWindow &win, std::int64_t n) { return win.start >= c0 && win.start + n <= c1; };
    std::int64_t i = 0;
    while (i < job.width) {
        if (i + 4 <= job.width) {
            const ResizeWindow *win = columns + i;
            const std::int64_t n = tx.used[win[0].phase];
            if (tx.used[win[1].phase] == n && tx.used[win[2].phase] == n && tx.used[win[3].phase] == n &&
                inside(win[0], n) && inside(win[1], n) && inside(win[2], n) && inside(win[3], n)) {
                const float *w[4];
                const float *p[4];
                for (int k = 0; k < 4; ++k) {
                    w[k] = tx.weights + std::int64_t(win[k].phase) * tx.taps;
                    p[k] = line + 8 * (win[k].start - l0);
                }
                __m256 acc[4];
                for (int k = 0; k < 4; ++k)
                    acc[k] = _mm256_mul_ps(_mm256_set1_ps(w[k][0]), _mm256_loadu_ps(p[k]));
                for (std::int64_t j = 1; j < n; ++j)
                    for (int k = 0; k < 4; ++k)
                        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_set1_ps(w[k][j]), _mm256_loadu_ps(p[k] + 8 * j)));
                for (int k = 0; k < 4; ++k)
                    storePair(outA, outB, i + k, acc[k]);
                i += 4;
                continue;
            }
        }
        const ResizeWindow win = columns[i];
        const float *w = tx.weights + std::int64_t(win.phase) * tx.taps;
        const std::int64_t n = tx.used[win.phase];
        __m256 acc;
        if (inside(win, n)) {
            const float *p = line + 8 * (win.start - l0);
            acc = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(p));
            for (std::int64_t j = 1; j < n; ++j)
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[j]), _mm256_loadu_ps(p + 8 * j)));
        } else {
            // Taps beyond the input repeat its edge pixels.
            acc = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(line + 8 * (clampIndex(win.start, c0, c1 - 1) - l0)));
            for (std::int64_t j = 1; j < n; ++j)
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[j]),
                                                       _mm256_loadu_ps(line + 8 * (clampIndex(win.start + j, c0, c1 - 1) - l0))));
        }
        storePair(outA, outB, i, acc);
        ++i;
    }
}
#else
inline constexpr bool kPairedRows = false;
#endif

// Weight 0 times ring row 0, then plus weight j times ring row j, at four neighbouring
// pixels (independent chains) from `offset` on.
inline void windowSum4(const float *const *rows, const F4 *w, std::int64_t n, std::int64_t offset, F4 acc[4]) {
    for (int k = 0; k < 4; ++k)
        acc[k] = mul(w[0], loadF4(rows[0] + offset + 4 * k));
    for (std::int64_t j = 1; j < n; ++j)
        for (int k = 0; k < 4; ++k)
            acc[k] = add(acc[k], mul(w[j], loadF4(rows[j] + offset + 4 * k)));
}

inline F4 windowSum(const float *const *rows, const F4 *w, std::int64_t n, std::int64_t offset) {
    F4 acc = mul(w[0], loadF4(rows[0] + offset));
    for (std::int64_t j = 1; j < n; ++j)
        acc = add(acc, mul(w[j], loadF4(rows[j] + offset)));
    return acc;
}

// Exact integers in [lo, hi]: NaN as 0, clamped, rounded to nearest with ties to even (for
// signed samples on the magnitude, which rounds the same way as the signed value).
template <SampleKind K> inline F4 quantize(F4 v, F4 lo, F4 hi) {
    const F4 zero = splat(0.0f);
    v = select(isNan(v), zero, v);
    v = min(max(v, lo), hi);
    if constexpr (K == SampleKind::S16) {
        const F4 r = roundHalfEvenNonNegative(abs(v));
        return select(cmpLt(v, zero), neg(r), r);
    } else {
        return roundHalfEvenNonNegative(v);
    }
}

// Four pixels in memory order stored at p.
template <SampleKind K> inline void storeGroup(std::uint8_t *p, const F4 px[4], F4 lo, F4 hi) {
    if constexpr (K == SampleKind::F32) {
        for (int k = 0; k < 4; ++k)
            storeF4(p + 16 * k, px[k]);
    } else if constexpr (K == SampleKind::U8) {
        const F4 q[4] = {quantize<K>(px[0], lo, hi), quantize<K>(px[1], lo, hi), quantize<K>(px[2], lo, hi),
                         quantize<K>(px[3], lo, hi)};
        std::uint8_t b[16];
        packU8(q, b);
        std::memcpy(p, b, 16);
    } else {
        F4 q[4] = {quantize<K>(px[0], lo, hi), quantize<K>(px[1], lo, hi), quantize<K>(px[2], lo, hi),
                   quantize<K>(px[3], lo, hi)};
        if constexpr (K == SampleKind::S16) {
            // Moved into the unsigned range (exact for these integers), packed, and moved back
            // by flipping the top bit.
            for (int k = 0; k < 4; ++k)
                q[k] = add(q[k], splat(32768.0f));
        }
        for (int h = 0; h < 2; ++h) {
            std::uint16_t s[8];
            packU16(q + 2 * h, s);
            if constexpr (K == SampleKind::S16)
                for (int k = 0; k < 8; ++k)
                    s[k] = std::uint16_t(s[k] ^ 0x8000u);
            std::memcpy(p + 16 * h, s, 16);
        }
    }
}

template <SampleKind K> inline void storePixel(std::uint8_t *p, F4 v, F4 lo, F4 hi) {
    if constexpr (K == SampleKind::F32) {
        storeF4(p, v);
    } else {
        float s[4];
        storeF4(s, quantize<K>(v, lo, hi));
        for (int c = 0; c < 4; ++c) {
            if constexpr (K == SampleKind::U8) {
                p[c] = std::uint8_t(s[c]);
            } else if constexpr (K == SampleKind::U16) {
                const std::uint16_t r = std::uint16_t(s[c]);
                std::memcpy(p + 2 * c, &r, 2);
            } else {
                const std::int16_t r = std::int16_t(s[c]);
                std::memcpy(p + 2 * c, &r, 2);
            }
        }
    }
}

// One output row: the window sums, scaled to the output's white level, stored.
template <SampleKind K>
void sumRow(const ResizeRowsJob &job, const float *const *rows, const F4 *w, std::int64_t n, std::uint8_t *dst, F4 lo,
            F4 hi) {
    constexpr int pixelBytes = 4 * kSampleBytes<K>;
    const bool scaled = job.factor != 1.0f;
    const F4 factor = splat(job.factor);
    std::int64_t i = 0;
    for (; i + 4 <= job.width; i += 4) {
        F4 px[4];
        windowSum4(rows, w, n, 4 * i, px);
        if (scaled)
            for (int k = 0; k < 4; ++k)
                px[k] = mul(px[k], factor);
        storeGroup<K>(dst + i * pixelBytes, px, lo, hi);
    }
    for (; i < job.width; ++i) {
        F4 v = windowSum(rows, w, n, 4 * i);
        if (scaled)
            v = mul(v, factor);
        storePixel<K>(dst + i * pixelBytes, v, lo, hi);
    }
}

// Source row r lives in ring row (r - r0) mod (y taps); a window's rows are consecutive, so
// no two rows it needs share a ring row, and rows that stay in the window are kept.
template <SampleKind Out>
bool resizeRowsKernel(const ResizeRowsJob &job, std::int64_t first, std::int64_t end, const ResizeSliceMemory &m,
                      float lo, float hi) {
    const ResampleRow resample = withFormat(
        job.inFormat, [&]<FormatSuffix F>() -> ResampleRow { return &resampleRow<kFormatTraits[int(F)].kind>; });
    if (!resample || first >= end)
        return true;
    const std::int64_t ringRows = job.y.taps;
    for (std::int64_t s = 0; s < ringRows; ++s)
        m.held[s] = INT64_MIN;
    ScratchBuffer<F4> weights{std::size_t(ringRows)};
    // The input rows an output row needs that the ring does not hold yet, in window order.
    ScratchBuffer<std::int64_t> missing{std::size_t(ringRows)};
    const F4 low = splat(lo), high = splat(hi);
    auto rowOf = [&](std::int64_t r) { return m.ring + ((r - job.r0) % ringRows) * job.width * 4; };
    auto sourceOf = [&](std::int64_t r) { return job.source + (r - job.r0) * job.sourceStride; };
    for (std::int64_t k = first; k < end; ++k) {
        const ResizeWindow win = job.rows[k];
        const float *w = job.y.weights + std::int64_t(win.phase) * ringRows;
        const std::int64_t n = job.y.used[win.phase];
        std::int64_t count = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t r = clampIndex(win.start + j, job.r0, job.r1 - 1);
            const std::int64_t slot = (r - job.r0) % ringRows;
            if (m.held[slot] != r) {
                missing[std::size_t(count++)] = r;
                m.held[slot] = r;
            }
            m.window[j] = rowOf(r);
            weights[std::size_t(j)] = splat(w[j]);
        }
        std::int64_t done = 0;
#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
        if constexpr (kPairedRows) {
            const ResamplePair resamplePairOf = withFormat(job.inFormat, [&]<FormatSuffix F>() -> ResamplePair {
                return &resamplePair<kFormatTraits[int(F)].kind>;
            });
            for (; done + 2 <= count; done += 2) {
                const std::int64_t a = missing[std::size_t(done)], b = missing[std::size_t(done + 1)];
                resamplePairOf(job, sourceOf(a), sourceOf(b), m.line, rowOf(a), rowOf(b));
            }
        }
#endif
        for (; done < count; ++done) {
            const std::int64_t r = missing[std::size_t(done)];
            resample(job, sourceOf(r), m.line, rowOf(r));
        }
        sumRow<Out>(job, m.window, weights.data(), n, job.destination + k * job.destinationStride, low, high);
    }
    return true;
}

} // namespace

bool resizeRowsEntry(const ResizeRowsJob &job, std::int64_t first, std::int64_t end, const ResizeSliceMemory &memory) {
    return tierEntry(job.outFormat, [&]<FormatSuffix F>() {
        constexpr FormatTraits T = kFormatTraits[int(F)];
        // Signed samples clamp to the whole 16-bit range, the others to [0, white].
        constexpr bool isSigned = T.kind == SampleKind::S16;
        return resizeRowsKernel<T.kind>(job, first, end, memory, isSigned ? -32768.0f : 0.0f,
                                        isSigned ? 32767.0f : float(T.white));
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
