#pragma once

#include <cstdint>
#include <vector>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Rect.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "kernels/resize/Resize.h"

namespace Vek::IP {

// The Mitchell-Netravali parameters of the resize: B is the float just below 1/3 and C the
// float nearest 1/3, as the weight tables have always been built.
struct CubicParams {
    float B;
    float C;
};
CubicParams resizeCubic();

// The cubic at x, single precision; 0 for |x| >= 2 and for NaN.
float cubicWeight(const CubicParams &p, float x);

// How one axis maps the target onto the input: output index m (from the target's start,
// mirrored when flipped) samples input position origin + m * scale, relative to the
// input's start. A target or input of one pixel (or none) has scale 0; a one-pixel target
// samples the centre of the input.
struct ResizeAxis {
    float scale = 0.0f;
    float origin = 0.0f;
    float kernelScale = 1.0f;   // max(1, scale): the cubic is widened when reducing
    float windowOffset = -2.0f; // where the tap window starts, relative to the position
    std::int64_t taps = 4;

    static ResizeAxis make(std::int64_t targetExtent, std::int64_t inputExtent);
    // The input interval [lo, hi) (relative to the input's start) that output indices
    // [l, h) read, before clipping to the input.
    void inputInterval(std::int64_t l, std::int64_t h, std::int64_t &lo, std::int64_t &hi) const;
};

// Weights of one axis for 257 sub-pixel phases. Phase 0 serves windows that start (within
// 1/512) on an integer, phases 1..256 windows that start at the next integer, with the
// taps k/256 - 1 further along; each phase is normalised to sum 1.
struct ResizeWeightTable {
    std::int64_t taps = 0;
    std::vector<float> weights; // phase-major: phase k, tap j at k * taps + j
    std::int64_t used[257] = {};

    void build(const CubicParams &p, const ResizeAxis &axis);
};

// Where the window of output index m starts and which phase it uses.
using ResizeWindow = Kernels::ResizeWindow;
ResizeWindow resizeWindow(const ResizeAxis &axis, std::int64_t m);

// The whole CPU resample of `input` into `output` for the given axes. Both layers are in
// their own sample types; values move between white levels. Input coordinates are relative
// to inputOrigin (the input node's bounds origin); output coordinates to targetOrigin. The
// input is read only inside its data rectangle: taps beyond it repeat its edge pixels. An
// input without pixels gives zeros. Integer outputs are rounded to nearest, ties to even.
void resizeCpu(Host &host, const Layer &input, Layer &output, const ResizeAxis &ax, const ResizeAxis &ay,
               std::int32_t inputOriginX, std::int32_t inputOriginY, const Rect &target, bool flipX, bool flipY);

// The same resample on image memory in the given formats (four channels each): `input`
// holds the input pixels that exist (none: the output is transparent black), and every
// pixel of `output` is written.
void resizeImage(Host &host, const ImageRef &input, FormatSuffix inFormat, const ImageRef &output,
                 FormatSuffix outFormat, const ResizeAxis &ax, const ResizeAxis &ay, std::int32_t inputOriginX,
                 std::int32_t inputOriginY, const Rect &target, bool flipX, bool flipY);

} // namespace Vek::IP
