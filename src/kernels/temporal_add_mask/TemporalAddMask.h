#pragma once

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// The motion-masked add of one band; m is the mask's alpha (layer format `format`), in1 and
// out are float images in the format's channel order.
// TemporalAddMask: in0 is float; out = fma(in0, w, m * in1) on all four channels.
// TemporalMultAddMask (`multiply`): in0 is a frame in the layer format, premultiplied by its
// alpha and w onto m * in1; the alpha is in1.a * m + a0 * w, not fused.
bool temporalAddMask(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                     const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,
                     Image::Progress &progress, float w, bool multiply);

// The named per-format kernels, rows and groups, and each tier's entries for the dispatcher.
#define VEK_MASK_API(suffix, kind, red, white)                                                                         \
    bool temporalAddMaskKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,    \
                                        const IP::ImageRef &mask, const IP::Rect &band, Image::Progress &progress,     \
                                        float w, void *context);                                                       \
    void temporalAddMaskRow_##suffix(const IP::Rect &band, std::int32_t y, const float *w, RowCursor &out,            \
                                     RowCursor &in0, RowCursor &in1, RowCursor &mask);                                 \
    void temporalAddMaskPixels4_##suffix(const float *w, RowCursor &out, RowCursor &in0, RowCursor &in1,              \
                                         RowCursor &mask);                                                             \
    void temporalAddMaskPixels4Checked_##suffix(const float *w, const RowSpan &out, const RowSpan &in0,               \
                                                const RowSpan &in1, const RowSpan &mask);                              \
    bool temporalMultAddMaskKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                         \
                                            const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,   \
                                            Image::Progress &progress, float w, void *context);                        \
    void temporalMultAddMaskRow_##suffix(const IP::Rect &band, std::int32_t y, const float *w, RowCursor &out,        \
                                         RowCursor &in0, RowCursor &in1, RowCursor &mask);                             \
    void temporalMultAddMaskPixels4_##suffix(const float *w, RowCursor &out, RowCursor &in0, RowCursor &in1,          \
                                             RowCursor &mask);                                                         \
    void temporalMultAddMaskPixels4Checked_##suffix(const float *w, const RowSpan &out, const RowSpan &in0,           \
                                                    const RowSpan &in1, const RowSpan &mask);
#define VEK_MASK_TIER_DECLS(tier)                                                                                      \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_MASK_API)                                                                            \
    bool temporalAddMaskEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,               \
                              const IP::ImageRef &in1, const IP::ImageRef &mask, const IP::Rect &band,                 \
                              Image::Progress &progress, float w, bool multiply, std::uint64_t *scratch);              \
    }
VEK_FOR_EACH_TIER(VEK_MASK_TIER_DECLS)
#undef VEK_MASK_TIER_DECLS
#undef VEK_MASK_API

} // namespace Vek::Kernels
