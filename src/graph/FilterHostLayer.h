#pragma once

#include <optional>

#include "core/PixelFormat.h"
#include "graph/FilterBase.h"
#include "graph/HostFrameList.h"

namespace Vek::IP {

// A leaf for one neighbour frame of the host. The frame is fetched the first time a render
// needs its pixels and released after the last consumer edge is done with it; until then
// a stand-by host layer already at hand answers bounds and format, so planning never
// fetches.
class FilterHostLayer : public FilterBase {
public:
    FilterHostLayer(Host &host, HostFrameList &frameList, const HostLayerBase *standByLayer, std::size_t frameIndex);
    ~FilterHostLayer() override;

    Host *host = nullptr;
    HostFrameList *frameList = nullptr;
    std::shared_ptr<Layer> layer;
    const HostLayerBase *standByLayer = nullptr;
    std::uint64_t frameIndex = 0;
    GPGPUContext *gpuContext = nullptr;
    // Consumer edges done with this node since the last requestRegion.
    std::uint64_t doneCount = 0;
    // The format the graph was planned with (the stand-by's, or the frame's when it was
    // already fetched), taken by requestRegion; a frame fetched later must match it. None
    // when neither existed.
    std::optional<PixelFormat> plannedFormat;

    // Whether the frame is fetched now.
    bool fetched() const;

    unsigned passCount() override;
    bool equals(FilterBase &other) override;
    std::uint64_t memoryEstimate(const GPGPUContext *ctx) override;
    bool formatOk(const PixelFormat &format) override;
    int gpuMode(const GPGPUContext *ctx) override;
    void consumerDone() override;
    bool isLastConsumer() override;
    const char *name() override;
    Rect bounds() override;
    Rect inputRegion(const Rect &region, int input) override;
    PixelFormat format() override;
    void setFormat(const PixelFormat &format) override;
    void requestRegion(const Rect &region, const PixelFormat &format) override;
    Layer *pendingLeafLayer() override;
    bool isLeaf() override;
    Layer *leafLayer() override;
    void processCpu(Host &host, Layer *output, Layer *const *inputLayers) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;

private:
    // The host layer that answers for the frame: the fetched one, else the stand-by.
    const HostLayerBase *describingLayer() const;
    void releaseFrame();
};

} // namespace Vek::IP
