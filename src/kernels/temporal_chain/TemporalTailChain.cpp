// Tail chains: weighted inputs added onto the float running sum, which carries no weight;
// see TemporalChain.cpp for the arithmetic.

#include "kernels/temporal_chain/TemporalChainOps.h"

VEK_DEFINE_KERNELS(VEK_TEMPORAL_TAIL_CHAIN_KERNELS)
