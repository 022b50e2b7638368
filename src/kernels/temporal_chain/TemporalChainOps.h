#pragma once

// The weighted-chain operation and its walks, inside the tier namespace; included by the two
// tier sources of the chain family (plain chains and tail chains, built apart so that the
// tiers compile in parallel).

#include <utility>

#include "kernels/temporal_chain/TemporalChain.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"
#include "kernels/common/InterleavedWalk.h"
#include "kernels/temporal_chain/TemporalChainArgs.h"

namespace Vek::Kernels::VEK_TIER_NS::ChainDetail {

template <int Inputs, bool Tail> struct ChainOp {
    static constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    const float *w;

    template <class... G> Planar operator()(const G &...groups) const {
        static_assert(sizeof...(G) == Inputs);
        const Planar *in[] = {&groups...};
        Planar acc;
        if constexpr (Tail) {
            acc = *in[Inputs - 1];
        } else {
            const Planar &last = *in[Inputs - 1];
            const F4 t = mul(last.alpha, splat(w[0]));
            acc = Planar{mul(last.red, t), mul(last.green, t), mul(last.blue, t), t};
        }
        // The inputs before the last (a tail chain's last is its running sum).
        constexpr int from = Inputs - 2;
        [&]<int... K>(std::integer_sequence<int, K...>) {
            // Input i = from - K, weight weighted - 1 - i.
            ((step(acc, *in[from - K], w[weighted - 1 - (from - K)])), ...);
        }(std::make_integer_sequence<int, from + 1>{});
        return acc;
    }

    static void step(Planar &acc, const Planar &in, float weight) {
        const F4 t = mul(in.alpha, splat(weight));
        acc.red = fmadd(in.red, t, acc.red);
        acc.green = fmadd(in.green, t, acc.green);
        acc.blue = fmadd(in.blue, t, acc.blue);
        acc.alpha = add(acc.alpha, t);
    }

#if defined(VEK_TIER_AVX512)
    // The same steps on groups in memory order (see InterleavedWalk.h): t in all four lanes of
    // its pixel; the colour lanes take the fused step, the alpha lane the sum.
    template <int A, class... V> __m512 interleaved(V... groups) const {
        static_assert(sizeof...(V) == Inputs);
        const __m512 in[] = {groups...};
        __m512 acc;
        if constexpr (Tail) {
            acc = in[Inputs - 1];
        } else {
            const __m512 last = in[Inputs - 1];
            const __m512 t = _mm512_mul_ps(everyLaneOf<A>(last), _mm512_set1_ps(w[0]));
            acc = _mm512_mask_mov_ps(_mm512_mul_ps(last, t), kAlphaLanes<A>, t);
        }
        constexpr int from = Inputs - 2;
        [&]<int... K>(std::integer_sequence<int, K...>) {
            ((acc = stepInterleaved<A>(acc, in[from - K], w[weighted - 1 - (from - K)])), ...);
        }(std::make_integer_sequence<int, from + 1>{});
        return acc;
    }

    template <int A> static __m512 stepInterleaved(__m512 acc, __m512 in, float weight) {
        const __m512 t = _mm512_mul_ps(everyLaneOf<A>(in), _mm512_set1_ps(weight));
        return _mm512_mask_add_ps(_mm512_fmadd_ps(in, t, acc), kAlphaLanes<A>, acc, t);
    }
#endif
};

// The formats of one chain's images for layer format F: out and the running sum are float
// in F's channel order, the weighted inputs are F.
template <FormatSuffix F, int Inputs, bool Tail, class Seq = std::make_index_sequence<Inputs>> struct Chain;

template <FormatSuffix F, int Inputs, bool Tail, std::size_t... I>
struct Chain<F, Inputs, Tail, std::index_sequence<I...>> {
    static constexpr FormatSuffix acc = Format<F>::traits.floatFormat;
    static constexpr FormatSuffix in(std::size_t i) { return Tail && i == Inputs - 1 ? acc : F; }
    using Op = ChainOp<Inputs, Tail>;

    static bool band(const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[Inputs], const IP::Rect &band,
                     Image::Progress &progress, const float *w) {
        return walkInterleavedBand<acc, in(I)...>(Op{w}, out, inputs, band, progress);
    }
    template <class... C> static void row(const IP::Rect &band, const float *w, RowCursor &out, C &...inputs) {
        walkCursorRow<acc, in(I)...>(Op{w}, band, out, inputs...);
    }
    template <class... C> static void group(const float *w, RowCursor &out, C &...inputs) {
        cursorGroup<acc, in(I)...>(Op{w}, out, inputs...);
    }
    template <class... S> static void span(const float *w, const RowSpan &out, const S &...inputs) {
        spanGroup<acc, in(I)...>(Op{w}, out, inputs...);
    }
};

// The named entry of one (inputs, tail) shape for every format.
template <int Inputs, bool Tail>
bool chainOfFormat(FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
                   const float *weights, const IP::Rect &band, Image::Progress &progress) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        const IP::ImageRef *const fixed[] = {inputs[I]...};
        return withFormat(format, [&]<FormatSuffix F>() {
            return Chain<F, Inputs, Tail>::band(out, fixed, band, progress, weights);
        });
    }(std::make_index_sequence<Inputs>{});
}

} // namespace Vek::Kernels::VEK_TIER_NS::ChainDetail

#define VEK_CHAIN_IMAGE_LIST_2 &in0, &in1
#define VEK_CHAIN_IMAGE_LIST_3 VEK_CHAIN_IMAGE_LIST_2, &in2
#define VEK_CHAIN_IMAGE_LIST_4 VEK_CHAIN_IMAGE_LIST_3, &in3
#define VEK_CHAIN_IMAGE_LIST_5 VEK_CHAIN_IMAGE_LIST_4, &in4
#define VEK_CHAIN_IMAGE_LIST_6 VEK_CHAIN_IMAGE_LIST_5, &in5
#define VEK_CHAIN_ARG_LIST_2 in0, in1
#define VEK_CHAIN_ARG_LIST_3 VEK_CHAIN_ARG_LIST_2, in2
#define VEK_CHAIN_ARG_LIST_4 VEK_CHAIN_ARG_LIST_3, in3
#define VEK_CHAIN_ARG_LIST_5 VEK_CHAIN_ARG_LIST_4, in4
#define VEK_CHAIN_ARG_LIST_6 VEK_CHAIN_ARG_LIST_5, in5
#define VEK_CHAIN_WEIGHT_LIST_2 w0, w1
#define VEK_CHAIN_WEIGHT_LIST_3 VEK_CHAIN_WEIGHT_LIST_2, w2
#define VEK_CHAIN_WEIGHT_LIST_4 VEK_CHAIN_WEIGHT_LIST_3, w3
#define VEK_CHAIN_WEIGHT_LIST_5 VEK_CHAIN_WEIGHT_LIST_4, w4

// The four named functions of one chain shape and format.
#define VEK_CHAIN_DEFINE(suffix, KERNEL, ROW, GROUP, SPAN, inputs, weighted, tail)                                     \
    bool KERNEL(const IP::ImageRef &out, VEK_CHAIN_IMAGES_##inputs, const IP::Rect &band, Image::Progress &progress,  \
                void *, VEK_CHAIN_WEIGHTS_##weighted) {                                                                \
        const float w[] = {VEK_CHAIN_WEIGHT_LIST_##weighted};                                                          \
        const IP::ImageRef *const images[] = {VEK_CHAIN_IMAGE_LIST_##inputs};                                          \
        return ChainDetail::Chain<FormatSuffix::suffix, inputs, tail>::band(out, images, band, progress, w);                        \
    }                                                                                                                  \
    void ROW(const IP::Rect &band, std::int32_t, const float *weights, RowCursor &out, VEK_CHAIN_CURSORS_##inputs) {  \
        ChainDetail::Chain<FormatSuffix::suffix, inputs, tail>::row(band, weights, out, VEK_CHAIN_ARG_LIST_##inputs);               \
    }                                                                                                                  \
    void GROUP(const float *weights, RowCursor &out, VEK_CHAIN_CURSORS_##inputs) {                                    \
        ChainDetail::Chain<FormatSuffix::suffix, inputs, tail>::group(weights, out, VEK_CHAIN_ARG_LIST_##inputs);                   \
    }                                                                                                                  \
    void SPAN(const float *weights, const RowSpan &out, VEK_CHAIN_SPANS_##inputs) {                                   \
        ChainDetail::Chain<FormatSuffix::suffix, inputs, tail>::span(weights, out, VEK_CHAIN_ARG_LIST_##inputs);                    \
    }

