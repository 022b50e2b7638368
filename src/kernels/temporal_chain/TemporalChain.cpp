// Weighted-add chains (the plain chains; the tail chains are in TemporalTailChain.cpp): a
// fused run of weighted temporal adds in one pass over memory. Every weighted input is
// premultiplied by its own alpha and its weight and summed into a float pixel in the inputs'
// channel order:
//   t_i = a_i * w_(k)      (one rounded product; weight k belongs to the k-th input counted
//                           backwards from the last weighted one)
//   colour = fma(c_i, t_i, colour), alpha = alpha + t_i, from the last input to the first.
// A plain chain starts from the last input's plain product (c * t, alpha t); a tail chain
// starts from its float running sum, which carries no weight. The result equals the unfused
// TemporalAdd1/TemporalAdd2 steps bit for bit.

#include "kernels/temporal_chain/TemporalChainOps.h"

VEK_DEFINE_KERNELS(VEK_TEMPORAL_CHAIN_KERNELS)
