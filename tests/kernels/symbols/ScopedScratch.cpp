// Built as a tier library, so the tier symbol check runs on it in every build type: a
// scoped buffer around a call that may throw gives the function a landing pad (and the
// object the personality-routine reference), which the check must accept.

#include "kernels/symbols/ScopedScratch.h"

#include "kernels/common/ScratchBuffer.h"

namespace Vek::Kernels::VEK_TIER_NS {

float sumThroughScratch(const float *values, int count, void (*mayThrow)(int)) {
    ScratchBuffer<float> scratch(std::size_t(count) + 1);
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        scratch[std::size_t(i)] = values[i];
        mayThrow(i);
    }
    for (int i = 0; i < count; ++i)
        sum += scratch[std::size_t(i)];
    return sum;
}

} // namespace Vek::Kernels::VEK_TIER_NS
