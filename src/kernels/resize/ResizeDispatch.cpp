#include "kernels/common/Dispatch.h"
#include "kernels/resize/Resize.h"

namespace Vek::Kernels {

bool resizeRows(const ResizeRowsJob &job, std::int64_t first, std::int64_t end, const ResizeSliceMemory &memory) {
    static constexpr decltype(&portable::resizeRowsEntry) entries[kTierCount] = VEK_TIER_TABLE(resizeRowsEntry);
    return dispatch(entries, job, first, end, memory);
}

} // namespace Vek::Kernels
