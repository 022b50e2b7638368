// The graph's GPU render: the entries that prepare a graph for one context, the recursive
// node render that moves pixels between CPU and GPU only where a neighbour needs them, the
// default GPU operations of a node and the transfer helpers.

#include "graph/RenderGpu.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverGuards.h"
#include "graph/FilterCodes.h"
#include "graph/GraphWalk.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpuTexture.h"

namespace Vek::IP {

namespace {

using Vek::GPGPU::DriverMemoryHead;
namespace Access = Vek::GPGPU::AccessMode;
namespace Flag = Vek::GPGPU::MemoryFlag;
namespace Info = Vek::GPGPU::MemoryInfo;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace Use = Vek::GPGPU::UseCode;

std::shared_ptr<Layer> borrowed(Layer *layer) {
    return std::shared_ptr<Layer>(layer, [](Layer *) {});
}

int query(const GPGPUContext &c, int number, void *arg = nullptr) {
    if (!c.driver || !c.driver->query)
        return -1;
    return c.driver->query(c.host, c.driverContext, number, arg);
}

bool hasCpuData(const LayerPair &p) {
    return p.cpu && p.cpu->data() != nullptr;
}

bool isGpuLeafImage(const Layer &layer) {
    return layer.isTexture() || layer.isDeviceBuffer();
}

int memoryKind(const GPGPUContext &c, void *memory) {
    return memory ? c.driver->memoryInfo(c.host, c.driverContext, memory, Info::ObjectKind, nullptr) : -1;
}

// The device object behind a memory object (MemoryInfo::DeviceObject: buffer or image,
// DeviceBuffer: buffer only), or null when it has none of that kind.
void *deviceObject(const GPGPUContext &c, void *memory, int selector) {
    void *object = nullptr;
    if (memory && c.driver->memoryInfo(c.host, c.driverContext, memory, selector, &object) >= 1)
        return object;
    return nullptr;
}

// Rectangles that may be infinite, intersected; an infinite side takes the other.
Rect overlapOf(const Rect &a, const Rect &b) {
    if (a.isInfinite())
        return b;
    if (b.isInfinite())
        return a;
    return Rect::intersect(a, b);
}

// A GPU step failed while the context allows the CPU to take over; carries the failure
// so that it can be rethrown when there is no CPU way either.
struct GpuStepFailed {
    std::exception_ptr failure;
};

// Runs one GPU step whose failure the render absorbs by computing on the CPU.
template <class F> void gpuStep(const GPGPUContext &c, F &&step) {
    try {
        step();
    } catch (const std::exception &) {
        if (!c.fallBack)
            throw;
        throw GpuStepFailed{std::current_exception()};
    }
}

// A host-memory object over a CPU layer's pixels, freed when the scope ends.
struct HostImage {
    HostImage(GPGPUContext &c, const Layer &layer, const PixelFormat &format)
        : guard(c.driver, c.host, c.driverContext) {
        guard.memory = c.driver->createHostMemory(c.host, c.driverContext, layer.dataRect(), format, layer.data(),
                                                  layer.rowBytes());
    }
    Vek::GPGPU::GpuMemoryGuard guard;
};

// Pixels of a leaf layer that does not cover what it is asked for: the rest must read as
// transparent black, as on the CPU, never as what the allocation held.
void clearUncovered(const Layer *source, Layer &output) {
    if (source && source->data() != output.data() && !source->dataRect().isInfinite() &&
        !source->dataRect().contains(output.dataRect()))
        output.clear();
}

// The names the driver reads itself (work sizes, scratch memory, written inputs): a fused
// member's copy of them must reach the driver as it is, or the driver binds it as a kernel
// parameter that the generated kernel does not have.
bool isDriverArgumentName(const char *name) {
    auto begins = [name](const char *word) { return std::strncmp(name, word, std::strlen(word)) == 0; };
    return std::strcmp(name, "global") == 0 || std::strcmp(name, "local") == 0 || std::strcmp(name, "localmem") == 0 ||
           begins("globalmem") || begins("outputs") || begins("writemask");
}

void runProgram(FilterBase &node, GPGPULayer &target, void *const *inputMemory,
                std::vector<KernelArgument> &arguments) {
    if (!node.program || !node.program->driverProgram)
        throw Vek::Exception(node.nameString(), "no GPU program to run");
    arguments.push_back(KernelArgument{});
    GPGPUContext &c = *target.context;
    Vek::GPGPU::runDriverProgram(c.driver, c.host, c.driverContext, node.program->driverProgram, target.dataRect,
                                 target.memory, inputMemory, static_cast<int>(node.inputs.size()), arguments.data(),
                                 nullptr);
}

} // namespace

// ---- Entries -------------------------------------------------------------------------------

void renderToLayerGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, Layer *destination) {
    if (!ctx || !ctx->usable())
        throw Vek::Exception("renderToLayerGpu", "no usable GPU context");
    GPGPUContext &c = *ctx;
    Vek::GPGPU::DriverWorkScope scope(c.driver, c.host, c.driverContext, false, false);
    LayerPair out;
    std::unique_ptr<GpuDestination> onDevice;
    std::shared_ptr<GPGPULayer> onGpu;
    if (destination) {
        c.setLayerFormat(pixelFormatOf(*destination));
        if (destination->isTexture() || destination->isDeviceBuffer()) {
            onDevice = std::make_unique<GpuDestination>(ctx, *destination);
            onGpu = onDevice->target();
            out.gpu = onGpu;
        } else {
            if (query(c, DriverQuery::IOSurfaceSharing) < 1)
                destination->beginAccess();
            out.cpu = borrowed(destination);
        }
    }
    try {
        renderToLayerPairGpu(node, host, ctx, out);
        if (onGpu) {
            // A top node that hands over an image of its own leaves the destination
            // unwritten: its pixels are copied in.
            if (out.gpu && out.gpu != onGpu && out.gpu->hasMemory()) {
                const Rect r = overlapOf(out.gpu->dataRect, onGpu->dataRect);
                if (r.hasPixels())
                    c.driver->copy(c.host, c.driverContext, r, r, out.gpu->memory, onGpu->memory);
            } else if (out.gpu != onGpu && hasCpuData(out)) {
                const Rect r = overlapOf(out.cpu->dataRect(), onGpu->dataRect);
                if (r.hasPixels()) {
                    HostImage image(c, *out.cpu, c.layerFormat(pixelFormatOf(*out.cpu)));
                    c.driver->copy(c.host, c.driverContext, r, r, image.guard.memory, onGpu->memory);
                }
            }
            onDevice->finish();
        }
    } catch (...) {
        // The destination is let go without reporting a second failure.
        out = LayerPair();
        onGpu.reset();
        onDevice.reset();
        throw;
    }
    out = LayerPair();
    onGpu.reset();
    onDevice.reset();
    scope.end();
}

void renderToLayerPairGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, LayerPair &out) {
    FilterBase::Ptr root = makeRenderRoot(node, out);
    FilterBase::optimiseGraph(root);

    // The plan is made on the node the rewrite left under the root: the node given may have
    // been wrapped in an edge extension or merged away, and planning it would leave the
    // graph actually rendered unplanned. Expansions consult it.
    FilterBase::Ptr top = root->inputs.at(0);
    Rect region = out.dataRect();
    PixelFormat format = out.format();
    if (out.cpu || out.gpu) {
        region = clippedToBounds(region, top->bounds());
    } else {
        region = top->bounds();
        format = top->format();
    }
    FilterBase::saveRegions(top);
    top->requestRegion(region, format);
    FilterBase::runPlanningHooks(top);
    FilterBase::resetPlan(top);
    FilterBase::planMemory(top, ctx.get());
    FilterBase::resetRegions(top);

    top = finishRewrite(std::move(root), host, ctx, &format);
    renderPreparedGpu(*top, host, ctx, out);
}

void renderPreparedGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, LayerPair &out) {
    FilterBase::Ptr t = node.shared_from_this();
    GPGPUContext &c = *ctx;
    Rect region = Rect::empty();
    PixelFormat format;
    if (out.cpu && out.cpu->isValid()) {
        c.setLayerFormat(pixelFormatOf(*out.cpu));
        region = clippedToBounds(out.cpu->dataRect(), t->bounds());
        format = c.layerFormat(pixelFormatOf(*out.cpu));
    } else if (out.hasGpu()) {
        region = clippedToBounds(out.gpu->dataRect, t->bounds());
        format = out.gpu->format;
    } else {
        region = t->bounds();
        format = t->format();
    }
    planPreparedGraph(*t, host, region, format, ctx);
    startGraphStats(*t, host);

    Vek::GPGPU::DriverWorkScope scope(c.driver, c.host, c.driverContext, true, c.releasePool);
    std::uint64_t limit = std::min(t->memoryBudget(ctx.get()), t->peakMemory);
    c.driver->control(c.host, c.driverContext, DriverQuery::PoolLimit, 0, &limit);
    bool flag = true;
    const std::shared_ptr<Layer> destination = hasCpuData(out) ? out.cpu : nullptr;
    t->renderGpu(host, ctx, out.cpu.get(), out, flag);
    // A top node that hands over an image of its own (a leaf's GPU image) leaves the
    // caller's pixels unwritten: they get that image.
    if (destination && out.cpu != destination) {
        LayerPair result = out;
        out = LayerPair();
        out.cpu = destination;
        if (result.hasGpu()) {
            out.gpu = result.gpu;
            t->downloadToCpu(host, ctx, destination.get(), out, true);
        } else if (hasCpuData(result)) {
            destination->copyOverlap(*result.cpu);
        }
    }
    scope.end();
}

// ---- The node render -------------------------------------------------------------------

void FilterBase::renderGpu(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag) {
    outFlag = true;
    if (fetchCached(out, outFlag))
        return;
    GPGPUContext &c = *ctx;

    if (!program)
        program = std::make_shared<GPGPUProgram>();
    if (!program->driverProgram) {
        program->context = ctx.get();
        try {
            buildGpuProgram(host, ctx, format());
        } catch (const Vek::Exception &e) {
            if (!c.fallBack)
                throw Vek::Exception(std::string(e.what()));
            // Absorbed: without a driver program the node renders on the CPU.
        }
    }

    NodeRender r = startInputs(host);
    renderInputs(host, ctx, like, out, r);

    int mode = gpuMode(ctx.get());
    if (Layer *pending = pendingLeafLayer(); pending && pending->isTexture())
        syncHostGpuQueue(c);
    if (c.driver && c.disabled && out.hasGpu()) {
        const LayerPair q = leafPair();
        Layer *y = q.cpu || q.gpu ? nullptr : leafLayer();
        if (q.gpu || (q.cpu && isGpuLeafImage(*q.cpu)) || (y && isGpuLeafImage(*y)))
            mode = GpuMode::Gpu;
    }

    startNodeStats(host);

    bool again = false;
    for (;;) {
        try {
            if (again && renderFused(host, ctx, like, out, outFlag, r.results))
                return;
            computeGpuOutput(host, ctx, like, out, outFlag, r.results, r.donor, mode);
            break;
        } catch (const GpuStepFailed &failed) {
            if (mode == GpuMode::Cpu)
                std::rethrow_exception(failed.failure);
            // The node is computed on the CPU from the same input results; a GPU image it
            // already has receives the CPU result.
            mode = GpuMode::Cpu;
            again = true;
        }
    }

    for (std::size_t i = 0; i < r.results.size(); ++i)
        if (inputs[i]->isLastConsumer() && r.results[i].hasGpu())
            c.driver->memoryFlag(c.host, c.driverContext, r.results[i].gpu->memory, Flag::WaitForObject, 0, nullptr);
    r.results.clear();
    finishRender(host, out, outFlag);
}

namespace {

// The compute step of one renderGpu call, in its named parts: the output image (a leaf's
// own, the donor's or a fresh one), the images consumers share, and the computation on the
// GPU or on the CPU. `gpu` is the mode the step started in; a leaf whose CPU image the
// output cannot take over lowers `mode` to the CPU for the computation.
struct GpuCompute {
    FilterBase &node;
    Host &host;
    const FilterBase::ContextPtr &ctx;
    GPGPUContext &c;
    Layer *like;
    LayerPair &out;
    bool &outFlag;
    std::vector<LayerPair> &results;
    std::size_t donor;
    int mode;
    const bool gpu = mode == GpuMode::Gpu;
    const std::size_t n = results.size();

    void run() {
        if (!(gpu && out.hasGpu()) && !(!gpu && hasCpuData(out)) && !leafOutput())
            innerOutput();
        if (node.consumers.size() >= 2)
            keepForConsumers();
        const bool cpuRect = out.cpu && out.cpu->dataRect().hasPixels();
        const bool gpuRect = out.gpu && out.gpu->dataRect.hasPixels();
        if (!outFlag || (!cpuRect && !gpuRect))
            return;
        if (mode == GpuMode::Gpu)
            computeOnGpu();
        else if (out.cpu)
            computeOnCpu();
    }

    // A leaf's output is its own image, seen from where the render needs it; answers
    // whether the leaf decided the output.
    bool leafOutput() {
        const LayerPair q = node.leafPair();
        if (q.gpu) {
            if (!(node.gpuMode(ctx.get()) == GpuMode::Gpu && out.hasGpu()) && !(!gpu && hasCpuData(out))) {
                out = q;
                outFlag = false;
            }
            return true;
        }
        if (q.cpu) {
            viewLeaf(*q.cpu);
            return true;
        }
        if (Layer *y = node.leafLayerIfCovers()) {
            viewLeaf(*y);
            return true;
        }
        return false;
    }

    void viewLeaf(Layer &leaf) {
        if (isGpuLeafImage(leaf)) {
            out = LayerPair();
            out.gpu = node.gpuLayerOfLeaf(ctx);
            outFlag = false;
        } else if (hasCpuData(out)) {
            mode = GpuMode::Cpu;
        } else {
            if (!out.cpu)
                out.cpu = std::make_shared<Layer>(host);
            out.cpu->viewOf(leaf, leaf.dataRect());
            outFlag = false;
        }
    }

    // An inner node writes the donor's image when it may, else a fresh one; on the GPU it
    // needs a device image to write, whatever the donor gave.
    void innerOutput() {
        bool fresh = donor < n ? !takeDonorImage() : true;
        if (mode == GpuMode::Gpu && !out.hasGpu())
            fresh = true;
        if (!fresh)
            return;
        const Rect g = out.cpu && out.cpu->isValid() ? out.cpu->dataRect() : node.requestedRegion;
        if (mode == GpuMode::Gpu)
            freshGpuImage(g);
        else
            freshCpuImage(g);
    }

    // Answers whether the output took the donor's image (its CPU or its GPU image).
    bool takeDonorImage() {
        LayerPair &r = results[donor];
        bool ok;
        bool uploaded = false;
        if (gpu) {
            ok = (!c.driver || query(c, DriverQuery::BuffersOnly) == 1) && !node.isFused();
            if (ok && !r.hasGpu()) {
                gpuStep(c, [&] {
                    try {
                        node.uploadToGpu(ctx, like, r, false);
                    } catch (...) {
                        // A half-made GPU image must not pass for the donor's.
                        if (r.gpu && !r.gpu->hasMemory())
                            r.gpu.reset();
                        throw;
                    }
                });
                uploaded = true;
            }
        } else {
            ok = hasCpuData(r) && !node.isFused();
        }
        if (!ok)
            return false;
        auto takeCpu = [&] {
            if (!hasCpuData(out) && hasCpuData(r))
                out.cpu = r.cpu;
            return true;
        };
        // An image made by uploading host pixels may be one the device only reads (an image
        // over the host's rows); it never becomes an output.
        if (!r.gpu)
            return takeCpu();
        if (uploaded)
            return false;
        if (out.hasGpu() || !r.gpu->hasMemory())
            return takeCpu();
        if (out.cpu && out.cpu->isValid() && c.layerFormat(pixelFormatOf(*out.cpu)) != r.gpu->format)
            return false;
        out.gpu = r.gpu;
        return true;
    }

    void freshGpuImage(const Rect &g) {
        if (!out.gpu)
            out.gpu = std::make_shared<GPGPULayer>(ctx);
        out.gpu->format = node.format();
        out.gpu->dataRect = g;
        out.gpu->bounds = node.bounds();
        const PixelFormat f = out.gpu->format;
        gpuStep(c, [&] {
            if (node.outputAsBuffer(ctx.get()) && query(c, DriverQuery::ImageSupport) > 0)
                out.gpu->memory = c.driver->createSharedMemory(c.host, c.driverContext, g, f, nullptr,
                                                               Vek::GPGPU::SourceKind::ClBuffer, Access::ReadWrite);
            else
                out.gpu->memory = c.driver->createImage(c.host, c.driverContext, g, f, Access::ReadWrite);
        });
    }

    void freshCpuImage(const Rect &g) {
        if (!out.cpu || out.cpu->isTexture())
            out.cpu = std::make_shared<Layer>(host);
        Layer *own = node.isLeaf() ? node.leafLayer() : nullptr;
        if (own && own->data() && g.hasPixels()) {
            // A leaf copies its layer as stored, so its image takes the leaf's layout (see
            // the CPU render).
            out.cpu->allocateLike(*own, g);
            out.cpu->bounds() = node.bounds();
        } else {
            const Layer *likeLayer = n > 0 && results[0].cpu && results[0].cpu->isValid() ? results[0].cpu.get() : like;
            node.allocateOutputByFormat(*out.cpu, likeLayer, g);
        }
    }

    // An output read by two or more consumers is cached with both images, so that each
    // consumer finds the side it needs.
    void keepForConsumers() {
        if (!out.cpu)
            out.cpu = std::make_shared<Layer>(host);
        if (!out.gpu)
            out.gpu = std::make_shared<GPGPULayer>(ctx);
    }

    void computeOnGpu() {
        std::vector<void *> memory(n, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            if (!results[i].hasGpu())
                gpuStep(c, [&] { node.uploadToGpu(ctx, like, results[i], false); });
            memory[i] = results[i].hasGpu() ? results[i].gpu->memory : nullptr;
        }
        if (!out.hasGpu())
            throw Vek::Exception(node.nameString(), "no GPU image to render into");

        const bool asBuffer = node.outputAsBuffer(ctx.get());
        const bool images = query(c, DriverQuery::ImageSupport) > 0;
        const std::shared_ptr<GPGPULayer> target = kernelTarget(memory, asBuffer, images);

        node.checkInputs(results, true);
        void *const *list = n ? memory.data() : nullptr;
        gpuStep(c, [&] {
            if (node.isFused())
                node.dispatchFused(host, *target, list);
            else
                node.dispatchGpu(host, *target, list);
        });

        if (target != out.gpu)
            c.driver->copy(c.host, c.driverContext, target->dataRect, out.gpu->dataRect, target->memory,
                           out.gpu->memory);
        // The host's image is the output too: it gets the result whichever image the kernel
        // wrote.
        if (hasCpuData(out))
            node.downloadToCpu(host, ctx, like, out, true);
        else if (target == out.gpu && asBuffer && memoryKind(c, out.gpu->memory) == Kind::Buffer && images)
            c.driver->upload(c.host, c.driverContext, out.gpu->memory, Use::DeviceRead);
    }

    // The image the kernel writes: the output's own, or a temporary one of the same
    // rectangle and format that is copied into it afterwards. A buffer output gets an image
    // view when the device can make one and no input shares the buffer; an output the
    // kernel cannot write in the storage it wants, or that shares memory with an input the
    // node cannot work in place on, gets a temporary image.
    std::shared_ptr<GPGPULayer> kernelTarget(const std::vector<void *> &memory, bool asBuffer, bool images) {
        auto temporary = [&](bool shared) {
            auto t = std::make_shared<GPGPULayer>(ctx);
            t->dataRect = out.gpu->dataRect;
            t->bounds = out.gpu->bounds;
            t->format = out.gpu->format;
            t->memory = shared
                            ? c.driver->createSharedMemory(c.host, c.driverContext, t->dataRect, t->format, nullptr,
                                                           Vek::GPGPU::SourceKind::ClBuffer, Access::ReadWrite)
                            : c.driver->createImage(c.host, c.driverContext, t->dataRect, t->format, Access::ReadWrite);
            return t;
        };
        const bool outIsBuffer = memoryKind(c, out.gpu->memory) == Kind::Buffer;
        if (!asBuffer && outIsBuffer && images) {
            if (query(c, DriverQuery::ImageFromBuffer) > 0) {
                void *mine = deviceObject(c, out.gpu->memory, Info::DeviceBuffer);
                bool shared = false;
                for (void *m : memory)
                    if (mine && deviceObject(c, m, Info::DeviceBuffer) == mine)
                        shared = true;
                if (!shared)
                    c.driver->upload(c.host, c.driverContext, out.gpu->memory, Use::BufferAsImage);
            }
            return memoryKind(c, out.gpu->memory) == Kind::Buffer ? temporary(false) : out.gpu;
        }
        if (asBuffer && !outIsBuffer && images)
            return temporary(true);
        void *mine = deviceObject(c, out.gpu->memory, Info::DeviceObject);
        for (std::size_t i = 0; i < n; ++i)
            if (mine && deviceObject(c, memory[i], Info::DeviceObject) == mine &&
                (query(c, DriverQuery::BuffersOnly) <= 0 || !node.supportsInPlaceOn(ctx.get(), int(i))))
                return temporary(false);
        return out.gpu;
    }

    void computeOnCpu() {
        std::vector<Layer *> layers(n, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            if (results[i].hasGpu() && !hasCpuData(results[i])) {
                Layer *likeLayer = results[0].cpu && results[0].cpu->isValid() ? results[0].cpu.get() : like;
                node.downloadToCpu(host, ctx, likeLayer, results[i], false);
                results[i].cpu->bounds() = node.inputs[i]->bounds();
            }
            layers[i] = results[i].cpu.get();
        }
        node.checkInputs(results, false);
        Layer &output = *out.cpu;
        if (!output.data())
            throw Vek::Exception(node.nameString(), "output layer has no CPU pixel memory");
        if (node.isLeaf())
            clearUncovered(node.leafLayer(), output);
        Layer *const *list = n ? layers.data() : nullptr;
        if (node.isFused())
            node.processCpuFused(host, &output, list);
        else
            node.processCpu(host, &output, list);
        if (out.hasGpu())
            node.uploadToGpu(ctx, like, out, true);
    }
};

} // namespace

void FilterBase::computeGpuOutput(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag,
                                  std::vector<LayerPair> &results, std::size_t donor, int mode) {
    GpuCompute{*this, host, ctx, *ctx, like, out, outFlag, results, donor, mode}.run();
}

bool FilterBase::renderFused(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag,
                             std::vector<LayerPair> &inputResults) {
    if (fusedMembers.empty())
        return false;
    returnInputResults(inputResults);
    dissolveChain(host);
    // This render's visit was counted when it asked its cache; the render of the dissolved
    // chain asks again.
    if (consumers.size() >= 2 && cacheUses > 0)
        --cacheUses;
    renderGpu(host, ctx, like, out, outFlag);
    return true;
}

// ---- Default GPU operations ----------------------------------------------------------------

void FilterBase::buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) {
    ProgramSource source = programSource(host, ctx, format);
    // A node without a program text of any kind has nothing to build and renders on the CPU.
    if (!source.compressed.stream && !source.table && source.text.empty())
        return;
    const bool convert =
        imagesAlways() || ((imageAccess(ImageAccess::kOutputImage) != 0 || imageAccess(0) != 0) && ctx->scaling);
    ProgramSource request(source);
    ctx->obtainProgram(program, request, nullptr, convert, false, true);
}

void FilterBase::dispatchGpu(Host &, GPGPULayer &target, void *const *inputMemory) {
    std::vector<KernelArgument> arguments;
    kernelArguments(arguments);
    runProgram(*this, target, inputMemory, arguments);
}

void FilterBase::dispatchFused(Host &, GPGPULayer &target, void *const *inputMemory) {
    std::vector<KernelArgument> arguments;
    std::deque<std::string> names; // stable addresses until the run returns
    int k = 0;
    for (auto &weak : fusedMembers) {
        Ptr member = weak.lock();
        if (!member)
            throw Vek::Exception(nameString(), "a member of the fused chain is gone");
        const std::string suffix = formatToString("_%d", k++);
        const std::size_t first = arguments.size();
        member->kernelArguments(arguments);
        while (arguments.size() > first && arguments.back().type == ArgumentType::End)
            arguments.pop_back();
        for (std::size_t j = first; j < arguments.size(); ++j) {
            const char *name = arguments[j].name;
            if (!name || isDriverArgumentName(name))
                continue;
            names.push_back(std::string(name) + suffix);
            arguments[j].name = names.back().c_str();
        }
    }
    runProgram(*this, target, inputMemory, arguments);
}

// ---- Transfers -----------------------------------------------------------------------------

void FilterBase::downloadToCpu(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &pair, bool force) {
    if (!pair.hasGpu() || (!force && hasCpuData(pair)))
        return;
    GPGPUContext &c = *ctx;
    if (!pair.cpu)
        pair.cpu = std::make_shared<Layer>(host);
    if (!pair.cpu->data())
        allocateOutput(*pair.cpu, nullptr, pair.gpu->format, pair.gpu->dataRect);
    Layer &cpu = *pair.cpu;
    if (!cpu.data())
        return;
    PixelFormat f = pair.gpu->format.channels == 1 && pair.gpu->format.type == SampleType::Float
                        ? pair.gpu->format
                        : c.layerFormat(pixelFormatOf(cpu));
    if (like)
        f.flags = c.layerFormat(pixelFormatOf(*like)).flags;
    // Only the pixels both images hold: a copy between two rectangles moves the first
    // corner onto the second, so unequal rectangles would shift the image.
    const Rect r = overlapOf(pair.gpu->dataRect, cpu.dataRect());
    if (!r.hasPixels())
        return;
    HostImage image(c, cpu, f);
    c.driver->copy(c.host, c.driverContext, r, r, pair.gpu->memory, image.guard.memory);
    c.driver->memoryFlag(c.host, c.driverContext, pair.gpu->memory, Flag::WaitForObject, 0, nullptr);
}

void FilterBase::uploadToGpu(const ContextPtr &ctx, Layer *like, LayerPair &pair, bool force) {
    if (!force && pair.hasGpu())
        return;
    // Nothing to upload from an image without pixels: the consumer's input check reports
    // the missing input.
    if (!hasCpuData(pair) || !pair.cpu->dataRect().hasPixels())
        return;
    GPGPUContext &c = *ctx;
    const bool async = query(c, DriverQuery::Asynchronous) == 1;
    if (!pair.gpu)
        pair.gpu = std::make_shared<GPGPULayer>(ctx);
    Layer &cpu = *pair.cpu;
    PixelFormat f = c.layerFormat(pixelFormatOf(cpu));
    if (like)
        f.flags = c.layerFormat(pixelFormatOf(*like)).flags;
    if (async) {
        // The device may still read these pixels after the upload call returns.
        uploadPair = LayerPair();
        uploadPair.cpu = pair.cpu;
    }
    if (pair.gpu->hasMemory()) {
        const Rect r = overlapOf(cpu.dataRect(), pair.gpu->dataRect);
        if (!r.hasPixels())
            return;
        HostImage image(c, cpu, f);
        c.driver->copy(c.host, c.driverContext, r, r, image.guard.memory, pair.gpu->memory);
        return;
    }
    pair.gpu->format = f;
    pair.gpu->dataRect = cpu.dataRect();
    pair.gpu->bounds = cpu.bounds();
    HostImage image(c, cpu, f);
    c.driver->upload(c.host, c.driverContext, image.guard.memory, Use::DeviceRead);
    pair.gpu->memory = image.guard.memory;
    image.guard.memory = nullptr;
}

void FilterBase::returnInputResults(std::vector<LayerPair> &results) {
    for (std::size_t i = 0; i < results.size() && i < inputs.size(); ++i) {
        FilterBase &x = *inputs[i];
        if (!x.cachedOutput.cpu && !x.cachedOutput.gpu)
            x.cachedOutput = results[i];
        if (x.cacheUses > 0)
            --x.cacheUses;
    }
    results.clear();
}

} // namespace Vek::IP
