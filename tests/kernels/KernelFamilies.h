#pragma once

#include <vector>

#include "kernels/harness/KernelFamily.h"

// The kernel families the sweeps, the progress tests and the vectors run over.
namespace Vek::Test {

const KernelFamily &temporalAdd1Family();
const KernelFamily &temporalAdd2Family();
const KernelFamily &walkCopyFamily();

// Every family above: the sweep table (a new family adds its line in KernelFamilies.cpp).
const std::vector<const KernelFamily *> &kernelFamilies();

} // namespace Vek::Test
