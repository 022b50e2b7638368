#include "filters/spatial/GaussianBlurFilter.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/Exception.h"
#include "filters/spatial/GaussianCpu.h"
#include "graph/FilterCodes.h"

namespace Vek::IP {

GaussianBlurFilter::GaussianBlurFilter(const FilterBase::Ptr &input, const GaussianParams &p, int ox, int oy)
    : params(p), orderX(ox), orderY(oy) {
    addInput(input);
}

GaussianBlurFilter::~GaussianBlurFilter() {
    block3Hi.reset();
    block2.reset();
    block1.reset();
    block0.reset();
}

const char *GaussianBlurFilter::name() {
    return "gaussianBlur";
}

// Two chained Gaussians are one Gaussian whose variance is the sum of theirs.
int GaussianBlurFilter::absorbInput(const Ptr &input) {
    if (!input || !sameType(*input))
        return AbsorbResult::Nothing;
    auto *in = dynamic_cast<GaussianBlurFilter *>(input.get());
    if (!in || in->passMode != passMode || hiPass || in->hiPass)
        return AbsorbResult::Nothing;
    if (orderX + in->orderX > 2 || orderY + in->orderY > 2)
        return AbsorbResult::Nothing;
    auto combine = [](float a, float b) { return float(std::sqrt(double(a) * a + double(b) * b)); };
    params.sigmaX = combine(params.sigmaX, in->params.sigmaX);
    params.sigmaY = combine(params.sigmaY, in->params.sigmaY);
    orderX += in->orderX;
    orderY += in->orderY;
    return AbsorbResult::TakeInputs;
}

bool GaussianBlurFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<GaussianBlurFilter *>(&other);
    return o && o->params == params && o->orderX == orderX && o->orderY == orderY && o->hiPass == hiPass;
}

int GaussianBlurFilter::identityInput() {
    // NaN sigmas fail both tests and keep the node.
    const bool tiny = params.sigmaX <= 0.001f && params.sigmaY <= 0.001f;
    return tiny && orderX == 0 && orderY == 0 && !hiPass ? 0 : -1;
}

Rect GaussianBlurFilter::inputRegion(const Rect &region, int) {
    Rect g = Rect::infinite();
    if (!region.isInfinite()) {
        const std::int64_t mx = gaussianMargin(params.sigmaX), my = gaussianMargin(params.sigmaY);
        auto c = [](std::int64_t v) { return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
        g = Rect{c(region.x0 - mx), c(region.y0 - my), c(region.x1 + mx), c(region.y1 + my)};
        // A clamped side must not turn a finite region into the infinite one.
        if (g.isInfinite())
            g.x1 = INT32_MAX - 1;
    }
    const Rect b = bounds();
    if (b.isInfinite())
        return g;
    if (g.isInfinite())
        return b;
    return Rect{std::max(g.x0, b.x0), std::max(g.y0, b.y0), std::min(g.x1, b.x1), std::min(g.y1, b.y1)};
}

void GaussianBlurFilter::expand(Host &host, const ContextPtr &ctx, const PixelFormat *format) {
    if (ctx && format) {
        if (!program)
            program = std::make_shared<GPGPUProgram>();
        if (!program->driverProgram) {
            program->context = ctx.get();
            try {
                buildGpuProgram(host, ctx, *format);
            } catch (const Vek::Exception &) {
                // Without "GaussBlock3" gpuMode answers 0 and the node renders on the CPU.
                // A context without the CPU fallback fails the render with the build's own
                // message: a later build would only report the cached failure.
                if (!ctx->fallBack)
                    throw;
            }
        }
        if (gpuMode(ctx.get()) == GpuMode::Gpu) {
            const std::uint64_t estimate = memoryEstimate(ctx.get());
            transposedIntermediate = true;
            if (estimate <= memoryBudget(ctx.get()))
                return;
        }
    }
    transposedIntermediate = true;
    if (passMode == PassMode::Both) {
        Ptr in = inputs.at(0);
        auto first =
            std::make_shared<GaussianBlurFilter>(in, GaussianParams(params.sigmaX, 0.0f, params.spare), orderX, 0);
        first->passMode = PassMode::First;
        first->transposedIntermediate = false;
        firstPassNode = first;
        passMode = PassMode::Second;
        params.sigmaX = 0.0f;
        orderX = 0;
        detachInputs();
        addInput(first);
        if (hiPass)
            addInput(in);
    }
    transposedIntermediate = false;
}

// A job that filters one axis writes the output while it still reads the input window, and
// the high-pass reads its unblurred input while it writes: never in place.
bool GaussianBlurFilter::supportsInPlace(int) {
    return false;
}

bool GaussianBlurFilter::imagesAlways() {
    return false;
}

int GaussianBlurFilter::imageAccess(int) {
    return ImageAccess::Raw;
}

std::uint64_t GaussianBlurFilter::extraGpuMemory(const GPGPUContext *ctx, const Rect &region, const PixelFormat &) {
    if (gpuMode(ctx) != GpuMode::Gpu || !region.hasPixels())
        return 0;
    const std::uint64_t w = std::uint64_t(region.width()), h = std::uint64_t(region.height());
    // The ten temporaries of a pass (carries and sums of the line recurrence), 16-byte pixels.
    return (std::uint64_t(workGroupWidth) + w - 1) / 32 * h * 160;
}

void GaussianBlurFilter::processCpu(Host &host, Layer *output, Layer *const *in) {
    if (!output || !in || !in[0])
        throw Exception(name(), "missing output or input layer");
    Layer *unblurred = in[0];
    if (hiPass && passMode == PassMode::Second) {
        if (inputs.size() < 2 || !in[1])
            throw Exception(name(), "missing unblurred input");
        unblurred = in[1];
    }
    GaussianJob job(host);
    job.prepare(host, *in[0], *unblurred, *output, orderX, params.sigmaX, params.sigmaY, orderY);
    job.hiPass = hiPass;
    job.run();
}

// The GPU programs arrive with the GPU layer; until then no program is built, gpuMode
// answers 0 and every node is split and rendered on the CPU.
// processCpu does all CPU work itself; the separable band fan-out is not used.
void GaussianBlurFilter::processBand(const Rect &, std::uintptr_t) {}
void GaussianBlurFilter::processSecondPassBand(const Rect &, std::uintptr_t) {}

GaussianHiPassFilter::GaussianHiPassFilter(const FilterBase::Ptr &input, const GaussianParams &p)
    : GaussianBlurFilter(input, p, 0, 0) {
    hiPass = true;
}

GaussianHiPassFilter::~GaussianHiPassFilter() = default;

const char *GaussianHiPassFilter::name() {
    return "hiPass";
}

PixelFormat GaussianHiPassFilter::outputFormat(const PixelFormat &in) {
    PixelFormat f = in;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

} // namespace Vek::IP
