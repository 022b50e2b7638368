/*
 * Serves one host frame as a leaf image, fetched on demand and handed back once its consumers have
 * finished. Planning goes through requestRegion, which restarts the consumer count and notes the
 * format that the stand-by or the frame reports. The first leafLayer call of a render then fetches
 * the frame, checks it against that format and keeps a view of it. Each consumerDone call moves
 * the count on, and the last one drops the view and releases the frame, after which the stand-by
 * answers again.
 */
#include "graph/FilterHostLayer.h"
#include "graph/FilterCodes.h"

#include "core/Exception.h"
#include "graph/FilterLayer.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

HostFrameList::~HostFrameList() = default;

FilterHostLayer::FilterHostLayer(Host &h, HostFrameList &list, const HostLayerBase *standBy, std::size_t index)
    : host(&h), frameList(&list), standByLayer(standBy), frameIndex(index) {}

FilterHostLayer::~FilterHostLayer() = default;

// A missing list or an index outside it simply means not fetched, so planning calls do not throw;
// leafLayer is where a bad index raises an exception.
bool FilterHostLayer::fetched() const {
    return frameList && frameIndex < frameList->size() && frameList->frame(frameIndex);
}

const HostLayerBase *FilterHostLayer::describingLayer() const {
    if (fetched())
        return frameList->frame(frameIndex);
    return standByLayer;
}

unsigned FilterHostLayer::passCount() {
    return 0;
}

// The cast alone would also accept a derived class, hence the additional type test.
bool FilterHostLayer::equals(FilterBase &other) {
    auto *o = dynamic_cast<FilterHostLayer *>(&other);
    return o && sameType(other) && o->frameIndex == frameIndex;
}

std::uint64_t FilterHostLayer::memoryEstimate(const GPGPUContext *ctx) {
    if (!frameList || fetched())
        return 0;
    return FilterBase::memoryEstimate(ctx);
}

// Always an image, never a generator; answered without fetching the frame.
bool FilterHostLayer::formatOk(const PixelFormat &) {
    return false;
}

// Stays on the CPU until buildGpuProgram has stored a context, even if the GPU is usable.
int FilterHostLayer::gpuMode(const GPGPUContext *ctx) {
    return gpuUsable(ctx) && gpuContext ? GpuMode::Gpu : GpuMode::Cpu;
}

void FilterHostLayer::consumerDone() {
    ++doneCount;
    // With three consumer edges the third call releases the frame. With none, the first call does.
    if (doneCount >= consumers.size())
        releaseFrame();
}

// To be asked before consumerDone counts the edge: with three edges it is true once two are done.
bool FilterHostLayer::isLastConsumer() {
    return doneCount + 1 >= consumers.size();
}

const char *FilterHostLayer::name() {
    return "hostLayer";
}

Rect FilterHostLayer::bounds() {
    const HostLayerBase *h = describingLayer();
    if (!h)
        return Rect::empty();
    if (layer && fetched())
        return layer->bounds();
    // A temporary view, deliberately not kept in the layer member: leafLayer builds the frame's
    // view only while that member is empty.
    const Layer view(*host, h);
    return view.bounds();
}

Rect FilterHostLayer::inputRegion(const Rect &region, int) {
    return region;
}

PixelFormat FilterHostLayer::format() {
    const HostLayerBase *h = describingLayer();
    if (!h)
        return storedFormat;
    const Layer view(*host, h);
    return pixelFormatOf(view);
}

void FilterHostLayer::setFormat(const PixelFormat &f) {
    // The host's format wins over the one passed in, which is used only when nothing describes the
    // frame.
    storedFormat = describingLayer() ? format() : f;
}

void FilterHostLayer::requestRegion(const Rect &region, const PixelFormat &f) {
    FilterBase::requestRegion(region, f);
    // A count left from an earlier render would make the frame go back before all consumers had
    // read it.
    doneCount = 0;
    // Without a layer to describe the frame nothing was planned from it.
    plannedFormat = describingLayer() ? std::optional<PixelFormat>(format()) : std::nullopt;
}

Layer *FilterHostLayer::pendingLeafLayer() {
    return fetched() ? nullptr : leafLayer();
}

bool FilterHostLayer::isLeaf() {
    return true;
}

Layer *FilterHostLayer::leafLayer() {
    if (!frameList)
        return nullptr;
    if (frameIndex >= frameList->size())
        throw Vek::Exception("FilterHostLayer", "frame index outside the frame list");
    if (!frameList->frame(frameIndex)) {
        [[maybe_unused]] GpuContextUnlock unlocked;
        frameList->fetch(frameIndex);
    }
    const HostLayerBase *frame = frameList->frame(frameIndex);
    // If the fetch produced no frame, no view is built. A view from an earlier call is reused.
    if (frame && !layer) {
        auto fetchedLayer = std::make_shared<Layer>(*host, frame);
        // Regions, memory and the nodes' formats were planned with the stand-by layer; a
        // frame of another depth, channel order or row direction would be read as if it
        // had the planned one.
        if (plannedFormat && pixelFormatOf(*fetchedLayer) != *plannedFormat) {
            // This local still views the frame and releaseFrame clears only the members, so it has
            // to go first.
            fetchedLayer.reset();
            releaseFrame();
            throw Vek::Exception("FilterHostLayer", "the fetched frame's format differs from the planned one");
        }
        // Stored only after the format check, so a rejected frame leaves no view behind.
        layer = std::move(fetchedLayer);
    }
    return layer.get();
}

void FilterHostLayer::releaseFrame() {
    // Whatever views the frame's image goes before the frame does.
    layer.reset();
    cachedOutput.gpu.reset();
    cachedOutput.cpu.reset();
    if (frameList && fetched()) {
        [[maybe_unused]] GpuContextUnlock unlocked;
        frameList->release(frameIndex);
    }
}

void FilterHostLayer::processCpu(Host &, Layer *output, Layer *const *) {
    copyLeafPixels(leafLayer(), output);
}

void FilterHostLayer::buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &) {
    gpuContext = ctx.get();
}

} // namespace Vek::IP
