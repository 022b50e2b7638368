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

// Named routines of every tier: the band routines per format; the row functions (one image
// row's horizontal 5-sums of the similarity added onto a ring row of 32 floats for the tile
// at column x; the interior forms read columns x - 4 .. x + 35 without a test); the loader of
// four pixels whose columns outside the span's [begin, end) read as its nearest pixel inside;
// and the similarity of four pixel pairs (planes R, G, B, A; k the inverse limit).
#define VEK_MOTION_ROW_PARAMS                                                                                          \
    (const float &k, float *out, const float *prev, std::int32_t x, std::int32_t y, const IP::ImageRef &in0,           \
     const IP::ImageRef &in1)
#define VEK_MOTION_ROUTINES(X)                                                                                         \
    X(PER_FORMAT, bool, detectMotionKernel,                                                                            \
      (const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,                \
       Image::Progress &progress, float limit),                                                                        \
      Motion::band, (F, false), (out, in0, in1, band, progress, limit, 0.0f))                                          \
    X(PER_FORMAT, bool, temporalMultAddDetectMotionKernel,                                                             \
      (const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,                \
       Image::Progress &progress, float limit, float w),                                                               \
      Motion::band, (F, true), (out, in0, in1, band, progress, limit, w))                                              \
    X(PER_FORMAT, void, detectMotionRowInterior, VEK_MOTION_ROW_PARAMS, Motion::rowSums, (F, false, true),             \
      (k, out, prev, x, y, in0, in1))                                                                                  \
    X(PER_FORMAT, void, detectMotionRowClamped, VEK_MOTION_ROW_PARAMS, Motion::rowSums, (F, false, false),             \
      (k, out, prev, x, y, in0, in1))                                                                                  \
    X(PER_FORMAT, void, temporalMultAddDetectMotionRowInterior, VEK_MOTION_ROW_PARAMS, Motion::rowSums,                \
      (F, true, true), (k, out, prev, x, y, in0, in1))                                                                 \
    X(PER_FORMAT, void, temporalMultAddDetectMotionRowClamped, VEK_MOTION_ROW_PARAMS, Motion::rowSums,                 \
      (F, true, false), (k, out, prev, x, y, in0, in1))                                                                \
    X(PER_FORMAT, PlanarPixels4, loadPixels4Clamped, (const RowSpan &span), fromPlanar, (),                            \
      (Motion::loadClamped<F>(span)))                                                                                  \
    X(ONCE, void, motionSimilarity4,                                                                                   \
      (const float &k, const PlanarPixels4 &a, const PlanarPixels4 &b, float(&result)[4]), storeF4, (),                \
      (result, Motion::similarity(k, toPlanar(a), toPlanar(b))))
VEK_DECLARE_ROUTINES(VEK_MOTION_ROUTINES)
