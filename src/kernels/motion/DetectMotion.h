#pragma once

// The motion-detection kernels the DetectMotion node calls, one band at a time. Each tries
// the tier builds from AVX-512 down.

#include <cstdint>

#include "kernels/common/Exports.h"

// detectMotion: out (layer format) = the 5 x 5 mean of the motion similarity of in0 and in1
// (layer format), in all four channels.
// temporalMultAddDetectMotion: out (four floats in the frame's channel order) = running sum in1
// times the mask of the frame in0 against in1 unmultiplied, plus w times the frame
// premultiplied.
#define VEK_MOTION_ENTRIES(X)                                                                                          \
    X(detectMotion,                                                                                                    \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,             \
       const IP::Rect &band, Image::Progress &progress, float limit),                                                  \
      (format, out, in0, in1, band, progress, limit))                                                                  \
    X(temporalMultAddDetectMotion,                                                                                     \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,             \
       const IP::Rect &band, Image::Progress &progress, float limit, float w),                                         \
      (format, out, in0, in1, band, progress, limit, w))
VEK_DECLARE_ENTRIES(VEK_MOTION_ENTRIES)

// Named per-format kernels and row functions (one image row's horizontal 5-sums of the
// similarity added onto a ring row of 32 floats for the tile at column x; the interior forms
// read columns x - 4 .. x + 35 without a test), the clamped loader and the similarity of four
// pixel pairs (planes R, G, B, A; k the inverse limit). Their shapes are not those of the
// point-wise families' lists, so they are declared here.
#define VEK_MOTION_ROWS_DECL_(stem, suffix)                                                                            \
    void stem##RowInterior_##suffix(const float &k, float *out, const float *prev, std::int32_t x, std::int32_t y,     \
                                    const IP::ImageRef &in0, const IP::ImageRef &in1);                                 \
    void stem##RowClamped_##suffix(const float &k, float *out, const float *prev, std::int32_t x, std::int32_t y,      \
                                   const IP::ImageRef &in0, const IP::ImageRef &in1);
#define VEK_MOTION_FORMAT_DECLS_(suffix, kind, red, white)                                                             \
    bool detectMotionKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::Rect &band, Image::Progress &progress, float limit);                    \
    bool temporalMultAddDetectMotionKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                  \
                                                    const IP::ImageRef &in1, const IP::Rect &band,                     \
                                                    Image::Progress &progress, float limit, float w);                  \
    VEK_MOTION_ROWS_DECL_(detectMotion, suffix)                                                                        \
    VEK_MOTION_ROWS_DECL_(temporalMultAddDetectMotion, suffix)                                                         \
    PlanarPixels4 loadPixels4Clamped_##suffix(const RowSpan &span);
#define VEK_MOTION_TIER_DECLS_(tier)                                                                                   \
    namespace tier {                                                                                                   \
    VEK_FOR_EACH_PIXEL_FORMAT(VEK_MOTION_FORMAT_DECLS_)                                                                \
    void motionSimilarity4(const float &k, const PlanarPixels4 &a, const PlanarPixels4 &b, float (&result)[4]);        \
    }
namespace Vek::Kernels {
VEK_FOR_EACH_TIER(VEK_MOTION_TIER_DECLS_)
} // namespace Vek::Kernels
#undef VEK_MOTION_TIER_DECLS_
#undef VEK_MOTION_FORMAT_DECLS_
#undef VEK_MOTION_ROWS_DECL_
