#pragma once

// The motion-detection kernels the DetectMotion node calls, one band at a time. Each tries
// the tier builds from AVX-512 down.

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include <cstdint>

#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

namespace Vek::Kernels {

// out (layer format) = the 5 x 5 mean of the motion similarity of in0 and in1 (layer format),
// in all four channels.
bool detectMotion(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float limit);

// out (four floats in the frame's channel order) = running sum in1 times the mask of the frame
// in0 against in1 unmultiplied, plus w times the frame premultiplied.
bool temporalMultAddDetectMotion(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                                 const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, float limit,
                                 float w);

// Named per-format kernels and row functions (one image row's horizontal 5-sums of the
// similarity added onto a ring row of 32 floats for the tile at column x; the interior forms
// read columns x - 4 .. x + 35 without a test), the clamped loader, and the tier entries.
#define VEK_MOTION_FORMAT_DECLS(suffix, kind, red, white)                                                              \
    bool detectMotionKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::Rect &band, Image::Progress &progress, void *context, float limit);     \
    bool temporalMultAddDetectMotionKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                  \
                                                    const IP::ImageRef &in1, const IP::Rect &band,                     \
                                                    Image::Progress &progress, void *context, float limit, float w);   \
    void detectMotionRowInterior_##suffix(const float &k, float *out, const float *prev, std::int32_t x,               \
                                          std::int32_t y, const IP::ImageRef &in0, const IP::ImageRef &in1);           \
    void detectMotionRowClamped_##suffix(const float &k, float *out, const float *prev, std::int32_t x,                \
                                         std::int32_t y, const IP::ImageRef &in0, const IP::ImageRef &in1);            \
    void temporalMultAddDetectMotionRowInterior_##suffix(const float &k, float *out, const float *prev,                \
                                                         std::int32_t x, std::int32_t y, const IP::ImageRef &in0,      \
                                                         const IP::ImageRef &in1);                                     \
    void temporalMultAddDetectMotionRowClamped_##suffix(const float &k, float *out, const float *prev, std::int32_t x, \
                                                        std::int32_t y, const IP::ImageRef &in0,                       \
                                                        const IP::ImageRef &in1);                                      \
    PlanarPixels4 loadPixels4Clamped_##suffix(const RowSpan &span);
#define VEK_MOTION_TIER_DECLS(tier)                                                                                    \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_MOTION_FORMAT_DECLS)                                                                 \
    /* The similarity of four pixel pairs (planes R, G, B, A), k the inverse limit. */ \
    void motionSimilarity4(const float& k, const PlanarPixels4& a, const PlanarPixels4& b, float (&result)[4]); \
     \
    bool detectMotionEntry(IP::FormatSuffix format, const IP::ImageRef& out, const IP::ImageRef& in0, \
                           const IP::ImageRef& in1, const IP::Rect& band, Image::Progress& progress, float limit, \
                           std::uint64_t* scratch); \
    bool temporalMultAddDetectMotionEntry(IP::FormatSuffix format, const IP::ImageRef& out, const IP::ImageRef& in0, \
                                          const IP::ImageRef& in1, const IP::Rect& band, Image::Progress& progress, \
                                          float limit, float w, std::uint64_t* scratch); \
    }
VEK_FOR_EACH_TIER(VEK_MOTION_TIER_DECLS)
#undef VEK_MOTION_TIER_DECLS
#undef VEK_MOTION_FORMAT_DECLS

} // namespace Vek::Kernels
