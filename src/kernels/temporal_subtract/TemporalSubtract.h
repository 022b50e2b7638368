#pragma once

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// The difference between the float average in1 and the current frame in0 (layer format
// `format`): colour = in1.c - in0.c * (in0.a * in1.a), one rounding after the product
// t = in0.a * in1.a; alpha = in1.a. out is float in the format's channel order.
bool temporalSubtract(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                      const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress);

// The premultiplied float image in1 back to straight colour, with in0's alpha; out and in0
// are in the layer format `format`.
bool temporalUnmult(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                    const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress);

// The named per-format kernels, rows and groups, and each tier's entries for the dispatcher.
#define VEK_SUBTRACT_API(suffix, kind, red, white)                                                                     \
    bool temporalSubtractKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,   \
                                         const IP::Rect &band, Image::Progress &progress, void *context);              \
    void temporalSubtractRow_##suffix(const IP::Rect &band, std::int32_t y, RowCursor &out, RowCursor &in0,           \
                                      RowCursor &in1);                                                                 \
    void temporalSubtractPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1);                            \
    bool temporalUnmultKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,     \
                                       const IP::Rect &band, Image::Progress &progress, void *context);                \
    void temporalUnmultRow_##suffix(const IP::Rect &band, std::int32_t y, RowCursor &out, RowCursor &in0,             \
                                    RowCursor &in1);                                                                   \
    void temporalUnmultPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1);                              \
    void temporalUnmultPixels4Checked_##suffix(const RowSpan &out, const RowSpan &in0, const RowSpan &in1);
#define VEK_SUBTRACT_TIER_DECLS(tier)                                                                                  \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_SUBTRACT_API)                                                                        \
    bool temporalSubtractEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,              \
                               const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,               \
                               std::uint64_t *scratch);                                                                \
    bool temporalUnmultEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,                \
                             const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,                 \
                             std::uint64_t *scratch);                                                                  \
    }
VEK_FOR_EACH_TIER(VEK_SUBTRACT_TIER_DECLS)
#undef VEK_SUBTRACT_TIER_DECLS
#undef VEK_SUBTRACT_API

} // namespace Vek::Kernels
