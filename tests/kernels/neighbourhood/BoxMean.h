#pragma once

#include <cstdint>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/Tiers.h"

// Test-only families on the neighbourhood walk, in the layer format:
//   boxMean5:           out = the 5 x 5 window mean of in (each channel, alpha too)
//   boxMeanDifference5: out = fma(window sum of (in0 - in1), 1/25, in1 at the centre)
// The window sums in the walk's order; 1/25 as the float nearest to it.
namespace Vek::Kernels {

bool boxMean5(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
              Image::Progress &progress);
bool boxMeanDifference5(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                        const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress);

#define VEK_BOX_MEAN_DECLS(tier)                                                                                       \
    namespace tier {                                                                                                   \
    bool boxMean5Entry(IP::FormatSuffix, const IP::ImageRef &, const IP::ImageRef &, const IP::Rect &,                 \
                       Image::Progress &);                                                                             \
    bool boxMeanDifference5Entry(IP::FormatSuffix, const IP::ImageRef &, const IP::ImageRef &, const IP::ImageRef &,   \
                                 const IP::Rect &, Image::Progress &);                                                 \
    }
VEK_FOR_EACH_TIER(VEK_BOX_MEAN_DECLS)
#undef VEK_BOX_MEAN_DECLS

} // namespace Vek::Kernels
