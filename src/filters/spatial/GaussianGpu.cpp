// The GPU half of the Gaussian blur and high-pass: seven programs per node and the runs of a
// pass: the source staged in a buffer, then four runs over ten temporary device buffers
// (carries and sums of the line recurrence). A whole node's first pass writes its results
// straight into the second pass's stage, which is the node's intermediate.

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
// A work item filters four neighbouring lines at once (one float16), so that a processor
// device, which runs an item's loop along the line serially, still uses its vector width; a
// group holds the WS lines of a block.
constexpr int kLinesPerItem = 4;
constexpr int kItems = kWS / kLinesPerItem;

// The format of a pass's stage and of a whole node's intermediate: four channels of the
// source's sample type, which holds every value the source (or, for the intermediate, the
// first pass's results rounded as the source's type rounds them) can take.
PixelFormat stageFormat(const PixelFormat &source) {
    PixelFormat f = source;
    f.channels = 4;
    if (PixelFormat::sampleBytes(f.type) == 0)
        f.type = Vek::GPGPU::SampleType::Float;
    f.max = 0;
    return f;
}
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
    // variant: the memory whose format the driver builds a run's program variant for (0 the
    // output, i > 0 input i - 1, -1 the narrowest): the stage holds the source's sample type,
    // which must not choose the format in which GaussBlock3 writes or GaussBlock3_Hi reads
    // the unblurred image.
    struct Build {
        const char *name;
        std::shared_ptr<GPGPUProgram> *holder;
        std::int32_t mask, variant;
    };
    std::vector<Build> builds = {{"GaussStage", &stage, 0, 1},
                                 {"GaussBlock0", &block0, 31, -1},
                                 {"GaussBlock1", &block1, 31, -1},
                                 {"GaussBlock2", &block2, 511, -1},
                                 {"GaussBlock3_Mid", &block3Mid, 63, -1}};
    if (hiPass)
        builds.push_back({"GaussBlock3_Hi", &block3Hi, 63, 7});
    builds.push_back({"GaussBlock3", &program, 63, 0});
    for (const Build &b : builds) {
        if (!*b.holder) {
            *b.holder = std::make_shared<GPGPUProgram>();
            (*b.holder)->context = owner;
        }
        ProgramSource source;
        source.name = b.name;
        source.table = packedProgram(b.name);
        ctx->obtainProgram(*b.holder, source, options.c_str(), false, true, true);
        if ((*b.holder)->driverProgram) {
            ctx->driver->programParameter(ctx->host, ctx->driverContext, (*b.holder)->driverProgram, 1, b.mask);
            ctx->driver->programParameter(ctx->host, ctx->driverContext, (*b.holder)->driverProgram, 2, b.variant);
        }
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

// The block kernels' carries or sums: five buffers of rect's size, read as raw float rows.
void makeScratchRows(GPGPUContext *ctx, Vek::GPGPU::GpuMemoryGuard (&rows)[5], const Rect &rect, const PixelFormat &f) {
    using namespace Vek::GPGPU;
    for (auto &g : rows)
        g.memory = ctx->driver->createSharedMemory(ctx->host, ctx->driverContext, rect, f, nullptr,
                                                   SourceKind::ClBuffer, AccessMode::ReadWrite);
}

} // namespace

// A whole node's intermediate: the second pass reads along the output's columns, so its
// stage holds, for every source row y (a buffer row), the first pass's results along the
// output's columns: rectangle r with x and y exchanged back, four floats per pixel.
void *GaussianBlurFilter::createGpuIntermediate(GPGPUContext &c, const Rect &r, const PixelFormat &format) {
    using namespace Vek::GPGPU;
    if (!transposedIntermediate)
        return FilterSeparable::createGpuIntermediate(c, r, format);
    return c.driver->createSharedMemory(c.host, c.driverContext, Rect{r.y0, r.x0, r.y1, r.x1}, stageFormat(format),
                                        nullptr, SourceKind::ClBuffer, AccessMode::ReadWrite);
}

// One pass: along x (pass 1) or y (pass 2). A whole node reads its source along rows into
// its intermediate (D transposed: D.x = source row) and its second pass reads that as its
// stage; a split node's passes keep their images upright, the second reading along columns.
// The layout is the kernels' last argument.
void GaussianBlurFilter::runGpuPass(int pass, GPGPULayer &output, void *target, void *const *inputs) {
    using namespace Vek::GPGPU;
    GPGPUContext *ctx = output.context;
    if (!ctx || !ctx->driver || !program || !program->driverProgram || !stage || !block0 || !block1 || !block2 ||
        !block3Mid)
        throw Exception(name(), "no GPU program");
    if (!target || !inputs || !inputs[0])
        throw Exception(name(), "Missing input.");
    const bool hi = hiPass && pass == 2;
    if (hi && (!block3Hi || !inputs[1]))
        throw Exception(name(), "Missing input.");
    // The intermediate of a whole node is made by createGpuIntermediate: the first pass
    // fills it as the second pass's stage, and the second pass reads it as it is.
    const bool whole = passMode == PassMode::Both && transposedIntermediate;
    const bool intoStage = whole && pass == 1, fromStage = whole && pass == 2;
    const Rect t = static_cast<const DriverMemoryHead *>(target)->rect;
    const Rect D = intoStage ? Rect{t.y0, t.x0, t.y1, t.x1} : t;
    const std::int32_t W = std::int32_t(D.width()), H = std::int32_t(D.height());
    if (W <= 0 || H <= 0)
        return;
    const std::int32_t layout = passMode == PassMode::Both ? 0 : pass == 1 ? 1 : 2;
    const std::int32_t lines = layout == 1 ? H : W, length = layout == 1 ? W : H;

    GaussianCoefficients c;
    const float sigma = pass == 1 ? params.sigmaX : params.sigmaY;
    c.compute(pass == 1 ? orderX : orderY, sigma);
    const std::int32_t K = c.K;
    // Below two taps the CPU copies the line; the kernels do so for r = 0.
    const std::int32_t r = K >= 2 ? K : 0;
    const std::int32_t nbx = (lines + kWS - 1) / kWS, nby = (length + kWS - 1) / kWS, nsum = (K + kWS) / kWS;

    PixelFormat f = output.format;
    f.channels = 4;
    f.type = SampleType::Float;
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
    // The source in the block kernels' layout: along rows (layouts 0 and 1) transposed, so
    // that a buffer row holds one position of every line. A source without pixels is staged
    // as one pixel outside it, which reads as zero. Where images are pitched buffers (as a
    // processor device keeps them), the kernels read a four-channel source's own rows
    // instead ("stage_lines"): there a load per line costs less than staging, which copies
    // the source in a run of its own.
    const DriverMemoryHead *in = static_cast<const DriverMemoryHead *>(inputs[0]);
    const Rect b = in->rect;
    const bool direct = !fromStage && b.hasPixels() && in->format.channels == 4 &&
                        PixelFormat::sampleBytes(in->format.type) != 0 &&
                        ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::BuffersOnly, nullptr) > 0;
    Rect stageRect = layout == 2 ? b : Rect{b.y0, b.x0, b.y1, b.x1};
    if (!stageRect.hasPixels())
        stageRect = Rect{0, 0, 1, 1};
    GpuMemoryGuard staged{ctx->driver, ctx->host, ctx->driverContext};
    if (!fromStage && !direct)
        staged.memory =
            ctx->driver->createSharedMemory(ctx->host, ctx->driverContext, stageRect, stageFormat(in->format), nullptr,
                                            SourceKind::ClBuffer, AccessMode::ReadWrite);

    const float omega = float(2.0 * M_PI / double(2 * K + 1));
    const float s = sigma * omega;
    const float ak[2] = {2.0f * std::exp(-0.5f * s * s), 2.0f * std::exp(-0.5f * (2.0f * s) * (2.0f * s))};
    const float scale = 1.0f / float(2 * K + 1);
    const float r0 = c.recurrence.at(0), r1 = c.recurrence.at(1);
    float cfA0[2], cfB0[2], cfA1[2], cfB1[2];
    jump(r0, cfA0, cfB0);
    jump(r1, cfA1, cfB1);

    const KernelArgument local = intArgument("local", {kItems, 1});
    const KernelArgument carryBounds = intArgument("carry_bounds", {4 * kWS * nbx, kWS * (nby + 1)});
    const KernelArgument rArg = intArgument("r", {r});
    const KernelArgument cf = floatArgument("cf", {r0, c.edge.at(0), r1, c.edge.at(1)});
    const KernelArgument layoutArg = intArgument("layout", {layout});
    const KernelArgument end{};
    void *source = fromStage || direct ? inputs[0] : staged.memory;
    const KernelArgument stageType =
        intArgument("stage_type", {static_cast<const DriverMemoryHead *>(source)->format.type});
    const KernelArgument stageLines = intArgument("stage_lines", {direct && layout != 2 ? 1 : 0});
    // The carries and sums are scratch buffers read as raw float4 rows: the driver must bind
    // them as they are, not turn them into images. Only the source (and the high-pass
    // original), past the scratch inputs, is read as an image.
    const auto run = [&](const std::shared_ptr<GPGPUProgram> &p, void *destination, std::vector<void *> memories,
                         std::vector<KernelArgument> arguments, std::int32_t scratchInputs, bool readsStage = true) {
        if (readsStage) {
            arguments.push_back(stageType);
            // GaussStage makes the stage; the block kernels read it.
            if (p != stage)
                arguments.push_back(stageLines);
        }
        arguments.push_back(layoutArg);
        arguments.push_back(end);
        if (ctx->driver->programParameter)
            ctx->driver->programParameter(ctx->host, ctx->driverContext, p->driverProgram, 1,
                                          std::int32_t((1u << scratchInputs) - 1u));
        const Rect rect = static_cast<const DriverMemoryHead *>(destination)->rect;
        runDriverProgram(ctx->driver, ctx->host, ctx->driverContext, p->driverProgram, rect, destination,
                         memories.data(), int(memories.size()), arguments.data(), nullptr);
    };
    // GaussStage copies a tile of 4 by 4 stage pixels per work item.
    const std::int32_t tilesX = (std::int32_t(stageRect.width()) + 3) / 4;
    const std::int32_t tilesY = (std::int32_t(stageRect.height()) + 3) / 4;
    if (!fromStage && !direct)
        run(stage, staged.memory, {inputs[0]}, {intArgument("global", {tilesX, tilesY})}, 0);
    run(block0, S[0].memory, {S[1].memory, S[2].memory, S[3].memory, S[4].memory, source},
        {intArgument("global", {nbx * kItems, nsum}), local, intArgument("dst_bounds", {D.x0, D.y0, D.x1, D.y1}),
         carryBounds, rArg, floatArgument("omega", {omega}), floatArgument("ak", {ak[0], ak[1]})},
        5);
    run(block1, C[0].memory, {C[1].memory, C[2].memory, C[3].memory, C[4].memory, source},
        {intArgument("global", {nbx * kItems, nby}), local, intArgument("dst_bounds", {D.x0, D.y0, D.x1, D.y1}),
         carryBounds, rArg, cf},
        5);
    run(block2, C[0].memory,
        {C[1].memory, C[2].memory, C[3].memory, C[4].memory, S[0].memory, S[1].memory, S[2].memory, S[3].memory,
         S[4].memory},
        {intArgument("global", {nbx * kItems, 1}), local, intArgument("size", {nbx, nby}), carryBounds,
         intArgument("sum_size", {nbx, nsum}), intArgument("sum_bounds", {4 * kWS * nbx, kWS * nsum}),
         floatArgument("cfA0", {cfA0[0], cfA0[1]}), floatArgument("cfA1", {cfA1[0], cfA1[1]}),
         floatArgument("cfB0", {cfB0[0], cfB0[1]}), floatArgument("cfB1", {cfB1[0], cfB1[1]})},
        9, false);
    std::vector<void *> last = {C[0].memory, C[1].memory, C[2].memory, C[3].memory, C[4].memory, source};
    std::vector<KernelArgument> lastArguments = {
        intArgument("global", {nbx * kItems, nby}), local, carryBounds, rArg, cf, floatArgument("scale", {scale})};
    if (hi) {
        last.push_back(inputs[1]);
        lastArguments.push_back(floatArgument("amount", {1.0f / ctx->pixelScale()}));
    }
    if (intoStage)
        lastArguments.push_back(intArgument("quantize", {in->format.type}));
    run(intoStage ? block3Mid : hi ? block3Hi : program, target, last, lastArguments, 6);
}

void GaussianBlurFilter::dispatchFirstPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runGpuPass(1, output, target, inputs);
}

void GaussianBlurFilter::dispatchSecondPass(Host &, GPGPULayer &output, void *target, void *const *inputs) {
    runGpuPass(2, output, target, inputs);
}

} // namespace Vek::IP
