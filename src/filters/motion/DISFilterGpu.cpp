// The GPU half of the optical flow: building its twelve kernels and running them.

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/DISGpu.h"
#include "filters/spatial/ResizeFilter.h"
#include "gpu/Driver.h"
#include "gpu/DriverGuards.h"
#include "gpu/ProgramTables.h"
#include "graph/FilterLayer.h"
#include "graph/HostInterfaces.h"

namespace Vek::IP {

namespace {

using Vek::GPGPU::ProgramParameter::RawBufferInputs;
using Vek::GPGPU::ProgramParameter::VariantFormatSource;
using Handle = std::shared_ptr<GPGPUProgram> DISFilter::*;

// One row per kernel. The handle is a pointer to member, so a single table serves every node:
// buildKernels fills the holder it names, and dispatchGpu checks that same holder before anything
// runs.
struct KernelEntry {
    Handle handle;
    const char *program;
    const char *kernel;
    bool searchOptions; // built with the patch-row stages' option string
    bool convert;       // reads a level image through the context's pixel conversion
    int which, value;   // the program parameter set on the built program
};

// In the order they are built; the densification is last, so a node whose own program
// holds a driver program has all of them.
const KernelEntry kKernels[] = {
    {&DISFilter::searchFwd1Program, "DISFlow", "dis_patch_inverse_search_fwd_1", true, false, RawBufferInputs, 63},
    {&DISFilter::searchFwd2Program, "DISFlow", "dis_patch_inverse_search_fwd_2", false, false, RawBufferInputs, 8191},
    {&DISFilter::searchBwd1Program, "DISFlow", "dis_patch_inverse_search_bwd_1", true, false, RawBufferInputs, 15},
    {&DISFilter::searchBwd2Program, "DISFlow", "dis_patch_inverse_search_bwd_2", false, false, RawBufferInputs, 2047},
    {&DISFilter::sobelXProgram, "DISFlow", "dis_sobel_x", false, false, RawBufferInputs, 1},
    {&DISFilter::sobelYProgram, "DISFlow", "dis_sobel_y", false, false, RawBufferInputs, 1},
    {&DISFilter::upscale1Program, "DISFlow", "dis_upscale1", false, false, RawBufferInputs, 1},
    {&DISFilter::upscale2Program, "DISFlow", "dis_upscale2", false, false, RawBufferInputs, 3},
    {&DISFilter::greyProgram, "DISFlowColor", "dis_grey", false, true, VariantFormatSource, 1},
    {&DISFilter::tensorXProgram, "DISFlow", "dis_precomputeStructureTensorX", false, false, RawBufferInputs, 63},
    {&DISFilter::tensorYProgram, "DISFlow", "dis_precomputeStructureTensorY", false, false, RawBufferInputs, 511},
    {&DISFilter::program, "DISFlow", "dis_densification", false, false, RawBufferInputs, 31},
};

KernelArgument intArgument(const char *name, std::int32_t value) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Int1;
    a.values[0].i = value;
    return a;
}

// a0 is the first dimension and a1 the second. The global and local run sizes are passed this way,
// and the one-dimensional stages give 1 for a1.
KernelArgument pairArgument(const char *name, std::int32_t a0, std::int32_t a1) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Int2;
    a.values[0].i = a0;
    a.values[1].i = a1;
    return a;
}

// The type tag and the member written must agree: Float1 goes with f, as Int1 and Int2 go with i
// in the helpers above.
KernelArgument floatArgument(const char *name, float value) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Float1;
    a.values[0].f = value;
    return a;
}

// Rounds up to a multiple of 16, the local size used wherever this is called, so the global size
// divides into whole groups: 540 becomes 544, and 544 stays 544.
std::int32_t ceil16(std::int32_t v) {
    return (v + 15) & ~15;
}

// The holder alone proves nothing: buildKernels creates it before the build, so after a failure it
// can exist without a driver program.
bool built(const std::shared_ptr<GPGPUProgram> &p) {
    return p && p->driverProgram;
}

} // namespace

// Reads members that buildKernels sets, so it has to be called after the device queries and again
// once haveAsmPtx changes. A group size of 32 with lock step and subgroups but no assembly gives
// "-D WS=32 -D LOCK_STEP=1 -D HAVE_SUBGROUPS=1 -D HAVE_ASM_PTX=0".
std::string DISFilter::searchOptions() const {
    return formatToString("-D WS=%d -D LOCK_STEP=%d -D HAVE_SUBGROUPS=%d -D HAVE_ASM_PTX=%d", int(workGroupSize),
                          lockStep ? 1 : 0, haveSubgroups ? 1 : 0, haveAsmPtx ? 1 : 0);
}

// The resize filter is prepared in every case, since dispatchGpu makes the pyramid with it. If the
// driver does not build OpenCL programs, no flow kernel is built here, and dispatchGpu throws when
// one is missing.
void DISFilter::buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) {
    resize->buildGpuProgram(host, ctx, format);
    if (!ctx || !Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return;
    buildKernels(ctx);
}

// A build that finally fails is not reported from here: the method returns normally with at least
// one kernel lacking its driver program, and the check at the start of dispatchGpu turns that into
// an exception.
void DISFilter::buildKernels(const ContextPtr &ctx) {
    const Driver &d = *ctx->driver;
    using namespace Vek::GPGPU::DriverQuery;
    const char *vendor = nullptr;
    if (d.query(ctx->host, ctx->driverContext, VendorName, &vendor) > 0 && vendor &&
        std::strncmp(vendor, "NVIDIA", 5) == 0) {
        std::int32_t version = 0;
        const int answer = d.query(ctx->host, ctx->driverContext, AsmPtxLevel, &version);
        // A query without an answer counts as support. If that proves wrong, it costs one failed
        // pass, and the loop below then builds without the assembly.
        if (answer <= 0 || version >= 3)
            haveAsmPtx = true;
    }
    if (d.query(ctx->host, ctx->driverContext, HasExtension, const_cast<char *>("cl_khr_subgroups")) != 0)
        haveSubgroups = true;
    const int width = d.query(ctx->host, ctx->driverContext, ThreadGroupWidth, nullptr);
    // WS is 8, 32 or 64, with 32 standing in for every other width. Lock step goes by the raw
    // width instead, so 16 gives WS=32 with lock step and 4 gives WS=32 without it.
    workGroupSize = width == 8 || width == 64 ? width : 32;
    lockStep = width > 7;

    for (;;) {
        try {
            // Formed anew on each pass because the second one runs with haveAsmPtx cleared. The
            // string has to outlive the loop over the kernels, which passes on its c_str().
            const std::string options = searchOptions();
            for (const KernelEntry &k : kKernels) {
                std::shared_ptr<GPGPUProgram> &holder = this->*k.handle;
                if (!holder)
                    holder = std::make_shared<GPGPUProgram>();
                holder->context = ctx.get();
                ProgramSource source;
                source.table = Vek::GPGPU::packedProgram(k.program);
                source.name = k.program;
                source.kernel = k.kernel;
                ctx->obtainProgram(holder, source, k.searchOptions ? options.c_str() : nullptr, k.convert, true, true);
                // The parameter below is set on the driver program, so a missing one must stop the
                // pass here. The throw lands in the catch below and so gets the same retry as a
                // build error.
                if (!holder || !holder->driverProgram)
                    throw Vek::Exception("DISFilter", formatToString("no program for %s", k.kernel));
                d.programParameter(ctx->host, ctx->driverContext, holder->driverProgram, k.which, k.value);
            }
            return;
        } catch (const Vek::Exception &) {
            // Only a build failure is retried, once without the inline assembly; anything
            // else (memory, a broken driver) is the caller's to see.
            if (!haveAsmPtx)
                return;
            // Clearing the flag changes the options and also bounds the loop: a second failure
            // finds it false and returns, so there are at most two passes over the table.
            haveAsmPtx = false;
        }
    }
}

// Scales both frames down level by level with the resize filter, hands each pair of images to the
// pipeline, and lets it solve into target.memory. inputMemory must hold the device images of the
// two frames, in order.
void DISFilter::dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) {
    // No kernel runs without its program: a node whose build failed gives up before the first
    // run, so the render can go on elsewhere.
    for (const KernelEntry &k : kKernels)
        if (!built(this->*k.handle))
            throw Vek::Exception("DISFilter", formatToString("the program for %s is not built", k.kernel));
    GPGPUContext &ctx = *target.context;
    const Driver &d = *ctx.driver;

    RenderStats *stats = host.renderStats();
    // A held level keeps its counters, though advance still adds to done. The steps come to five a
    // level, one in the loop below and four in solve, so levels 1 to 6 report 30.
    if (stats && !stats->level[0].held) {
        stats->level[0].done = 0;
        stats->level[0].total = passCount();
        stats->level[0].weight = 1;
    }
    auto advance = [stats] {
        if (stats)
            stats->level[0].done += 1;
    };

    // Throws for infinite bounds, before any device memory is created here. A 1920 x 1080 frame
    // with finestScale 1 gives levels 1 to 6, from 960 x 540 down to 30 x 16.
    const DISLevels lv = disLevels(bounds(), params.finestScale);
    if (!lv.any || lv.tooSmall) {
        // No patch fits the frame: no measurable motion, and no kernel runs on a level
        // smaller than a patch.
        d.clear(ctx.host, ctx.driverContext, target.dataRect, target.memory);
        return;
    }

    const auto *head0 = static_cast<const Vek::GPGPU::DriverMemoryHead *>(inputMemory[0]);
    const auto *head1 = static_cast<const Vek::GPGPU::DriverMemoryHead *>(inputMemory[1]);
    const auto *out = static_cast<const Vek::GPGPU::DriverMemoryHead *>(target.memory);
    DisGpuPipeline pipeline(*this, ctx, lv, out ? out->format : PixelFormat(), advance);

    std::shared_ptr<GPGPULayer> level0, level1;
    // Runs from fine to coarse because each level is scaled down from the one before it; solve
    // later walks the other way.
    for (std::int32_t L = lv.finest; L <= lv.coarsest; ++L) {
        const Rect R{0, 0, std::int32_t(lv.levelWidth(L)), std::int32_t(lv.levelHeight(L))};
        auto makeLevel = [&](const PixelFormat &format) {
            auto layer = std::make_shared<GPGPULayer>(&ctx);
            layer->memory = d.createImage(ctx.host, ctx.driverContext, R, format, 2);
            layer->dataRect = R;
            layer->bounds = R;
            return layer;
        };
        const bool first = L == lv.finest;
        auto next0 = makeLevel(head0->format);
        // The finest level is scaled from the node's own input, each later one from the level just
        // made. The input attached here describes the source for both frames; the two runs differ
        // in the memory they are given.
        if (first)
            resize->addInput(inputs[0]);
        else {
            LayerPair previous;
            previous.gpu = level0;
            resize->addInput(std::make_shared<FilterCompLayer>(previous, R));
        }
        resize->target = ResizeTarget(R, false);
        try {
            void *source0[] = {first ? inputMemory[0] : level0->memory};
            resize->dispatchGpu(host, *next0, source0);
            auto next1 = makeLevel(head1->format);
            void *source1[] = {first ? inputMemory[1] : level1->memory};
            resize->dispatchGpu(host, *next1, source1);
            // The old level1 is the source of the run above, so it can be replaced only after that
            // run. level0 follows once the inputs are detached.
            level1 = std::move(next1);
        } catch (...) {
            // Detaching on failure too keeps the resize filter from carrying this level's input
            // into its next use.
            resize->detachInputs();
            throw;
        }
        resize->detachInputs();
        level0 = std::move(next0);
        // The pipeline derives its own planes from the two images, so only the latest pair has to
        // be kept, as the source of the next level.
        pipeline.addLevel(L, level0->memory, level1->memory);
        advance();
    }
    level0.reset();
    level1.reset();
    pipeline.solve(target.memory, target.dataRect);
}

// ---- The pipeline.

struct DisGpuPipeline::Plane {
    // Held by reference, so the context must outlive the plane: the destructor frees the buffer
    // through its driver.
    GPGPUContext &context;
    void *memory = nullptr;
    Rect rect;

    Plane(GPGPUContext &c, void *m, const Rect &r) : context(c), memory(m), rect(r) {}
    // A copy would free the same buffer a second time; ownership moves through PlanePtr instead.
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;
    // Exceptions from the driver are swallowed because one leaving a destructor would terminate
    // the program.
    ~Plane() {
        if (memory && context.driver && context.driver->freeMemory) {
            try {
                context.driver->freeMemory(context.host, context.driverContext, memory);
            } catch (...) {
            }
        }
    }
    std::int32_t width() const { return rect.x1 - rect.x0; }
    std::int32_t height() const { return rect.y1 - rect.y0; }
};

// Allocates the planes that all levels share; addLevel makes the rest. Half the iteration count,
// cut to an integer, goes to each of the two iterating search stages, so 25 gives 12 forward and
// 12 backward. The stride is kept at 1 or more because disPatchCount finds no patches for less.
DisGpuPipeline::DisGpuPipeline(DISFilter &node, GPGPUContext &context, const DISLevels &levels,
                               const PixelFormat &outputFormat, std::function<void()> advance)
    : node_(node), context_(context), levels_(levels), advance_(std::move(advance)),
      stride_(std::max(node.parameters().patchStride, 1)),
      iterations_(static_cast<std::int32_t>(float(node.parameters().gradientDescentIterations) * 0.5f)) {
    floatFormat_ = outputFormat;
    floatFormat_.channels = 1;
    floatFormat_.type = SampleType::Float;
    // Copied from the float format rather than from outputFormat, so it has one channel as well.
    shortFormat_ = floatFormat_;
    shortFormat_.type = SampleType::S16;
    byteFormat_ = floatFormat_;
    byteFormat_.type = SampleType::U8;
    // The finest level is the largest, so planes sized for it also hold the patches of each
    // coarser level. For 960 x 540 and stride 3 that is (960 - 8) / 3 + 1 = 318 by (540 - 8) / 3 +
    // 1 = 178 patches.
    const std::int32_t wf = std::int32_t(levels.levelWidth(levels.finest));
    const std::int32_t hf = std::int32_t(levels.levelHeight(levels.finest));
    const std::int32_t nX = std::int32_t(disPatchCount(wf, stride_)), nY = std::int32_t(disPatchCount(hf, stride_));
    for (PlanePtr *p : {&patchFlowX_, &patchFlowY_, &patchXX_, &patchYY_, &patchXY_, &patchX_, &patchY_})
        *p = makePlane(Rect{0, 0, nX, nY}, 5);
    // The horizontal pass reduces a row to one value per patch but keeps all pixel rows, hence nX
    // by hf.
    for (PlanePtr *p : {&rowXX_, &rowYY_, &rowXY_, &rowX_, &rowY_})
        *p = makePlane(Rect{0, 0, nX, hf}, 5);
    // Indexed by the level number itself; entries below the finest level exist but stay empty.
    level_.resize(std::size_t(std::max(levels.coarsest, 0)) + 1);
}

DisGpuPipeline::~DisGpuPipeline() = default;

// The shared planes are matched first and ignore the level. Null stands for an unknown name, a
// level outside the table or a plane not made yet.
void *DisGpuPipeline::planeMemory(const std::string &name, std::int32_t level) const {
    const std::pair<const char *, const PlanePtr *> call[] = {
        {"patchFlowX", &patchFlowX_}, {"patchFlowY", &patchFlowY_}, {"patchXX", &patchXX_}, {"patchYY", &patchYY_},
        {"patchXY", &patchXY_},       {"patchX", &patchX_},         {"patchY", &patchY_},   {"rowXX", &rowXX_},
        {"rowYY", &rowYY_},           {"rowXY", &rowXY_},           {"rowX", &rowX_},       {"rowY", &rowY_}};
    for (const auto &[n, p] : call)
        if (name == n)
            return *p ? (*p)->memory : nullptr;
    if (level < 0 || std::size_t(level) >= level_.size())
        return nullptr;
    const Level &l = level_[std::size_t(level)];
    const std::pair<const char *, const PlanePtr *> perLevel[] = {
        {"grey0", &l.grey0}, {"grey1", &l.grey1}, {"grey1Ext", &l.grey1Ext}, {"gradX", &l.gradX},
        {"gradY", &l.gradY}, {"flowX", &l.flowX}, {"flowY", &l.flowY}};
    for (const auto &[n, p] : perLevel)
        if (name == n)
            return *p ? (*p)->memory : nullptr;
    return nullptr;
}

// A type that is neither Float nor S16 falls through to the byte format.
DisGpuPipeline::PlanePtr DisGpuPipeline::makePlane(const Rect &rect, int type) {
    const PixelFormat &f = type == SampleType::Float ? floatFormat_
                           : type == SampleType::S16 ? shortFormat_
                                                     : byteFormat_;
    void *m = context_.driver->createSharedMemory(context_.host, context_.driverContext, rect, f, nullptr,
                                                  Vek::GPGPU::SourceKind::ClBuffer, Vek::GPGPU::AccessMode::ReadWrite);
    return std::make_unique<Plane>(context_, m, rect);
}

// The program must have its driver program, which dispatchGpu has checked. The kernel's name is
// recorded before the run, so one that throws is still listed in runs().
void DisGpuPipeline::run(const std::shared_ptr<GPGPUProgram> &program, const char *kernel, void *output,
                         const Rect &rect, std::vector<void *> inputs, std::vector<KernelArgument> arguments) {
    // The arguments are handed over without a count, unlike the inputs, so an empty one marks
    // their end.
    arguments.push_back(KernelArgument());
    runs_.push_back(kernel);
    Vek::GPGPU::runDriverProgram(context_.driver, context_.host, context_.driverContext, program->driverProgram, rect,
                                 output, inputs.data(), int(inputs.size()), arguments.data(), nullptr);
}

// Has to be called for each level from finest to coarsest before solve, which uses the planes
// without checking them.
void DisGpuPipeline::addLevel(std::int32_t L, void *levelImage0, void *levelImage1) {
    const std::int32_t w = std::int32_t(levels_.levelWidth(L)), h = std::int32_t(levels_.levelHeight(L));
    const Rect R{0, 0, w, h};
    Level &P = level_[std::size_t(L)];
    P.grey0 = makePlane(R, 0);
    P.grey1 = makePlane(R, 0);
    // Holds the second frame with 16 extra pixels on each side, so a patch displaced past the
    // frame's edge still has pixels to read: 960 x 540 becomes 992 x 572.
    P.grey1Ext = makePlane(Rect{0, 0, w + 32, h + 32}, 0);
    run(node_.greyProgram, "dis_grey", P.grey0->memory, P.grey0->rect, {levelImage0}, {intArgument("border_size", 0)});
    run(node_.greyProgram, "dis_grey", P.grey1->memory, P.grey1->rect, {levelImage1}, {intArgument("border_size", 0)});
    run(node_.greyProgram, "dis_grey", P.grey1Ext->memory, P.grey1Ext->rect, {levelImage1},
        {intArgument("border_size", 16)});
    // The Sobel runs read grey0, so they follow the grey runs; only the first frame gets
    // gradients. The flow planes are merely allocated here, and solve fills them.
    P.gradX = makePlane(R, 3);
    P.gradY = makePlane(R, 3);
    P.flowX = makePlane(R, 5);
    P.flowY = makePlane(R, 5);
    run(node_.sobelXProgram, "dis_sobel_x", P.gradX->memory, R, {P.grey0->memory}, {});
    run(node_.sobelYProgram, "dis_sobel_y", P.gradY->memory, R, {P.grey0->memory}, {});
}

void DisGpuPipeline::solve(void *outputMemory, const Rect &outputRect) {
    const Driver &d = *context_.driver;
    const std::int32_t s = stride_;
    {
        // No coarser level feeds this one, so its search starts from zero flow. The finer levels
        // receive their start from the upscaling at the end of the loop.
        Level &C = level_[std::size_t(levels_.coarsest)];
        d.clear(context_.host, context_.driverContext, C.flowX->rect, C.flowX->memory);
        d.clear(context_.host, context_.driverContext, C.flowY->rect, C.flowY->memory);
    }
    const std::int32_t ws = node_.workGroupSize;
    for (std::int32_t L = levels_.coarsest; L >= levels_.finest; --L) {
        Level &P = level_[std::size_t(L)];
        const std::int32_t w = P.grey0->width(), h = P.grey0->height();
        const std::int32_t nX = std::int32_t(disPatchCount(w, s)), nY = std::int32_t(disPatchCount(h, s));
        // The argument named "ws" carries nX, the patches in a row, and not the local variable ws,
        // which is the work group size.
        const KernelArgument geometry[] = {intArgument("patch_stride", s), intArgument("w", w), intArgument("h", h),
                                           intArgument("ws", nX)};
        auto with = [&](std::initializer_list<KernelArgument> more) {
            std::vector<KernelArgument> a(std::begin(geometry), std::end(geometry));
            a.insert(a.end(), more);
            return a;
        };

        // "outputs" counts the output buffer plus the buffers that lead the input list: rowXX and
        // the four row planes after it make 5. The order of the buffers is therefore part of the
        // call and cannot be changed freely.
        run(node_.tensorXProgram, "dis_precomputeStructureTensorX", rowXX_->memory, rowXX_->rect,
            {rowYY_->memory, rowXY_->memory, rowX_->memory, rowY_->memory, P.gradX->memory, P.gradY->memory},
            with({intArgument("outputs", 5), pairArgument("global", ceil16(h), 1), pairArgument("local", 16, 1)}));
        // Sums the row planes vertically into one value per patch, so it must follow the
        // horizontal pass. The shared planes are overwritten at every level.
        run(node_.tensorYProgram, "dis_precomputeStructureTensorY", patchXX_->memory, patchXX_->rect,
            {patchYY_->memory, patchXY_->memory, patchX_->memory, patchY_->memory, rowXX_->memory, rowYY_->memory,
             rowXY_->memory, rowX_->memory, rowY_->memory},
            with({intArgument("outputs", 5), pairArgument("global", ceil16(nX), 1), pairArgument("local", 16, 1)}));
        advance_();

        void *const tensor[] = {patchXX_->memory, patchYY_->memory, patchXY_->memory, patchX_->memory, patchY_->memory};
        // One work group per patch row: 178 rows with groups of 32 make 5696 work items.
        const std::int32_t rowGroups = nY * ws;
        // Brings the level's starting flow into the patch planes, so it has to run before the
        // densification replaces that flow.
        run(node_.searchFwd1Program, "dis_patch_inverse_search_fwd_1", patchFlowX_->memory, patchFlowX_->rect,
            {patchFlowY_->memory, P.flowX->memory, P.flowY->memory, P.grey0->memory, P.grey1Ext->memory},
            with({intArgument("hs", nY), intArgument("outputs", 2), pairArgument("global", rowGroups, 1),
                  pairArgument("local", ws, 1)}));
        // Runs over the patches in two dimensions. Rounding turns 318 x 178 patches into 320 x 192
        // items, so the true counts go along as "ws" and "hs".
        run(node_.searchFwd2Program, "dis_patch_inverse_search_fwd_2", patchFlowX_->memory, patchFlowX_->rect,
            {patchFlowY_->memory, P.flowX->memory, P.flowY->memory, P.grey0->memory, P.grey1Ext->memory,
             P.gradX->memory, P.gradY->memory, tensor[0], tensor[1], tensor[2], tensor[3], tensor[4]},
            with({intArgument("hs", nY), intArgument("iters", iterations_), intArgument("outputs", 2),
                  pairArgument("global", ceil16(nX), ceil16(nY)), pairArgument("local", 16, 16)}));
        // The backward stages are not given the level's flow planes; the flow they work on is what
        // the forward stages left in patchFlowX and patchFlowY, so the sweeps cannot be swapped.
        run(node_.searchBwd1Program, "dis_patch_inverse_search_bwd_1", patchFlowX_->memory, patchFlowX_->rect,
            {patchFlowY_->memory, P.grey0->memory, P.grey1Ext->memory},
            with({intArgument("hs", nY), intArgument("outputs", 2), pairArgument("global", rowGroups, 1),
                  pairArgument("local", ws, 1)}));
        run(node_.searchBwd2Program, "dis_patch_inverse_search_bwd_2", patchFlowX_->memory, patchFlowX_->rect,
            {patchFlowY_->memory, P.grey0->memory, P.grey1Ext->memory, P.gradX->memory, P.gradY->memory, tensor[0],
             tensor[1], tensor[2], tensor[3], tensor[4]},
            with({intArgument("hs", nY), intArgument("iters", iterations_), intArgument("outputs", 2),
                  pairArgument("global", ceil16(nX), ceil16(nY)), pairArgument("local", 16, 16)}));
        advance_();

        // Turns the patch flows into a flow per pixel and overwrites the level's starting flow,
        // which the forward stages no longer need. It reads grey1 without the border.
        run(node_.program, "dis_densification", P.flowX->memory, P.flowX->rect,
            {P.flowY->memory, patchFlowX_->memory, patchFlowY_->memory, P.grey0->memory, P.grey1->memory},
            with({intArgument("outputs", 2), pairArgument("global", ceil16(w), ceil16(h)),
                  pairArgument("local", 16, 16)}));
        advance_();

        if (L == levels_.finest)
            break;
        // The next finer level has sides twice as long, hence the scale of 2. The run covers that
        // level's own rectangle, so odd sides are filled too: a width of 135 is fed from one of
        // 67.
        Level &F = level_[std::size_t(L) - 1];
        run(node_.upscale1Program, "dis_upscale1", F.flowX->memory, F.flowX->rect, {P.flowX->memory},
            {floatArgument("scale", 2.0f)});
        run(node_.upscale1Program, "dis_upscale1", F.flowY->memory, F.flowY->rect, {P.flowY->memory},
            {floatArgument("scale", 2.0f)});
        advance_();
    }
    // Needed even when the finest level is 0 and the scale is 1, because it joins the two flow
    // planes in the single output. A finest level of 2 gives a scale of 4.
    Level &P = level_[std::size_t(levels_.finest)];
    run(node_.upscale2Program, "dis_upscale2", outputMemory, outputRect, {P.flowX->memory, P.flowY->memory},
        {floatArgument("scale", float(std::int64_t(1) << levels_.finest))});
    advance_();
}

} // namespace Vek::IP
