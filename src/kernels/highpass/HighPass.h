#pragma once

// The high-pass recombination kernels the AddHighPass node calls, one band at a time: out =
// in0 + (detail - in1), alpha from in0. out, in0 and in1 are in the layer format, in2 is four
// floats per pixel in the same channel order. The N forms first divide in2's colour by its
// own alpha; the Threshold forms weight the detail by exp(-|d|^2 / (2 x^2)). Each tries the
// tier builds from AVX-512 down.

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include <cstdint>

#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

bool addHighPass(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                 const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress);
bool addHighPassN(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress);
bool addHighPassThreshold(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                          const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                          Image::Progress &progress, float x);
bool addHighPassThresholdN(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                           const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                           Image::Progress &progress, float x);

// Named per-format kernels, row routines (each image's span of the row) and groups (masked:
// spans; full: cursors all four images hold whole), and the tier entries.
#define VEK_HIGH_PASS_FORMAT_DECLS(suffix, kind, red, white)                                                           \
    bool addHighPassKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,         \
                                    const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress,          \
                                    void *context, float x, float second);                                             \
    void addHighPassRow_##suffix(const IP::Rect &band, std::int32_t y, const RowSpan &out, const RowSpan &in0,         \
                                 const RowSpan &in1, const RowSpan &in2);                                              \
    bool addHighPassNKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::ImageRef &in2, const IP::Rect &band, Image::Progress &progress,         \
                                     void *context, float x, float second);                                            \
    void addHighPassNRow_##suffix(const IP::Rect &band, std::int32_t y, const RowSpan &out, const RowSpan &in0,        \
                                  const RowSpan &in1, const RowSpan &in2);                                             \
    void addHighPassNPixels4Masked_##suffix(const RowSpan &out, const RowSpan &in0, const RowSpan &in1,                \
                                            const RowSpan &in2);                                                       \
    void addHighPassNPixels4_##suffix(RowCursor &out, RowCursor &in0, RowCursor &in1, RowCursor &in2);                 \
    bool addHighPassThresholdKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                         \
                                             const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,   \
                                             Image::Progress &progress, void *context, float x, float second);         \
    void addHighPassThresholdRow_##suffix(const IP::Rect &band, std::int32_t y, const float &k, const RowSpan &out,    \
                                          const RowSpan &in0, const RowSpan &in1, const RowSpan &in2);                 \
    void addHighPassThresholdPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,            \
                                                    const RowSpan &in1, const RowSpan &in2);                           \
    void addHighPassThresholdPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,          \
                                              RowCursor &in2);                                                         \
    bool addHighPassThresholdNKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                        \
                                              const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,  \
                                              Image::Progress &progress, void *context, float x, float second);        \
    void addHighPassThresholdNRow_##suffix(const IP::Rect &band, std::int32_t y, const float &k, const RowSpan &out,   \
                                           const RowSpan &in0, const RowSpan &in1, const RowSpan &in2);                \
    void addHighPassThresholdNPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,           \
                                                     const RowSpan &in1, const RowSpan &in2);                          \
    void addHighPassThresholdNPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,         \
                                               RowCursor &in2);
#define VEK_HIGH_PASS_TIER_DECLS(tier)                                                                                 \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_HIGH_PASS_FORMAT_DECLS)                                                              \
    bool addHighPassEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,                   \
                          const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,                      \
                          Image::Progress &progress, std::uint64_t *scratch);                                          \
    bool addHighPassNEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,                  \
                           const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,                     \
                           Image::Progress &progress, std::uint64_t *scratch);                                         \
    bool addHighPassThresholdEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,          \
                                   const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,             \
                                   Image::Progress &progress, float x, std::uint64_t *scratch);                        \
    bool addHighPassThresholdNEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,         \
                                    const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,            \
                                    Image::Progress &progress, float x, std::uint64_t *scratch);                       \
    }
VEK_FOR_EACH_TIER(VEK_HIGH_PASS_TIER_DECLS)
#undef VEK_HIGH_PASS_TIER_DECLS
#undef VEK_HIGH_PASS_FORMAT_DECLS

} // namespace Vek::Kernels
