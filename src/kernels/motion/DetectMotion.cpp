// Motion detection: the 5 x 5 mean of the motion similarity of two images, and the step of
// the temporal accumulation that folds that mask in.
//
// Similarity of a pixel pair, per channel R, G, B, A: m = min(|(a - b) * k|, 1) (NaN gives 1),
// k = 1 / limit; p = 1 - mR; p = fma(-mG, p, p); p = fma(-mB, p, p); p = fma(-mA, p, p).
//
// The band is walked in tiles of 32 x 32 output pixels. Per tile a ring of six rows of 32
// floats holds running sums, down the tile, of the horizontal 5-sums of the similarity; an
// output row's 5 x 5 mean is the difference of two ring rows times 0.04. The tiles of a
// stripe of 32 rows advance together, one image row at a time, so reads run along whole
// rows. Reads are clamped into each input's data rectangle (rows always, columns in edge
// tiles), so every output pixel of the band gets fresh sums whatever the band split. An
// input without pixels gives a mask of 0.
//
// TemporalMultAddDetectMotion compares the frame (input 0) with the running sum (input 1)
// unpremultiplied exactly as the TemporalUnmult node would store it in the frame's format,
// and combines mask M, frame f0 and sum f1 as the masked accumulation step does:
//   t = f0.A * w;  colour = fma(f0.c, t, f1.c * M);  alpha = f1.A * M + t
// with M in the frame's format, so the fused node renders what the unfused graph renders.

#include "kernels/motion/MotionFrame.h"

VEK_DEFINE_ROUTINES(VEK_MOTION_ROUTINES)

// The kernels' library only: the routines build defines the routines above and no entry.
#if !defined(VEK_BUILD_ROUTINES)

namespace Vek::Kernels::VEK_TIER_NS {

bool detectMotionEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                       const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, float limit) {
    return tierEntry(
        format, [&]<FormatSuffix F>() { return Motion::band<F, false>(out, in0, in1, band, progress, limit, 0.0f); });
}

bool temporalMultAddDetectMotionEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                                      const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress,
                                      float limit, float w) {
    return tierEntry(format,
                     [&]<FormatSuffix F>() { return Motion::band<F, true>(out, in0, in1, band, progress, limit, w); });
}

} // namespace Vek::Kernels::VEK_TIER_NS

#endif
