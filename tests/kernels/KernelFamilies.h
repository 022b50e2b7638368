#pragma once

#include <string_view>
#include <vector>

#include "kernels/harness/KernelFamily.h"

// The kernel families the sweeps, the progress tests and the vectors run over.
namespace Vek::Test {

const KernelFamily &temporalAdd1Family();
const KernelFamily &temporalAdd2Family();
const KernelFamily &walkCopyFamily();
// The motion-mask families (a shorter size list than the default sweep).
const KernelFamily &guidedCorrelation2Family();
const KernelFamily &guidedCorrelationFamily();
const KernelFamily &affineSimilarityFinalFamily();
const KernelFamily &affineSimilarityExpFamily();
const KernelFamily &affineSimilarityExp3Family();
const KernelFamily &boxMean5Family();
const KernelFamily &boxMeanDifference5Family();
const KernelFamily &extendFamily();
const KernelFamily &warpFamily();
const KernelFamily &detectMotionFamily();
const KernelFamily &temporalMultAddDetectMotionFamily();

const KernelFamily &addHighPassFamily();
const KernelFamily &addHighPassNFamily();
const KernelFamily &addHighPassThresholdFamily();
const KernelFamily &addHighPassThresholdNFamily();

// The one registry of families, every family above and the temporal average's
// (TemporalAverageFamilies.h): the sweep test, the dispatch-slot test and the progress tests
// run over it, the named-routine tests and the benchmarks take their families from it by
// name (a new family adds its line in KernelFamilies.cpp).
const std::vector<const KernelFamily *> &kernelFamilies();

// The registry's family of that name; throws std::out_of_range for a name it does not hold.
const KernelFamily &kernelFamily(std::string_view name);

} // namespace Vek::Test
