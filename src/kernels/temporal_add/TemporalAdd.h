#pragma once

// TemporalAdd1 and TemporalAdd2: the dispatchers the filters call, and the per-tier
// declarations that the tier sources define and the dispatchers and tests call.

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// out = in0 premultiplied by its alpha and by w, four floats in in0's channel order.
bool temporalAdd1(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                  Image::Progress &progress, float w);

// out = in1 + w * in0 premultiplied; in1 and out are float images in in0's channel order.
bool temporalAdd2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float w);

// The named per-format kernels, rows and groups of one tier.
#define VEK_TEMPORAL_ADD_FORMAT_DECLS(suffix, kind, red, white)                                                        \
    bool temporalAdd1Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,           \
                                     Image::Progress &progress, void *scratch, float w);                               \
    void temporalAdd1Row_##suffix(const IP::Rect &band, std::int32_t y, const float &w, RowCursor &out,                \
                                  RowCursor &in);                                                                      \
    void temporalAdd1Group4_##suffix(const float &w, RowCursor &out, RowCursor &in);                                   \
    bool temporalAdd2Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::Rect &band, Image::Progress &progress, void *scratch, float w);         \
    void temporalAdd2Row_##suffix(const IP::Rect &band, std::int32_t y, const float &w, RowCursor &out,                \
                                  RowCursor &in0, RowCursor &in1);                                                     \
    void temporalAdd2Group4_##suffix(const float &w, RowCursor &out, RowCursor &in0, RowCursor &in1);                  \
    void temporalAdd2Group4Checked_##suffix(const float &w, const RowSpan &out, const RowSpan &in0, const RowSpan &in1);

// Each tier's entries for the dispatchers: the format's kernel, scratch last.
#define VEK_TEMPORAL_ADD_TIER_DECLS(tier)                                                                              \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_TEMPORAL_ADD_FORMAT_DECLS)                                                           \
    bool temporalAdd1Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,                  \
                           const IP::Rect &band, Image::Progress &progress, float w, std::uint64_t *scratch);          \
    bool temporalAdd2Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,                  \
                           const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, float w,          \
                           std::uint64_t *scratch);                                                                    \
    }
VEK_FOR_EACH_TIER(VEK_TEMPORAL_ADD_TIER_DECLS)
#undef VEK_TEMPORAL_ADD_TIER_DECLS
#undef VEK_TEMPORAL_ADD_FORMAT_DECLS

// The dispatch tables, slot i holding tier i's entry.
extern const decltype(&portable::temporalAdd1Entry) kTemporalAdd1Entries[kTierCount];
extern const decltype(&portable::temporalAdd2Entry) kTemporalAdd2Entries[kTierCount];

} // namespace Vek::Kernels
