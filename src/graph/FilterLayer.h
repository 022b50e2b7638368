#pragma once

#include "graph/FilterBase.h"

namespace Vek::IP {

// A leaf over a layer it does not own, or a placeholder without a layer that carries a
// rectangle and a format for planning. A placeholder is never rendered.
class FilterLayer : public FilterBase {
public:
    explicit FilterLayer(Layer *layer);
    FilterLayer(const Rect &rect, const PixelFormat &format);
    ~FilterLayer() override;

    Layer *layer = nullptr;
    Rect rect = Rect::empty();
    GPGPUContext *gpuContext = nullptr;

    unsigned passCount() override;
    bool equals(FilterBase &other) override;
    std::uint64_t memoryEstimate(const GPGPUContext *ctx) override;
    int gpuMode(const GPGPUContext *ctx) override;
    const char *name() override;
    Rect bounds() override;
    Rect inputRegion(const Rect &region, int input) override;
    PixelFormat format() override;
    void setFormat(const PixelFormat &format) override;
    bool isLeaf() override;
    Layer *leafLayer() override;
    void processCpu(Host &host, Layer *output, Layer *const *inputLayers) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;
};

// A layer leaf that owns its layer, made from a host image layer.
class FilterLayerWrapper : public FilterLayer {
public:
    FilterLayerWrapper(Host &host, const HostLayerBase *hostLayer);
    ~FilterLayerWrapper() override;

    Layer ownLayer;
};

// A leaf over an image computed earlier: a CPU layer, a GPU layer or both.
class FilterCompLayer : public FilterBase {
public:
    explicit FilterCompLayer(LayerPair pair, const Rect &rect = Rect::empty());
    ~FilterCompLayer() override;

    LayerPair pair;
    Rect rect = Rect::empty();
    GPGPUContext *gpuContext = nullptr;

    unsigned passCount() override;
    bool equals(FilterBase &other) override;
    std::uint64_t memoryEstimate(const GPGPUContext *ctx) override;
    int gpuMode(const GPGPUContext *ctx) override;
    const char *name() override;
    Rect bounds() override;
    Rect inputRegion(const Rect &region, int input) override;
    PixelFormat format() override;
    void setFormat(const PixelFormat &format) override;
    bool isLeaf() override;
    Layer *leafLayer() override;
    LayerPair leafPair() override;
    void processCpu(Host &host, Layer *output, Layer *const *inputLayers) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;
};

// Copies a leaf's pixels into the destination a render gives it; nothing when the
// destination already is the source or a view of it.
void copyLeafPixels(const Layer *source, Layer *destination);

// The GPU copy of a leaf into the target image: the overlap of the two rectangles, the rest
// of the target cleared to transparent black, as the CPU copy leaves it. The source is a
// device memory object of the target's context (sourceMemory with sourceRect) or, when that
// is null, the pixels of a CPU layer.
void copyLeafToGpu(GPGPULayer &target, void *sourceMemory, const Rect &sourceRect, const Layer *sourceLayer);

} // namespace Vek::IP
