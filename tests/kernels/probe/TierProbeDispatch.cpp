/*
 * Sends the probe through dispatch with one entry per tier; the outcome is read from args.
 */
#include "kernels/common/Dispatch.h"
#include "kernels/probe/TierProbe.h"

namespace Vek::Kernels {

void runProbe(ProbeArgs &args) {
    static constexpr bool (*entries[kTierCount])(ProbeArgs &) = VEK_TIER_TABLE(probeKernel);
    dispatch(entries, args);
}

} // namespace Vek::Kernels
