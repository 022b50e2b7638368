#include "kernels/common/Dispatch.h"
#include "kernels/probe/TierProbe.h"

namespace Vek::Kernels {

void runProbe(ProbeArgs &args) {
    static constexpr bool (*entries[kTierCount])(ProbeArgs &, std::uint64_t *) = VEK_TIER_TABLE(probeKernel);
    dispatch(entries, args);
}

} // namespace Vek::Kernels
