#pragma once

// GuidedCorrelation2 and GuidedCorrelation: per-channel products of two images, or of the
// differences of two pairs, as four-channel float in the inputs' channel order. All inputs
// are read in the one layer format the call names.

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// out.c = in0.c * in1.c for the four channels.
bool guidedCorrelation2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                        const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress);

// out.c = (in0.c - in1.c) * (in2.c - in3.c) for the four channels.
bool guidedCorrelation(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                       const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::ImageRef &in3, const IP::Rect &band,
                       Image::Progress &progress);

#define VEK_GUIDED_FORMAT_DECLS(suffix, kind, red, white)                                                              \
    bool guidedCorrelation2Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,  \
                                           const IP::Rect &band, Image::Progress &progress, void *opaque);             \
    bool guidedCorrelationKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,   \
                                          const IP::ImageRef &in2, const IP::ImageRef &in3, const IP::Rect &band,      \
                                          Image::Progress &progress, void *opaque);

#define VEK_GUIDED_TIER_DECLS(tier)                                                                                    \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_GUIDED_FORMAT_DECLS)                                                                 \
    bool guidedCorrelation2Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,            \
                                 const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,             \
                                 std::uint64_t *scratch);                                                              \
    bool guidedCorrelationEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,             \
                                const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::ImageRef &in3,             \
                                const IP::Rect &band, Image::Progress &progress, std::uint64_t *scratch);              \
    }
VEK_FOR_EACH_TIER(VEK_GUIDED_TIER_DECLS)
#undef VEK_GUIDED_TIER_DECLS
#undef VEK_GUIDED_FORMAT_DECLS

extern const decltype(&portable::guidedCorrelation2Entry) kGuidedCorrelation2Entries[kTierCount];
extern const decltype(&portable::guidedCorrelationEntry) kGuidedCorrelationEntries[kTierCount];

} // namespace Vek::Kernels
