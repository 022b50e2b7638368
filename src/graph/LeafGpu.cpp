// The leaves' GPU copy: a leaf's image into the device image the GPU render gives it.

#include <memory>

#include "core/Exception.h"
#include "gpu/DriverGuards.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

namespace {

Rect overlapOf(const Rect &a, const Rect &b) {
    if (a.isInfinite())
        return b;
    if (b.isInfinite())
        return a;
    return Rect::intersect(a, b);
}

// A handle on the target's context for the operations that take a shared one; the context
// outlives the render that made the target.
std::shared_ptr<GPGPUContext> contextOf(const GPGPULayer &target) {
    return std::shared_ptr<GPGPUContext>(target.context, [](GPGPUContext *) {});
}

// A leaf layer that lives on the GPU (texture or device buffer), wrapped as a device image;
// null for a layer in host memory.
std::shared_ptr<GPGPULayer> gpuImageOf(FilterBase &leaf, const GPGPULayer &target) {
    Layer *y = leaf.leafLayer();
    if (!y || !(y->isTexture() || y->isDeviceBuffer()))
        return nullptr;
    return leaf.gpuLayerOfLeaf(contextOf(target));
}

void copyLeaf(FilterBase &leaf, GPGPULayer &target, Layer *layer) {
    if (auto wrapped = gpuImageOf(leaf, target)) {
        copyLeafToGpu(target, wrapped->memory, wrapped->dataRect, nullptr);
        return;
    }
    copyLeafToGpu(target, nullptr, Rect::empty(), layer);
}

} // namespace

void copyLeafToGpu(GPGPULayer &target, void *sourceMemory, const Rect &sourceRect, const Layer *sourceLayer) {
    if (!target.context || !target.memory)
        throw Vek::Exception("copyLeafToGpu", "no device image to copy into");
    GPGPUContext &c = *target.context;
    const bool fromLayer = sourceMemory == nullptr;
    if (fromLayer && (!sourceLayer || !sourceLayer->data() || !sourceLayer->isValid())) {
        c.driver->clear(c.host, c.driverContext, target.dataRect, target.memory);
        return;
    }
    const Rect s = fromLayer ? sourceLayer->dataRect() : sourceRect;
    const Rect r = overlapOf(s, target.dataRect);
    if (!s.isInfinite() && !(r.hasPixels() && r == target.dataRect))
        c.driver->clear(c.host, c.driverContext, target.dataRect, target.memory);
    if (!r.hasPixels())
        return;
    if (!fromLayer) {
        c.driver->copy(c.host, c.driverContext, r, r, sourceMemory, target.memory);
        return;
    }
    Vek::GPGPU::GpuMemoryGuard pixels(c.driver, c.host, c.driverContext);
    pixels.memory = c.driver->createHostMemory(c.host, c.driverContext, sourceLayer->dataRect(),
                                               c.layerFormat(pixelFormatOf(*sourceLayer)), sourceLayer->data(),
                                               sourceLayer->rowBytes());
    c.driver->copy(c.host, c.driverContext, r, r, pixels.memory, target.memory);
}

void FilterLayer::dispatchGpu(Host &, GPGPULayer &target, void *const *) {
    copyLeaf(*this, target, layer);
}

void FilterCompLayer::dispatchGpu(Host &, GPGPULayer &target, void *const *) {
    if (pair.hasGpu()) {
        copyLeafToGpu(target, pair.gpu->memory, pair.gpu->dataRect, nullptr);
        return;
    }
    copyLeaf(*this, target, pair.cpu.get());
}

// Like the other leaves, a host frame gives the overlap of its image and the target: a frame
// of another size than the one planned with must neither be read nor written outside either.
void FilterHostLayer::dispatchGpu(Host &, GPGPULayer &target, void *const *) {
    copyLeaf(*this, target, leafLayer());
}

} // namespace Vek::IP
