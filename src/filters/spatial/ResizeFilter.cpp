/*
 * Maps the input's bounds onto a target rectangle and tells the graph which input pixels a piece
 * of the output needs. The region query, the CPU run and the GPU arguments all derive a ResizeAxis
 * from the target extent and the input's extent, so they must keep using the same bounds. On the
 * CPU one call resamples both axes. On the GPU, expand first turns the node into the y pass and
 * puts a new x pass in front of it.
 */
#include "filters/spatial/ResizeFilter.h"

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "core/Exception.h"
#include "filters/spatial/ResizeCpu.h"
#include "graph/FilterCodes.h"

namespace Vek::IP {

ResizeTarget::ResizeTarget(const Rect &r, bool reorder) : x0(r.x0), y0(r.y0), x1(r.x1), y1(r.y1) {
    // With reorder, x from 10 to 4 becomes 4 to 10 with flipX set. Without it, reversed
    // coordinates stay as given and no axis is mirrored.
    if (reorder && x0 > x1) {
        std::swap(x0, x1);
        flipX = true;
    }
    if (reorder && y0 > y1) {
        std::swap(y0, y1);
        flipY = true;
    }
}

void setEmptyRect(ResizeTarget &t) {
    const Rect e = Rect::empty();
    t.x0 = e.x0, t.y0 = e.y0, t.x1 = e.x1, t.y1 = e.y1;
}

ResizeFilter::ResizeFilter(const FilterBase::Ptr &input, const ResizeTarget &t) : target(t) {
    addInput(input);
}

ResizeFilter::~ResizeFilter() {
    firstPassProgram.reset();
}

const char *ResizeFilter::name() {
    return "resize";
}

Rect ResizeFilter::bounds() {
    return target.rect();
}

bool ResizeFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<ResizeFilter *>(&other);
    return o && o->target.x0 == target.x0 && o->target.y0 == target.y0 && o->target.x1 == target.x1 &&
           o->target.y1 == target.y1 && o->target.flipX == target.flipX && o->target.flipY == target.flipY;
}

// A resize of a resize maps the inner input straight onto the outer target.
int ResizeFilter::absorbInput(const Ptr &input) {
    if (!input || !sameType(*input))
        return AbsorbResult::Nothing;
    auto *in = dynamic_cast<ResizeFilter *>(input.get());
    // The pass modes must match, so the First and Second nodes that expand makes are not folded
    // back into one.
    return in && in->passMode == passMode ? AbsorbResult::TakeInputs : AbsorbResult::Nothing;
}

int ResizeFilter::identityInput() {
    // A mirrored resize moves pixels even when the rectangles agree, so it is never an identity.
    // The result is an input index, or -1 for none.
    if (target.flipX || target.flipY || inputs.empty())
        return -1;
    return inputs[0]->bounds() == target.rect() ? 0 : -1;
}

bool ResizeFilter::imagesAlways() {
    return false;
}

// Output pixels read neighbourhoods of the input: writing over it would corrupt later rows.
bool ResizeFilter::supportsInPlace(int) {
    return false;
}

std::uint64_t ResizeFilter::extraGpuMemory(const GPGPUContext *, const Rect &region, const PixelFormat &format) {
    // Only an unsplit node reports memory: once expand has run, both passes give 0. A 100 x 50
    // region with four 4-byte channels counts 80000 bytes, multiplied in 64 bits so that large
    // regions do not wrap.
    if (passMode != PassMode::Both || !region.hasPixels() || format.channels <= 0)
        return 0;
    return std::uint64_t(region.width()) * std::uint64_t(region.height()) * std::uint64_t(format.channels) *
           std::uint64_t(PixelFormat::sampleBytes(format.type));
}

Rect ResizeFilter::inputRegion(const Rect &region, int) {
    const Rect b = inputs.at(0)->bounds();
    // An infinite rectangle has no usable extent for the arithmetic below, so the whole input is
    // requested.
    if (region.isInfinite() || b.isInfinite())
        return b;
    // Works in 64 bits because the difference of two 32-bit coordinates may not fit in 32.
    auto axis = [](std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1, std::int64_t b0, std::int64_t b1,
                   bool flip, std::int32_t &lo, std::int32_t &hi) {
        const std::int64_t T = t1 - t0;
        std::int64_t l = r0 - t0, h = r1 - t0;
        // Mirrors the interval within the target: with T = 100, [10, 30) becomes [70, 90). The
        // pair is computed before either variable is assigned, so both ends use the old values.
        if (flip)
            std::tie(l, h) = std::pair(T - h, T - l);
        const ResizeAxis a = ResizeAxis::make(T, b1 - b0);
        std::int64_t L, H;
        a.inputInterval(l, h, L, H);
        // Taps outside the bounds repeat edge pixels, so nothing beyond them has to be requested.
        // Clamping before the cast also keeps the result within 32 bits.
        lo = std::int32_t(std::clamp(L + b0, b0, b1));
        hi = std::int32_t(std::clamp(H + b0, b0, b1));
    };
    Rect r;
    axis(region.x0, region.x1, target.x0, target.x1, b.x0, b.x1, target.flipX, r.x0, r.x1);
    axis(region.y0, region.y1, target.y0, target.y1, b.y0, b.y1, target.flipY, r.y0, r.y1);
    return r;
}

void ResizeFilter::expand(Host &, const ContextPtr &ctx, const PixelFormat *) {
    if (passMode != PassMode::Both || !ctx || gpuMode(ctx.get()) != GpuMode::Gpu)
        return;
    Ptr in = inputs.at(0);
    const Rect b = in->bounds();
    // The first pass keeps the input's rows and changes only x: for a 100 x 80 input and a 50 x 40
    // target it yields 50 x 80, which this node then reduces to 50 x 40.
    ResizeTarget t = target;
    t.y0 = b.y0;
    t.y1 = b.y1;
    auto first = std::make_shared<ResizeFilter>(in, t);
    first->passMode = PassMode::First;
    firstPassNode = first;
    passMode = PassMode::Second;
    // The new pass already has the old input. Detaching before adding makes the new pass input 0,
    // the one the other methods read.
    detachInputs();
    addInput(first);
}

void ResizeFilter::processCpu(Host &host, Layer *output, Layer *const *in) {
    if (!output || !in || !in[0] || inputs.empty())
        throw Exception("ResizeFilter", "missing output or input layer");
    this->host = &host;
    outputLayer = output;
    inputLayers = in;
    const Rect b = inputs[0]->bounds();
    if (b.isInfinite())
        throw Exception("ResizeFilter", "the input has no extent to resize");
    const Rect t = target.rect();
    const ResizeAxis ax = ResizeAxis::make(t.width(), b.width());
    const ResizeAxis ay = ResizeAxis::make(t.height(), b.height());
    resizeCpu(host, *in[0], *output, ax, ay, b.x0, b.y0, t, target.flipX, target.flipY);
}

// processCpu does the whole resample; the separable band fan-out is not used.
void ResizeFilter::processBand(const Rect &, std::uintptr_t) {}
void ResizeFilter::processSecondPassBand(const Rect &, std::uintptr_t) {}

} // namespace Vek::IP
