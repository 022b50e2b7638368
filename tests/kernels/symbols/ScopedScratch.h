#pragma once

#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// Sums values through a ScratchBuffer, calling mayThrow(i) after storing value i.
#define VEK_SCOPED_SCRATCH_DECLS(tier)                                                                                 \
    namespace tier {                                                                                                   \
    float sumThroughScratch(const float *values, int count, void (*mayThrow)(int));                                    \
    }
VEK_FOR_EACH_TIER(VEK_SCOPED_SCRATCH_DECLS)
#undef VEK_SCOPED_SCRATCH_DECLS

} // namespace Vek::Kernels
