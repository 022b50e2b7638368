#pragma once

namespace Vek::Kernels {

// How a fused run of weighted temporal adds ends: in a weighted layer, or in the float running
// sum, which carries no weight.
enum class ChainEnd : bool { Weighted, RunningSum };

// The shape of a chain kernel: its weighted layers (in the layer format) and how it ends; a
// chain that ends in the running sum reads one image more. A plain aggregate, so that tier
// code that reads it defines no function outside its tier.
struct TemporalChainShape {
    int weighted = 0;
    ChainEnd end = ChainEnd::Weighted;
};

} // namespace Vek::Kernels
