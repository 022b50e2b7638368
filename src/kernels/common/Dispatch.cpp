#include "kernels/common/Dispatch.h"

#include "graph/CpuFeatures.h"
#include "kernels/common/KernelApi.h"

namespace Vek::Kernels {

bool temporalAdd1(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                  Image::Progress &progress, float w) {
    static constexpr decltype(&portable::temporalAdd1Entry) entries[kTierCount] = {
        avx512::temporalAdd1Entry, avx2::temporalAdd1Entry, sse41::temporalAdd1Entry, sse2::temporalAdd1Entry,
        portable::temporalAdd1Entry};
    return dispatchTiers(entries, format, out, in0, band, progress, w);
}

bool temporalAdd2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float w) {
    static constexpr decltype(&portable::temporalAdd2Entry) entries[kTierCount] = {
        avx512::temporalAdd2Entry, avx2::temporalAdd2Entry, sse41::temporalAdd2Entry, sse2::temporalAdd2Entry,
        portable::temporalAdd2Entry};
    return dispatchTiers(entries, format, out, in0, in1, band, progress, w);
}

} // namespace Vek::Kernels
