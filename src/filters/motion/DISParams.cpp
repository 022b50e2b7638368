#include "filters/motion/DISParams.h"

#include <algorithm>
#include <cmath>

#include "core/Exception.h"

namespace Vek::IP {

namespace {

struct Preset {
    std::int32_t finestScale, patchStride, iterations, refinement;
};
constexpr Preset kPresets[3] = {{1, 3, 25, 5}, {2, 4, 16, 5}, {2, 4, 12, 0}};

} // namespace

DISParams::DISParams(std::int32_t preset, std::int32_t finestScaleOffset) {
    const Preset &p = kPresets[static_cast<std::uint32_t>(preset) <= 2 ? preset : 0];
    finestScale = p.finestScale;
    patchStride = p.patchStride;
    gradientDescentIterations = p.iterations;
    refinementIterations = p.refinement;
    // Offsets are small (a few levels); the sum is kept from wrapping all the same.
    if (finestScaleOffset >= 2)
        finestScale = finestScaleOffset > 64 ? 64 + finestScale : finestScale + finestScaleOffset;
}

DISLevels disLevels(const Rect &bounds, std::int32_t finestScale) {
    if (bounds.isInfinite())
        throw Exception("DISFilter", "the optical flow needs finite frame bounds");
    DISLevels levels;
    if (!bounds.hasPixels())
        return levels;
    levels.any = true;
    levels.width = bounds.width();
    levels.height = bounds.height();
    // log2(W / 16) rounded, in single precision as the GPU pipeline computes it; W is at
    // least 1 here, so the logarithm is finite.
    const float wb = static_cast<float>(levels.width);
    const int n = static_cast<int>(std::log(2.0f * wb * 0.03125f) / 0.6931472f + 0.5f);
    std::int32_t coarsest = n > 0 ? n - 1 : 0;
    while (coarsest > 0 && (levels.levelWidth(coarsest) < 8 || levels.levelHeight(coarsest) < 8))
        --coarsest;
    levels.coarsest = coarsest;
    levels.finest = std::max(0, std::min(coarsest, finestScale));
    levels.tooSmall = levels.width < 8 || levels.height < 8;
    return levels;
}

} // namespace Vek::IP
