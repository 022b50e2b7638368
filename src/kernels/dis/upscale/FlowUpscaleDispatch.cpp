#include "kernels/common/Dispatch.h"
#include "kernels/dis/upscale/FlowUpscale.h"

namespace Vek::Kernels {

bool flowUpscaleRows(const FlowUpscaleJob &job, const FlowUpscaleTap *rows, std::int64_t count, std::uint8_t *out,
                     std::int64_t outStride) {
    static constexpr decltype(&portable::flowUpscaleRowsEntry) entries[kTierCount] =
        VEK_TIER_TABLE(flowUpscaleRowsEntry);
    return dispatch(entries, job, rows, count, out, outStride);
}

} // namespace Vek::Kernels
