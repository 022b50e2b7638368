// The GPU half of the resize: the programs of the two one-axis passes and their runs.

#include "core/Exception.h"
#include "filters/spatial/ResizeCpu.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/Driver.h"
#include "gpu/DriverGuards.h"
#include "gpu/ProgramTables.h"

namespace Vek::IP {

namespace {
// The four resize kernels share one packed table, so the given name serves to pick the kernel
// within it.
ProgramSource resizeSource(const char *name) {
    ProgramSource source;
    source.name = name;
    source.kernel = name;
    source.table = Vek::GPGPU::packedProgram("Resize");
    return source;
}
} // namespace

void ResizeFilter::buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &format) {
    // Returning here leaves the programs unbuilt; a later dispatch without a driver program throws
    // in runPass.
    if (!ctx || !ctx->driver || !ctx->driver->query)
        return;
    // Sample types other than U8, U16 and Half use the float query. The answer is stored before
    // the OpenCL check below, so useBlend is set even for drivers that build no programs here.
    const int query = format.type == SampleType::U8     ? DriverQuery::LinearFilter8
                      : format.type == SampleType::U16  ? DriverQuery::LinearFilter16
                      : format.type == SampleType::Half ? DriverQuery::LinearFilterHalf
                                                        : DriverQuery::LinearFilterFloat;
    useBlend = ctx->driver->query(ctx->host, ctx->driverContext, query, nullptr) > 0;
    if (!Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return;
    if (!program)
        program = std::make_shared<GPGPUProgram>();
    if (!program->context)
        program->context = ctx.get();
    if (!firstPassProgram)
        firstPassProgram = std::make_shared<GPGPUProgram>();
    // Both programs are tied to one context, including when program already had its own.
    firstPassProgram->context = program->context;
    // The x kernel goes into firstPassProgram and the y kernel into program; the two dispatch
    // methods rely on this pairing.
    ProgramSource x = resizeSource(useBlend ? "ResizeBlendX" : "ResizeX");
    ctx->obtainProgram(firstPassProgram, x, nullptr, false, true, true);
    ProgramSource y = resizeSource(useBlend ? "ResizeBlendY" : "ResizeY");
    ctx->obtainProgram(program, y, nullptr, false, true, true);
}

std::vector<KernelArgument> ResizeFilter::passArguments(bool yAxis) {
    const Rect b = inputs.at(0)->bounds();
    const std::int64_t t0 = yAxis ? target.y0 : target.x0, t1 = yAxis ? target.y1 : target.x1;
    const std::int64_t b0 = yAxis ? b.y0 : b.x0, b1 = yAxis ? b.y1 : b.x1;
    const bool flip = yAxis ? target.flipY : target.flipX;
    const ResizeAxis a = ResizeAxis::make(t1 - t0, b1 - b0);
    const float s = a.scale;
    float sp, op;
    if (s != 0.0f) {
        // The terms are chosen so that (x + op) * sp equals b0 + (x - t0) * s, or b0 + (t1 - 1 -
        // x) * s when mirrored. With b0 = 0, s = 2 and a target of 10 to 20, x = 12 gives (12 -
        // 10) * 2 = 4; mirrored, it gives (12 - 19) * -2 = 14. Dividing by s is why a zero scale
        // needs its own branch.
        const float base = float(b0) / s;
        sp = flip ? -s : s;
        op = flip ? -(base + float(t1 - 1)) : base - float(t0);
    } else {
        // No step to scale by (a one-pixel target or input): every output pixel samples the
        // CPU's position, b0 plus the axis origin, which a unit step reaches at the target's
        // only pixel; a one-pixel input is sampled alike at any position.
        sp = 1.0f;
        op = float(b0) + a.origin - float(t0);
    }
    std::vector<KernelArgument> args(5);
    args[0].name = "maxLen", args[0].type = ArgumentType::Int1, args[0].values[0].i = std::int32_t(a.taps);
    args[1].name = "ratio", args[1].type = ArgumentType::Float1, args[1].values[0].f = a.kernelScale;
    args[2].name = "filtParams", args[2].type = ArgumentType::Float4;
    // The cubic ends at distance 2 and is widened by kernelScale, so the second value is its left
    // reach in input pixels: -2 when enlarging, -6 when reducing by 3.
    args[2].values[0].f = sp, args[2].values[1].f = -2.0f * a.kernelScale, args[2].values[2].f = 1.0f,
    args[2].values[3].f = op;
    args[3].name = "filter", args[3].type = ArgumentType::Float2;
    // Both values are the float nearest 1/3, whereas the CPU's B is the float just below it, so
    // the weights of the two paths need not agree to the last bit.
    args[3].values[0].f = 1.0f / 3.0f, args[3].values[1].f = 1.0f / 3.0f;
    return args;
}

namespace {
void runPass(const std::shared_ptr<GPGPUProgram> &program, GPGPULayer &output, void *target, void *const *inputs,
             const std::vector<KernelArgument> &arguments) {
    GPGPUContext *ctx = output.context;
    if (!program || !program->driverProgram || !ctx || !ctx->driver)
        throw Exception("ResizeFilter", "no GPU program");
    // A null target is skipped quietly, but only after the program check, so a missing program
    // throws either way.
    if (!target)
        return;
    // The target must begin with a DriverMemoryHead, whose rectangle sets the area the program
    // runs over.
    const Rect rect = static_cast<const Vek::GPGPU::DriverMemoryHead *>(target)->rect;
    Vek::GPGPU::runDriverProgram(ctx->driver, ctx->host, ctx->driverContext, program->driverProgram, rect, target,
                                 inputs, 1, arguments.data(), nullptr);
}
} // namespace

void ResizeFilter::dispatchFirstPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runPass(firstPassProgram, output, target, inputs, passArguments(false));
}

void ResizeFilter::dispatchSecondPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runPass(program, output, target, inputs, passArguments(true));
}

} // namespace Vek::IP
