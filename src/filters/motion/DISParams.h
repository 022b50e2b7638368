#pragma once

#include <cstdint>

#include "core/Rect.h"

namespace Vek::IP {

// Settings of the dense optical flow, chosen by a quality preset (0 "Best", 1, 2 "Fast")
// and an offset that makes the finest level computed coarser.
struct DISParams {
    std::int32_t finestScale = 1;
    std::int32_t patchStride = 3;
    std::int32_t gradientDescentIterations = 25;
    std::int32_t refinementIterations = 5;
    float refinementWeights[3] = {20.0f, 10.0f, 5.0f};

    DISParams() = default;
    // A preset outside 0..2 keeps preset 0's values, so the record never holds garbage and
    // the patch stride never is zero; an offset of 2 or more is added to finestScale.
    DISParams(std::int32_t preset, std::int32_t finestScaleOffset);
};

// The pyramid levels the flow runs over for given frame bounds. Levels are numbered from
// the full-size frame (0); level L has size (W >> L) x (H >> L).
struct DISLevels {
    std::int32_t coarsest = 0;
    std::int32_t finest = 0;
    std::int64_t width = 0;  // W, the frame width
    std::int64_t height = 0; // H
    // False for bounds without pixels: no level and no work.
    bool any = false;
    // True when the frame at level 0 is narrower or lower than one 8 x 8 patch: the flow
    // is zero everywhere and no search runs.
    bool tooSmall = false;

    std::int32_t count() const { return any ? coarsest - finest + 1 : 0; }
    std::int64_t levelWidth(std::int32_t level) const { return width >> level; }
    std::int64_t levelHeight(std::int32_t level) const { return height >> level; }
};

// The depth rule: log2(W / 16) rounded gives the number of levels; the coarsest level is
// then lowered until both of its sides hold at least one patch (8 pixels), and the finest
// level is finestScale, limited to the coarsest. Throws Vek::Exception for infinite bounds,
// which cannot be rendered whole.
DISLevels disLevels(const Rect &bounds, std::int32_t finestScale);

// Patches of 8 x 8 pixels every `stride` pixels along a side of `size` pixels; 0 when the
// side is shorter than a patch.
inline std::int64_t disPatchCount(std::int64_t size, std::int32_t stride) {
    return size < 8 || stride < 1 ? 0 : (size - 8) / stride + 1;
}

} // namespace Vek::IP
