#pragma once

#include <vector>

#include "kernels/harness/KernelFamily.h"

// The kernel families of the temporal average, with their scalar models: the weighted-add
// chains (every weighted input count, with and without the float running sum), the masked
// adds, subtract and unmultiply.
namespace Vek::Test {

// Plain chains of 2 to 5 inputs, tail chains of 3 to 6 (the running sum last).
const KernelFamily &temporalChainFamily(int inputs, bool tail);
const KernelFamily &temporalAddMaskFamily();
const KernelFamily &temporalMultAddMaskFamily();
const KernelFamily &temporalSubtractFamily();
const KernelFamily &temporalUnmultFamily();

// Every family above, in a fixed order.
std::vector<const KernelFamily *> temporalAverageFamilies();

// A lighter sweep than the foundation's (these families have up to seven images), still over
// every tier, the widths around a group, rows that are first, last and inner, aligned and
// misaligned outputs and all coverage variants.
SweepOptions temporalAverageSweep();

} // namespace Vek::Test
