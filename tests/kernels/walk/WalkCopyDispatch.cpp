#include "graph/CpuFeatures.h"
#include "kernels/walk/WalkCopy.h"

namespace Vek::Kernels {

bool walkCopy(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
              Image::Progress &progress) {
    static constexpr decltype(&portable::walkCopyEntry) entries[kTierCount] = {
        avx512::walkCopyEntry, avx2::walkCopyEntry, sse41::walkCopyEntry, sse2::walkCopyEntry, portable::walkCopyEntry};
    return dispatchTiers(entries, format, out, in, band, progress);
}

} // namespace Vek::Kernels
