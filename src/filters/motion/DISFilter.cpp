#include "filters/motion/DISFilter.h"

#include <algorithm>

#include "core/PixelFormat.h"
#include "filters/spatial/ResizeFilter.h"

namespace Vek::IP {

DISFilter::DISFilter(const FilterBase::Ptr &input0, const FilterBase::Ptr &input1, const DISParams &p) : params(p) {
    addInput(input0);
    addInput(input1);
    ResizeTarget empty;
    setEmptyRect(empty);
    resize = std::make_shared<ResizeFilter>(input0, empty);
    resize->detachInputs();
    // The flow counts the render's progress itself: rendering a pyramid level must not reset
    // the render's counters to the resizer's own two passes.
    resize->reportPasses = false;
}

DISFilter::~DISFilter() = default;

DISLevels DISFilter::levels() {
    return disLevels(bounds(), params.finestScale);
}

unsigned DISFilter::passCount() {
    const Rect b = bounds();
    if (b.isInfinite())
        return 0;
    return static_cast<unsigned>(7 * disLevels(b, params.finestScale).count());
}

bool DISFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<DISFilter *>(&other);
    return o && o->params.finestScale == params.finestScale && o->params.patchStride == params.patchStride &&
           o->params.gradientDescentIterations == params.gradientDescentIterations &&
           o->params.refinementIterations == params.refinementIterations;
}

PixelFormat DISFilter::outputFormat(const PixelFormat &format) {
    PixelFormat f = format;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

// The flow reads its inputs only while it builds the pyramid, before it writes a pixel of
// its output, so a float input 0 may give its memory to the output.
bool DISFilter::supportsInPlace(int input) {
    return input == 0;
}

bool DISFilter::imagesAlways() {
    return false;
}

// The node builds its twelve kernels itself (buildGpuProgram); it offers no single program.
ProgramSource DISFilter::programSource(Host &, const ContextPtr &, const PixelFormat &) {
    return ProgramSource();
}

std::uint64_t DISFilter::extraGpuMemory(const GPGPUContext *, const Rect &, const PixelFormat &) {
    const Rect b = bounds();
    if (b.isInfinite())
        return 0;
    const DISLevels lv = disLevels(b, params.finestScale);
    if (!lv.any || lv.tooSmall)
        return 0;
    const std::int64_t s = std::max(params.patchStride, 1);
    const std::int64_t wf = lv.levelWidth(lv.finest), hf = lv.levelHeight(lv.finest);
    std::uint64_t bytes = std::uint64_t(28 * (wf / s) * (hf / s) + 20 * wf * (hf / s));
    for (std::int32_t l = lv.finest; l <= lv.coarsest; ++l) {
        const std::int64_t w = lv.levelWidth(l), h = lv.levelHeight(l);
        bytes += std::uint64_t((w + 32) * (h + 32) + 14 * w * h);
    }
    return bytes;
}

const char *DISFilter::name() {
    return "optflow";
}

Rect DISFilter::bounds() {
    return inputBoundsIntersection();
}

std::string DISFilter::boundsExpression() {
    return "intersect(bounds1, bounds2)";
}

Rect DISFilter::inputRegion(const Rect &, int) {
    return bounds();
}

// All CPU work is done by processCpu.
void DISFilter::processBand(const Rect &, std::uintptr_t) {}

} // namespace Vek::IP
