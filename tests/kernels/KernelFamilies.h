#pragma once

#include "kernels/harness/KernelFamily.h"

// The kernel families the sweeps, the progress tests and the vectors run over.
namespace Vek::Test {

const KernelFamily &temporalAdd1Family();
const KernelFamily &temporalAdd2Family();
const KernelFamily &walkCopyFamily();

} // namespace Vek::Test
