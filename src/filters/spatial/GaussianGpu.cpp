// The GPU half of the Gaussian blur and high-pass: five programs per node, and the four runs
// of a pass over ten temporary device buffers (carries and sums of the line recurrence).

#include <cmath>
#include <string>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/GaussianCpu.h"
#include "gpu/Driver.h"
#include "gpu/DriverCodes.h"
#include "gpu/DriverGuards.h"
#include "gpu/ProgramTables.h"
#include "graph/FilterCodes.h"

namespace Vek::IP {

namespace {
constexpr int kWS = 32;
} // namespace

std::string GaussianBlurFilter::gpuOptions() const {
    return formatToString("-D WS=%d -D LOCK_STEP=%d -D HAVE_SUBGROUPS=%d", kWS, lockStep ? 1 : 0,
                          haveSubgroups ? 1 : 0);
}

void GaussianBlurFilter::buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &) {
    using namespace Vek::GPGPU;
    if (!ctx || !buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return;
    char extension[] = "cl_khr_subgroups";
    haveSubgroups = ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::HasExtension, extension) != 0;
    lockStep = ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::ThreadGroupWidth, nullptr) > 7;
    const std::string options = gpuOptions();
    GPGPUContext *const owner = program ? program->context : ctx.get();
    // mask: the memory objects of the program's run that live only on the device (the
    // carries and sums), which the driver binds as the raw buffers they are.
    struct Build {
        const char *name;
        std::shared_ptr<GPGPUProgram> *holder;
        std::int32_t mask;
    };
    std::vector<Build> builds = {
        {"GaussBlock0", &block0, 15}, {"GaussBlock1", &block1, 15}, {"GaussBlock2", &block2, 511}};
    if (hiPass)
        builds.push_back({"GaussBlock3_Hi", &block3Hi, 31});
    // Last: a build that stops part way leaves the node without it, on the CPU.
    builds.push_back({"GaussBlock3", &program, 31});
    for (const Build &b : builds) {
        if (!*b.holder) {
            *b.holder = std::make_shared<GPGPUProgram>();
            (*b.holder)->context = owner;
        }
        ProgramSource source;
        source.name = b.name;
        source.table = packedProgram(b.name);
        ctx->obtainProgram(*b.holder, source, options.c_str(), false, true, true);
        if ((*b.holder)->driverProgram)
            ctx->driver->programParameter(ctx->host, ctx->driverContext, (*b.holder)->driverProgram,
                                          ProgramParameter::RawBufferInputs, b.mask);
    }
}

namespace {

KernelArgument intArgument(const char *name, std::initializer_list<std::int32_t> values) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Int1 + std::int32_t(values.size()) - 1;
    int i = 0;
    for (std::int32_t v : values)
        a.values[i++].i = v;
    return a;
}

KernelArgument floatArgument(const char *name, std::initializer_list<float> values) {
    KernelArgument a;
    a.name = name;
    a.type = std::int32_t(values.size());
    int i = 0;
    for (float v : values)
        a.values[i++].f = v;
    return a;
}

// The state after 16 double steps of the homogeneous recurrence Y(p + 1) = u Y(p) - Y(p - 1),
// from the two unit states: carries a block of WS = 32 positions.
void jump(float u, float cfA[2], float cfB[2]) {
    float a = 0.0f, b = 1.0f, c = 1.0f, d = 0.0f;
    for (int i = 0; i < ((kWS - 1) >> 1) + 1; ++i) {
        a = a + u * b;
        b = b - u * a;
        c = c + u * d;
        d = d - u * c;
    }
    cfA[0] = b, cfA[1] = d;
    cfB[0] = a, cfB[1] = c;
}

// Five carry or sum buffers of the rectangle, four floats a pixel.
void makeScratchRows(GPGPUContext *ctx, Vek::GPGPU::GpuMemoryGuard (&rows)[5], const Rect &rect, const PixelFormat &f) {
    using namespace Vek::GPGPU;
    for (auto &g : rows)
        g.memory = ctx->driver->createSharedMemory(ctx->host, ctx->driverContext, rect, f, nullptr,
                                                   SourceKind::ClBuffer, AccessMode::ReadWrite);
}

} // namespace

// One pass: along x (pass 1) or y (pass 2). Each pass reads its source along the lines and
// writes D: a whole node's two passes read rows and store D transposed (the intermediate of a
// whole node is transposed), a split node's passes keep their images upright, the second
// reading down the columns. The kernels cannot tell these apart by what the runs hand them
// (over a whole frame both passes of a split node have the same rectangles and, with equal
// sigmas, the same arguments), so each run ends with the arrangement, "layout".
void GaussianBlurFilter::runGpuPass(int pass, GPGPULayer &output, void *target, void *const *inputs) {
    using namespace Vek::GPGPU;
    GPGPUContext *ctx = output.context;
    if (!ctx || !ctx->driver || !program || !program->driverProgram || !block0 || !block1 || !block2)
        throw Exception(name(), "no GPU program");
    if (!target || !inputs || !inputs[0])
        throw Exception(name(), "Missing input.");
    const bool hi = hiPass && pass == 2;
    if (hi && (!block3Hi || !inputs[1]))
        throw Exception(name(), "Missing input.");
    const Rect D = static_cast<const DriverMemoryHead *>(target)->rect;
    const std::int32_t W = std::int32_t(D.width()), H = std::int32_t(D.height());
    if (W <= 0 || H <= 0)
        return;
    const std::int32_t layout = passMode == PassMode::Both ? 0 : pass == 1 ? 1 : 2;

    GaussianCoefficients c;
    const float sigma = pass == 1 ? params.sigmaX : params.sigmaY;
    c.compute(pass == 1 ? orderX : orderY, sigma);
    const std::int32_t K = c.K;
    const std::int32_t nbx = (W + kWS - 1) / kWS, nby = (H + kWS - 1) / kWS, nsum = (K + kWS) / kWS;

    PixelFormat f = output.format;
    f.channels = 4;
    f.type = SampleType::Float;
    // A white level means nothing to raw float temporaries, and the driver drops it from the
    // buffers it makes: asked for without one, a pass takes the buffers an earlier pass gave
    // back to the context's pool.
    f.max = 0;
    GpuMemoryGuard C[5] = {{ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext}};
    GpuMemoryGuard S[5] = {{ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext},
                           {ctx->driver, ctx->host, ctx->driverContext}};
    makeScratchRows(ctx, C, Rect{0, 0, nbx * kWS, nby + 1}, f);
    makeScratchRows(ctx, S, Rect{0, 0, nbx * kWS, nsum}, f);

    const float omega = float(2.0 * M_PI / double(2 * K + 1));
    const float s = sigma * omega;
    const float ak[2] = {2.0f * std::exp(-0.5f * s * s), 2.0f * std::exp(-0.5f * (2.0f * s) * (2.0f * s))};
    const float scale = 1.0f / float(2 * K + 1);
    const float r0 = c.recurrence.at(0), r1 = c.recurrence.at(1);
    float cfA0[2], cfB0[2], cfA1[2], cfB1[2];
    jump(r0, cfA0, cfB0);
    jump(r1, cfA1, cfB1);

    const KernelArgument local = intArgument("local", {4 * kWS, 1});
    const KernelArgument dstBounds = intArgument("dst_bounds", {D.x0, D.y0, D.x1, D.y1});
    const KernelArgument carryBounds = intArgument("carry_bounds", {4 * kWS * nbx, kWS * (nby + 1)});
    const KernelArgument rArg = intArgument("r", {K});
    const KernelArgument cf = floatArgument("cf", {r0, c.edge.at(0), r1, c.edge.at(1)});
    const KernelArgument layoutArg = intArgument("layout", {layout});
    const KernelArgument end{};
    const auto run = [&](const std::shared_ptr<GPGPUProgram> &p, void *destination, std::vector<void *> memories,
                         std::vector<KernelArgument> arguments) {
        arguments.push_back(layoutArg);
        arguments.push_back(end);
        const Rect rect = static_cast<const DriverMemoryHead *>(destination)->rect;
        runDriverProgram(ctx->driver, ctx->host, ctx->driverContext, p->driverProgram, rect, destination,
                         memories.data(), int(memories.size()), arguments.data(), nullptr);
    };
    void *const source = inputs[0];
    run(block0, S[0].memory, {S[1].memory, S[2].memory, S[3].memory, S[4].memory, source},
        {intArgument("global", {nbx * 4 * kWS, nsum}), local, dstBounds, carryBounds, rArg,
         floatArgument("omega", {omega}), floatArgument("ak", {ak[0], ak[1]})});
    run(block1, C[0].memory, {C[1].memory, C[2].memory, C[3].memory, C[4].memory, source},
        {intArgument("global", {nbx * 4 * kWS, nby}), local, dstBounds, carryBounds, rArg, cf});
    run(block2, C[0].memory,
        {C[1].memory, C[2].memory, C[3].memory, C[4].memory, S[0].memory, S[1].memory, S[2].memory, S[3].memory,
         S[4].memory},
        {intArgument("global", {nbx * 4 * kWS, 1}), local, intArgument("size", {nbx, nby}), carryBounds,
         intArgument("sum_size", {nbx, nsum}), intArgument("sum_bounds", {4 * kWS * nbx, kWS * nsum}),
         floatArgument("cfA0", {cfA0[0], cfA0[1]}), floatArgument("cfA1", {cfA1[0], cfA1[1]}),
         floatArgument("cfB0", {cfB0[0], cfB0[1]}), floatArgument("cfB1", {cfB1[0], cfB1[1]})});
    std::vector<void *> last = {C[0].memory, C[1].memory, C[2].memory, C[3].memory, C[4].memory, source};
    std::vector<KernelArgument> lastArguments = {
        intArgument("global", {nbx * 4 * kWS, nby}), local, carryBounds, rArg, cf, floatArgument("scale", {scale})};
    if (hi) {
        last.push_back(inputs[1]);
        lastArguments.push_back(floatArgument("amount", {1.0f / ctx->pixelScale()}));
    }
    run(hi ? block3Hi : program, target, last, lastArguments);
}

void GaussianBlurFilter::dispatchFirstPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runGpuPass(1, output, target, inputs);
}

void GaussianBlurFilter::dispatchSecondPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runGpuPass(2, output, target, inputs);
}

} // namespace Vek::IP
