/*
 * Leaves of the graph whose pixels already exist: a layer given by pointer, a host layer wrapped
 * in place, or a CPU and GPU pair. They pass a requested region through unchanged and count no
 * passes, and on the CPU their work is at most a copy into the output. A node built without an
 * image answers bounds from its stored rectangle. For the GPU, buildGpuProgram has to record a
 * context before gpuMode can choose that side.
 */
#include "graph/FilterLayer.h"
#include "graph/FilterCodes.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

// A null on either side leaves the destination as it was, so callers may pass a leaf that has no
// image.
void copyLeafPixels(const Layer *source, Layer *destination) {
    if (!source || !destination)
        return;
    // The destination is the leaf's own layer or a view of it: the pixels are there.
    if (source->data() == destination->data())
        return;
    destination->copyOverlap(*source);
}

// ---- FilterLayer ---------------------------------------------------------------------------

FilterLayer::FilterLayer(Layer *l) : layer(l) {}

FilterLayer::FilterLayer(const Rect &r, const PixelFormat &f) : rect(r) {
    storedFormat = f;
}

FilterLayer::~FilterLayer() = default;

unsigned FilterLayer::passCount() {
    return 0;
}

bool FilterLayer::equals(FilterBase &other) {
    auto *o = dynamic_cast<FilterLayer *>(&other);
    // Two placeholders are never merged: without a layer nothing says they are one image.
    return o && sameType(other) && layer && o->layer == layer && o->rect == rect;
}

// On the CPU the existing layer is used as it is and costs nothing more; with a usable GPU the
// base estimate applies.
std::uint64_t FilterLayer::memoryEstimate(const GPGPUContext *ctx) {
    return gpuUsable(ctx) ? FilterBase::memoryEstimate(ctx) : 0;
}

int FilterLayer::gpuMode(const GPGPUContext *ctx) {
    return gpuUsable(ctx) && gpuContext ? GpuMode::Gpu : GpuMode::Cpu;
}

const char *FilterLayer::name() {
    return "layer";
}

Rect FilterLayer::bounds() {
    return layer ? layer->bounds() : rect;
}

Rect FilterLayer::inputRegion(const Rect &region, int) {
    return region;
}

PixelFormat FilterLayer::format() {
    return layer ? pixelFormatOf(*layer) : storedFormat;
}

// An existing layer dictates the format; the argument counts only for a placeholder.
void FilterLayer::setFormat(const PixelFormat &f) {
    storedFormat = layer ? pixelFormatOf(*layer) : f;
}

bool FilterLayer::isLeaf() {
    return true;
}

Layer *FilterLayer::leafLayer() {
    return layer;
}

void FilterLayer::processCpu(Host &, Layer *output, Layer *const *) {
    copyLeafPixels(layer, output);
}

// Keeps a plain pointer without sharing ownership, so the context must outlive this node's use of
// it.
void FilterLayer::buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &) {
    gpuContext = ctx.get();
}

// ---- FilterLayerWrapper ----------------------------------------------------------------------

FilterLayerWrapper::FilterLayerWrapper(Host &host, const HostLayerBase *hostLayer)
    : FilterLayer(nullptr), ownLayer(host, hostLayer) {
    // The base is constructed before ownLayer exists, so it starts with null and is pointed at the
    // member here. The pointer refers into this very object, so a copied or moved wrapper would
    // need it set anew.
    layer = &ownLayer;
}

FilterLayerWrapper::~FilterLayerWrapper() = default;

// ---- FilterCompLayer -------------------------------------------------------------------------

FilterCompLayer::FilterCompLayer(LayerPair p, const Rect &r) : pair(std::move(p)), rect(r) {}

FilterCompLayer::~FilterCompLayer() = default;

unsigned FilterCompLayer::passCount() {
    return 0;
}

bool FilterCompLayer::equals(FilterBase &other) {
    auto *o = dynamic_cast<FilterCompLayer *>(&other);
    // Compares the handles, not the pixels: both must refer to the same images. A pair with
    // neither image equals nothing, not even itself.
    return o && sameType(other) && (pair.cpu || pair.gpu) && o->pair.cpu == pair.cpu && o->pair.gpu == pair.gpu &&
           o->rect == rect;
}

std::uint64_t FilterCompLayer::memoryEstimate(const GPGPUContext *ctx) {
    // Nothing is added when the image already lies on the side that renders. If the GPU is usable
    // but only a CPU image exists, the base estimate is charged.
    if (gpuMode(ctx) == GpuMode::Gpu || (!gpuUsable(ctx) && pair.cpu))
        return 0;
    return FilterBase::memoryEstimate(ctx);
}

int FilterCompLayer::gpuMode(const GPGPUContext *ctx) {
    // Tests the context held by the image, not the node's own gpuContext.
    return gpuUsable(ctx) && pair.gpu && pair.gpu->context ? GpuMode::Gpu : GpuMode::Cpu;
}

const char *FilterCompLayer::name() {
    return "compLayer";
}

Rect FilterCompLayer::bounds() {
    return pair.cpu || pair.gpu ? pair.bounds() : rect;
}

Rect FilterCompLayer::inputRegion(const Rect &region, int) {
    return region;
}

PixelFormat FilterCompLayer::format() {
    return pair.format();
}

void FilterCompLayer::setFormat(const PixelFormat &) {
    storedFormat = pair.format();
}

bool FilterCompLayer::isLeaf() {
    return true;
}

Layer *FilterCompLayer::leafLayer() {
    // Null when the pair has only a GPU image; processCpu then leaves the output untouched.
    return pair.cpu.get();
}

LayerPair FilterCompLayer::leafPair() {
    return pair;
}

void FilterCompLayer::processCpu(Host &, Layer *output, Layer *const *) {
    if (pair.cpu)
        copyLeafPixels(pair.cpu.get(), output);
}

void FilterCompLayer::buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &) {
    gpuContext = ctx.get();
    // The image needs the context as well, because gpuMode looks for it there; without this step a
    // GPU image lacking one would stay in CPU mode.
    if (pair.gpu)
        pair.gpu->context = ctx.get();
}

} // namespace Vek::IP
