#pragma once

// The band walk of the point-wise families whose output samples need no planes (the temporal
// weighted adds, masked adds and subtract, the high-pass recombination): every output sample
// is its own input samples combined with its pixel's alpha, a few of its pixel's other
// samples and the call's constants. These kernels are one pass over memory, and in the
// AVX-512 build the shared walk spends most of its instructions turning each group of four
// pixels into planes and back (a permutation, three extractions per image and three
// insertions for the output). So in the AVX-512 build a row that every image holds whole
// runs the family's operation on the group as it lies in memory, one register of sixteen
// samples per image, with a pixel's sample copied into its four lanes where it is needed;
// the operation is written to do per lane exactly what its planar form does per channel, so
// the bits are the same. Rows that some image holds only in part, the last part group of a
// row, and the other builds take the shared walk.
//
// An operation for walkInterleavedBand has the planar operator() of the shared walk and, for
// AVX-512,
//   template <int AlphaPos> __m512 interleaved(__m512 in0, ...) const;
// which gets each input group in its memory order (float samples, integer samples scaled as the
// shared loads scale them) and returns the output group in memory order; AlphaPos is the
// position of alpha in a pixel, the same in every image of these families. An operation may
// also have
//   template <int AlphaPos> Groups4 interleaved4(const Groups4 &in0, ...) const;
// the same on four consecutive groups at once, for work that is per pixel rather than per
// sample (one lane in four would be wasted on a group alone); the walk then steps sixteen
// pixels at a time and takes interleaved for the whole groups left over.
//
// Most operations need no second body: written once over a channel view,
//   template <class V> V operator()(const V &in0, ...) const;
// with V's red, green, blue and alpha members and the lane operations of Simd.h, the same
// text runs on Planar groups and, in the AVX-512 build, on ChannelView16: every colour
// channel is the whole group in memory order and alpha is each pixel's alpha in its four
// lanes, so one colour result serves all three colours (the compiler folds the three equal
// computations) and the alpha result fills the alpha lanes. Such an operation must treat the
// three colours alike. An operation with neither form takes the shared walk on every row.

#include <concepts>
#include <cstdint>
#include <utility>

#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

#if defined(VEK_TIER_AVX512)

// Each pixel's sample at position A copied into its four lanes.
template <int A> inline __m512 everyLaneOf(__m512 v) {
    return _mm512_maskz_permute_ps(kAll16, v, A * 0x55);
}

// The lanes of a group that hold alpha.
template <int A> inline constexpr __mmask16 kAlphaLanes = __mmask16(0x1111u << A);

// Four pixels in memory order: float samples as they are, integer samples times the format's
// constant (one rounding, as loadGroup).
template <FormatSuffix F> inline __m512 loadInterleaved(const std::uint8_t *p) {
    using Fm = Format<F>;
    if constexpr (Fm::kind == SampleKind::F32) {
        return _mm512_loadu_ps(p);
    } else {
        __m512i s;
        if constexpr (Fm::kind == SampleKind::U8)
            s = _mm512_maskz_cvtepu8_epi32(kAll16, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        else if constexpr (Fm::kind == SampleKind::U16)
            s = _mm512_maskz_cvtepu16_epi32(kAll16, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        else
            s = _mm512_maskz_cvtepi16_epi32(kAll16, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll16, s), _mm512_set1_ps(Fm::scale));
    }
}

// Four pixels in memory order: float samples as they are, integer samples through the one
// quantizer (as storeGroup).
template <FormatSuffix F> inline void storeInterleaved(std::uint8_t *p, __m512 v) {
    using Fm = Format<F>;
    if constexpr (Fm::kind == SampleKind::F32) {
        _mm512_storeu_ps(p, v);
    } else {
        const F16 q = quantizeBody(F16{_mm512_mul_ps(v, _mm512_set1_ps(Fm::white))}, F16{_mm512_set1_ps(Fm::white)},
                                   F16{_mm512_setzero_ps()});
        const __m512i r = _mm512_maskz_cvttps_epi32(kAll16, q.v);
        if constexpr (Fm::kind == SampleKind::U8)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm512_maskz_cvtusepi32_epi8(kAll16, r));
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_maskz_cvtusepi32_epi16(kAll16, r));
    }
}

// A group in memory order as channels (see the top of this file).
struct ChannelView16 {
    F16 red, green, blue, alpha;
};
template <int A> inline ChannelView16 channelView(__m512 v) {
    return ChannelView16{F16{v}, F16{v}, F16{v}, F16{everyLaneOf<A>(v)}};
}

// The operation on one group in memory order: its own interleaved body, or its channel-view
// body.
template <int A, class Op, class... G> inline __m512 interleavedGroup(const Op &op, G... in) {
    if constexpr (requires { op.template interleaved<A>(in...); }) {
        return op.template interleaved<A>(in...);
    } else {
        const ChannelView16 r = op(channelView<A>(in)...);
        return _mm512_mask_blend_ps(kAlphaLanes<A>, r.red.v, r.alpha.v);
    }
}

// Whether an operation of N inputs runs on groups in memory order.
template <class Op, int A, std::size_t... I> constexpr bool runsInterleaved(std::index_sequence<I...>) {
    return requires(const Op &op, __m512 g) { op.template interleaved<A>(((void)I, g)...); } ||
           requires(const Op &op, ChannelView16 v) {
               { op(((void)I, v)...) } -> std::same_as<ChannelView16>;
           };
}

// Four consecutive groups of one image, each in memory order.
struct Groups4 {
    __m512 g[4];
};

template <FormatSuffix F> inline Groups4 loadInterleaved4(const std::uint8_t *p) {
    constexpr int step = 4 * Format<F>::pixelBytes;
    return Groups4{{loadInterleaved<F>(p), loadInterleaved<F>(p + step), loadInterleaved<F>(p + 2 * step),
                    loadInterleaved<F>(p + 3 * step)}};
}

// Band columns [0, width) of a row that every image holds whole: the whole groups in memory
// order, the last part group through the shared bounded step. Each step reads all inputs
// before it writes (the output may be an input).
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
[[gnu::flatten]] inline void walkWholeRow(const Op &op, const ImageRow *rows, std::int64_t width) {
    constexpr int alphaPos = Format<OutF>::traits.alphaPos;
    using Seq = std::make_index_sequence<sizeof...(InF)>;
    std::int64_t column = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::uint8_t *out = addressAt(rows[0], 0, Format<OutF>::pixelBytes);
        const std::uint8_t *const in[] = {addressAt(rows[I + 1], 0, Format<InF>::pixelBytes)...};
        if constexpr (requires { op.template interleaved4<alphaPos>(((void)I, Groups4{})...); }) {
            for (; column + 16 <= width; column += 16) {
                const Groups4 r = op.template interleaved4<alphaPos>(
                    loadInterleaved4<InF>(in[I] + column * Format<InF>::pixelBytes)...);
                for (int g = 0; g < 4; ++g)
                    storeInterleaved<OutF>(out + (column + 4 * g) * Format<OutF>::pixelBytes, r.g[g]);
            }
        }
        for (; column + 4 <= width; column += 4) {
            const __m512 r =
                interleavedGroup<alphaPos>(op, loadInterleaved<InF>(in[I] + column * Format<InF>::pixelBytes)...);
            storeInterleaved<OutF>(out + column * Format<OutF>::pixelBytes, r);
        }
    }
    (Seq{});
    if (column < width)
        boundedStep<OutF, InF...>(op, rows, column, Seq{});
}

#endif

// One band row: the whole-row walk where it applies, the shared row walk elsewhere.
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
void walkInterleavedBandRow(const Op &op, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[sizeof...(InF)],
                            const IP::Rect &band, std::int64_t y, std::int64_t width) {
    ImageRow rows[sizeof...(InF) + 1];
    bandRows<OutF, InF...>(out, inputs, band, y, width, rows);
    if (rows[0].lo >= rows[0].hi)
        return;
#if defined(VEK_TIER_AVX512)
    if constexpr (runsInterleaved<Op, Format<OutF>::traits.alphaPos>(std::make_index_sequence<sizeof...(InF)>{})) {
        bool whole = true;
        for (const ImageRow &r : rows)
            whole = whole && r.lo == 0 && r.hi == width;
        if (whole) {
            walkWholeRow<OutF, InF...>(op, rows, width);
            return;
        }
    }
#endif
    walkRow<OutF, InF...>(op, rows, width);
}

// walkBand (Walk.h) with the whole-row walk: the same rows, pixels, results and progress
// reports.
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
bool walkInterleavedBand(const Op &op, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[sizeof...(InF)],
                         const IP::Rect &band, Image::Progress &progress) {
    return forEachBandRow(band, progress, [&](std::int64_t y, std::int64_t width) {
        walkInterleavedBandRow<OutF, InF...>(op, out, inputs, band, y, width);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
