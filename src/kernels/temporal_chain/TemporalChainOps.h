#pragma once

// The weighted-chain operation, inside the tier namespace; included by the two tier sources
// of the chain family (plain chains and tail chains, built apart so that the tiers compile in
// parallel).

#include <utility>

#include "kernels/common/Exported.h"
#include "kernels/temporal_chain/TemporalChain.h"

namespace Vek::Kernels::VEK_TIER_NS::ChainDetail {

// Written once over a channel view (common/InterleavedWalk.h): the same text runs on planar
// groups and, in the AVX-512 build, on groups in memory order, where t fills each pixel's
// four lanes, the colour lanes take the fused step and the alpha lanes the sum.
template <int Inputs, bool Tail> struct ChainOp {
    static constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    float w[weighted];

    template <class V, class... More> V operator()(const V &first, const More &...more) const {
        static_assert(1 + sizeof...(More) == Inputs);
        const V *in[] = {&first, &more...};
        V acc;
        if constexpr (Tail) {
            acc = *in[Inputs - 1];
        } else {
            const V &last = *in[Inputs - 1];
            const auto t = mul(last.alpha, splatLike(last.alpha, w[0]));
            acc = V{mul(last.red, t), mul(last.green, t), mul(last.blue, t), t};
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

    template <class V> static void step(V &acc, const V &in, float weight) {
        const auto t = mul(in.alpha, splatLike(in.alpha, weight));
        acc.red = fmadd(in.red, t, acc.red);
        acc.green = fmadd(in.green, t, acc.green);
        acc.blue = fmadd(in.blue, t, acc.blue);
        acc.alpha = add(acc.alpha, t);
    }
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
