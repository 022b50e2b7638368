#include "graph/RenderCpu.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "core/PixelFormat.h"
#include "graph/GraphWalk.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

namespace {

// Constant-initialised, so a maker registered while the program's static objects are made
// is never overwritten by this initialiser.
std::atomic<EdgeExtensionMaker> edgeExtensionMaker{nullptr};

// A shared handle on a layer the caller owns.
std::shared_ptr<Layer> borrowed(Layer *layer) {
    return std::shared_ptr<Layer>(layer, [](Layer *) {});
}

// The node writes its output in its own format, and nothing converts it yet: a destination
// whose samples have another size or count would be overrun or half written, one with
// another channel order or row direction would get its channels swapped or its image
// upside down. Every field of the format must agree.
void requireDestinationFormat(FilterBase &node, const Layer &destination) {
    if (node.format() != pixelFormatOf(destination))
        throw Exception("renderToLayer", "the graph's output format differs from the destination's");
}

// A leaf copies its layer into the output as stored. It has to have pixel memory of the
// output's pixel size; a GPU-only leaf or one of another depth cannot render on the CPU.
void checkLeafCopy(FilterBase &node, Layer &output) {
    Layer *source = node.leafLayer();
    if (!source || !source->isValid() || !source->data())
        throw Exception(node.nameString(), "leaf has no CPU image to render from");
    if (source->data() == output.data())
        return;
    if (source->pixelBytes() != output.pixelBytes() || source->bitDepth() != output.bitDepth())
        throw Exception(node.nameString(), "leaf image and output differ in pixel size");
    // A leaf whose image does not cover what is asked of it (a neighbour frame of another
    // size than the one planned with) copies only the overlap: the rest must read as
    // transparent black, not as whatever the allocation held.
    if (!source->dataRect().isInfinite() && !source->dataRect().contains(output.dataRect()))
        output.clear();
}

} // namespace

void setEdgeExtensionMaker(EdgeExtensionMaker maker) noexcept {
    edgeExtensionMaker.store(maker);
}

FilterBase::Ptr wrapInExtend(const FilterBase::Ptr &node) {
    const EdgeExtensionMaker make = edgeExtensionMaker.load();
    if (!make)
        throw Exception("renderToLayer", "no edge-extension node is registered (the spatial filters are not linked)");
    return make(node);
}

void renderToLayer(FilterBase &node, Host &host, Layer *layer) {
    LayerPair out;
    if (layer) {
        layer->beginAccess();
        out.cpu = borrowed(layer);
    }
    renderToLayerPair(node, host, out);
}

void renderToLayerPair(FilterBase &node, Host &host, LayerPair &out) {
    FilterBase::Ptr root = makeRenderRoot(node, out);
    FilterBase::optimiseGraph(root);
    FilterBase::Ptr top = finishRewrite(std::move(root), host, nullptr, nullptr);
    renderPreparedCpu(*top, host, out);
}

void renderPreparedCpu(FilterBase &top, Host &host, LayerPair &out) {
    FilterBase::Ptr t = top.shared_from_this();
    // A destination that holds an image without CPU pixels (a texture) cannot be written
    // here; allocating over it would leave the host's image unwritten.
    if (out.cpu && out.cpu->isValid() && !out.cpu->data() && out.cpu->dataRect().hasPixels())
        throw Exception("renderToLayer", "the destination has no CPU pixel memory");
    Rect region;
    PixelFormat format;
    if (out.cpu && out.cpu->isValid()) {
        region = clippedToBounds(out.cpu->dataRect(), t->bounds());
        format = pixelFormatOf(*out.cpu);
    } else {
        region = t->bounds();
        format = t->format();
    }
    planPreparedGraph(*t, host, region, format, nullptr);
    startGraphStats(*t, host);

    if (out.cpu && out.cpu->data())
        requireDestinationFormat(*t, *out.cpu);
    bool flag = true;
    t->renderCpu(host, out.cpu.get(), out, flag);
}

FilterBase::Ptr makeRenderRoot(FilterBase &node, const LayerPair &out) {
    FilterBase::Ptr root = FilterBase::makeRoot();
    FilterBase::Ptr self = node.shared_from_this();
    bool extend = false;
    if (out.cpu || out.gpu) {
        const Rect b = node.bounds();
        const Rect d = out.dataRect();
        extend = !b.isInfinite() && (d.x0 < b.x0 || d.x1 > b.x1 || d.y0 < b.y0 || d.y1 > b.y1);
    }
    root->addInput(extend ? wrapInExtend(self) : self);
    return root;
}

FilterBase::Ptr finishRewrite(FilterBase::Ptr root, Host &host, const FilterBase::ContextPtr &ctx,
                              const PixelFormat *format) {
    FilterBase::expandGraph(root, host, ctx, format);
    if (ctx)
        FilterBase::resetPlan(root->inputs.at(0));
    FilterBase::pruneConsumers(root);
    FilterBase::optimiseGraph(root);
    FilterBase::pruneConsumers(root);
    return root->inputs.at(0);
}

Rect clippedToBounds(const Rect &region, const Rect &bounds) {
    if (bounds.isInfinite())
        return region;
    return region.isInfinite() ? bounds : Rect::intersect(region, bounds);
}

void planPreparedGraph(FilterBase &top, Host &host, const Rect &region, const PixelFormat &format,
                       const FilterBase::ContextPtr &ctx) {
    FilterBase::Ptr t = top.shared_from_this();
    const GPGPUContext *planContext = ctx.get();
    // Every render plans afresh. A node whose region already covers a request does not pass
    // it on, so a graph rendered a second time would otherwise keep its inner nodes' caching
    // counts and cached images (and its host leaves' consumer counts) from the render
    // before: a shared node's image would never be released, and a later render would be
    // served that stale image.
    for (GraphWalk walk(t.get()); walk.current(); walk.advance())
        walk.current()->requestedRegion = Rect::empty();
    t->requestRegion(region, format);
    FilterBase::runPlanningHooks(t);
    FilterBase::saveRegions(t);
    FilterBase::planMemory(t, planContext);

    // Fusion on the CPU: a context without a driver, so only CPU-fused kernels are taken.
    const FilterBase::ContextPtr fuseContext = ctx ? ctx : std::make_shared<GPGPUContext>();
    if (FilterBase::fuseGraph(t, host, fuseContext, ctx ? format : t->format())) {
        t->requestRegion(region, format);
        FilterBase::runPlanningHooks(t);
        FilterBase::saveRegions(t);
        FilterBase::resetPlan(t);
        FilterBase::planMemory(t, planContext);
    }
}

void startGraphStats(FilterBase &top, Host &host) {
    RenderStats::Level &graph = host.renderStats()->level[1];
    if (!graph.held) {
        graph.done = 0;
        graph.total = top.graphPassCount();
        graph.weight = 1;
    }
}

Layer *FilterBase::leafLayerIfCovers() {
    Layer *layer = leafLayer();
    // Only a layer with pixel memory can stand in for the output on the CPU; a texture
    // leaf goes through processCpu, which refuses it.
    if (!layer || !layer->data())
        return nullptr;
    const Rect &d = layer->dataRect();
    return d.isInfinite() || d.contains(renderRegion) ? layer : nullptr;
}

void FilterBase::processCpuFused(Host &host, Layer *output, Layer *const *inputLayers) {
    processCpu(host, output, inputLayers);
}

void FilterBase::processCpu(Host &, Layer *, Layer *const *) {}

bool FilterBase::fuseCpu(Host &, const PixelFormat &, const ChainShape &) {
    return false;
}

void FilterBase::renderCpu(Host &host, Layer *like, LayerPair &out, bool &outFlag) {
    outFlag = true;
    if (fetchCached(out, outFlag))
        return;
    NodeRender r = startInputs(host);
    renderInputs(host, nullptr, like, out, r);
    prepareCpuOutput(host, like, out, outFlag, r);
    startNodeStats(host);
    processCpuOutput(host, out, outFlag, r);
    finishRender(host, out, outFlag);
}

FilterBase::NodeRender FilterBase::startInputs(Host &host) {
    NodeRender r;
    r.results.resize(inputs.size());
    for (auto &result : r.results)
        result.cpu = std::make_shared<Layer>(host);
    r.donor = r.results.size();
    for (auto &x : inputs)
        x->consumerStarting();
    return r;
}

bool FilterBase::mayDonate(std::size_t i, const GPGPUContext *ctx) {
    FilterBase &x = *inputs.at(i);
    // A leaf's image is not its own to give: on the CPU the view of a host image that covers
    // the region, on the GPU any leaf's.
    auto leafImage = [&x, ctx] { return ctx ? x.isLeaf() : x.leafLayerIfCovers() != nullptr; };
    return requestedRegion.hasPixels() && x.requestedRegion.hasPixels() && !leafImage() && x.format() == format() &&
           supportsInPlaceOn(ctx, int(i)) && x.consumers.size() == 1;
}

bool FilterBase::takesInPlace(std::size_t i, const LayerPair &out, const GPGPUContext *ctx, const Layer *like) {
    FilterBase &x = *inputs[i];
    // On the GPU only a node computed on the CPU, into an output without a GPU image, shares
    // its memory with an input; the output's format is the one the context keeps it in.
    if (ctx && gpuMode(ctx) == GpuMode::Gpu)
        return false;
    if (!out.cpu || !out.cpu->data() || (ctx && out.gpu))
        return false;
    // The view is clipped to the output layer, so the test is against that layer.
    if (!out.cpu->dataRect().isInfinite() && !out.cpu->dataRect().contains(x.requestedRegion))
        return false;
    const PixelFormat o = !ctx                 ? pixelFormatOf(*out.cpu)
                          : out.cpu->isValid() ? ctx->layerFormat(pixelFormatOf(*out.cpu))
                          : like               ? ctx->layerFormat(pixelFormatOf(*like))
                                               : format();
    // A fused head's output is written by the whole run, which reads its chain inputs as it
    // goes, so no input may share it.
    return o == x.format() && !isFused();
}

bool FilterBase::offerDonor(std::size_t i, const LayerPair &out, NodeRender &r, const GPGPUContext *ctx,
                            const Layer *like) {
    if (r.hasDonor() || !mayDonate(i, ctx))
        return false;
    FilterBase &x = *inputs[i];
    if (!r.inPlace && takesInPlace(i, out, ctx, like)) {
        r.results[i].cpu->viewOf(*out.cpu, x.requestedRegion);
        r.inPlace = true;
        r.donor = i;
        return true;
    }
    if (x.requestedRegion == requestedRegion) {
        r.donor = i;
        return true;
    }
    return false;
}

void FilterBase::keepDonor(std::size_t i, bool ownImage, NodeRender &r) {
    if (r.donor == i && !ownImage)
        r.donor = r.results.size();
}

void FilterBase::renderInputs(Host &host, const ContextPtr &ctx, Layer *like, const LayerPair &out, NodeRender &r) {
    // Most memory-hungry input first, in the order memory planning assumed.
    for (std::size_t i : inputRenderOrder()) {
        offerDonor(i, out, r, ctx.get(), like);
        bool own = true;
        if (ctx)
            inputs[i]->renderGpu(host, ctx, like, r.results[i], own);
        else
            inputs[i]->renderCpu(host, like, r.results[i], own);
        keepDonor(i, own, r);
    }
}

void FilterBase::prepareCpuOutput(Host &host, Layer *like, LayerPair &out, bool &outFlag, NodeRender &r) {
    if (out.cpu && out.cpu->data())
        return;
    if (Layer *y = leafLayerIfCovers()) {
        y->beginAccess();
        if (!out.cpu)
            out.cpu = std::make_shared<Layer>(host);
        out.cpu->viewOf(*y, y->dataRect());
        outFlag = false;
        r.leafView = true;
    } else if (r.hasDonor()) {
        out.cpu = r.results[r.donor].cpu;
        out.gpu = r.results[r.donor].gpu;
        out.region = r.results[r.donor].region;
    } else if (Layer *own = isLeaf() ? leafLayer() : nullptr; own && own->data() && requestedRegion.hasPixels()) {
        // A leaf that does not cover its region copies what it has into an image of its
        // own layout; one made from its format could have another pixel size (a 16-bit
        // host frame's format asks for float samples) and the copy would not fit.
        if (!out.cpu)
            out.cpu = std::make_shared<Layer>(host);
        out.cpu->allocateLike(*own, requestedRegion);
        out.cpu->bounds() = bounds();
    } else {
        if (!out.cpu)
            out.cpu = std::make_shared<Layer>(host);
        const Layer *likeLayer = like;
        if (!r.results.empty() && r.results[0].cpu && r.results[0].cpu->isValid())
            likeLayer = r.results[0].cpu.get();
        allocateOutputByFormat(*out.cpu, likeLayer, requestedRegion);
    }
}

void FilterBase::startNodeStats(Host &host) {
    RenderStats &stats = *host.renderStats();
    if (!stats.level[0].held) {
        stats.level[0].done = 0;
        stats.level[0].total = 0;
        stats.level[0].weight = 0;
    }
    stats.level[0].held = 0;
    if (!stats.level[1].held)
        stats.level[1].weight = passCount();
}

void FilterBase::processCpuOutput(Host &host, LayerPair &out, bool outFlag, NodeRender &r) {
    if (!outFlag || r.leafView || !out.cpu || !out.cpu->dataRect().hasPixels())
        return;
    checkInputs(r.results, false);
    Layer &output = *out.cpu;
    // Nothing may write through a null address or in a layout no kernel has.
    if (!output.data())
        throw Exception(nameString(), "output layer has no CPU pixel memory");
    requireFormat(output, "renderCpu");
    if (isLeaf())
        checkLeafCopy(*this, output);
    const std::size_t n = r.results.size();
    std::vector<Layer *> layers(n);
    for (std::size_t i = 0; i < n; ++i)
        layers[i] = r.results[i].cpu.get();
    Layer *const *list = n ? layers.data() : nullptr;
    if (isFused())
        processCpuFused(host, &output, list);
    else
        processCpu(host, &output, list);
}

void FilterBase::finishRender(Host &host, LayerPair &out, bool &outFlag) {
    storeCached(out, outFlag);
    for (auto &x : inputs)
        x->consumerDone();
    const unsigned passes = passCount();
    if (passes != 0)
        host.progress(0, 1, 1);
    host.renderStats()->level[1].done += passes;
}

} // namespace Vek::IP
