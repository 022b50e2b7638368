#pragma once

// The weighted-chain operation, inside the tier namespace; included by the two tier sources
// of the chain family (plain chains and tail chains, built apart so that the tiers compile in
// parallel).

#include <utility>

#include "kernels/common/Exported.h"
#include "kernels/temporal_chain/TemporalChain.h"

namespace Vek::Kernels::VEK_TIER_NS::ChainDetail {

template <int Inputs, bool Tail> struct ChainOp {
    static constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    float w[weighted];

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
        }
        (std::make_integer_sequence<int, from + 1>{});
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
        }
        (std::make_integer_sequence<int, from + 1>{});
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
template <FormatSuffix F, int Inputs, bool Tail, class Seq = std::make_index_sequence<Inputs>> struct ChainImages;
template <FormatSuffix F, int Inputs, bool Tail, std::size_t... I>
struct ChainImages<F, Inputs, Tail, std::index_sequence<I...>> {
    static constexpr FormatSuffix acc = Format<F>::traits.floatFormat;
    using type = ImageFormats<acc, (Tail && I == Inputs - 1 ? acc : F)...>;
};

// One chain of the family's lists: the band routines take the weights one by one, the row and
// group routines as an array.
template <int Inputs, bool Tail> struct ChainKernel {
    using Op = ChainOp<Inputs, Tail>;
    template <FormatSuffix F> using Images = typename ChainImages<F, Inputs, Tail>::type;
    template <class... W> static Op op(W... w) {
        static_assert(sizeof...(W) == Op::weighted);
        return Op{{w...}};
    }
    static Op rowOp(const float *weights) {
        Op op;
        for (int k = 0; k < Op::weighted; ++k)
            op.w[k] = weights[k];
        return op;
    }
};

} // namespace Vek::Kernels::VEK_TIER_NS::ChainDetail

namespace Vek::Kernels::VEK_TIER_NS {
using Chain2 = ChainDetail::ChainKernel<2, false>;
using Chain3 = ChainDetail::ChainKernel<3, false>;
using Chain4 = ChainDetail::ChainKernel<4, false>;
using Chain5 = ChainDetail::ChainKernel<5, false>;
using TailChain3 = ChainDetail::ChainKernel<3, true>;
using TailChain4 = ChainDetail::ChainKernel<4, true>;
using TailChain5 = ChainDetail::ChainKernel<5, true>;
using TailChain6 = ChainDetail::ChainKernel<6, true>;
} // namespace Vek::Kernels::VEK_TIER_NS
