#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Rect.h"

namespace Vek::IP {

class LayerImplement;
class MemoryImplement;

// The host's record of four nested progress levels. Level 0 is a node's own passes,
// level 1 the passes of the whole graph; renderers reset and advance them and the host
// nests a band's fraction through them.
struct RenderStats {
    struct Level {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint64_t weight = 0;
        std::uint8_t held = 0;
    };
    Level level[4];
};

// Marker base of the host's own image-layer objects, so that the graph can hand one to
// Host::newLayerFrom without knowing the host's type.
class HostLayerBase {
public:
    virtual ~HostLayerBase();
};

// A unit of parallel work: called once per worker with (index, count, band context, data).
using ParallelFunction = void (*)(int index, int count, std::uintptr_t context, void *data);

// What the graph asks of its host: layers and memory, worker threads, progress and cancel.
class Host {
public:
    virtual ~Host();
    virtual LayerImplement *newLayer() = 0;
    virtual LayerImplement *newLayerFrom(const HostLayerBase *hostLayer) = 0;
    virtual MemoryImplement *newMemory() = 0;
    virtual RenderStats *renderStats() = 0;
    // Runs fn on `threads` workers (threadCount() when 0) and returns when all have ended;
    // a worker's failure is raised again on the calling thread.
    virtual void runParallel(ParallelFunction fn, void *data, int threads) = 0;
    virtual int threadCount() = 0;
    virtual void setThreadCount(int count) = 0;
    virtual int coreCount() = 0;
    virtual void checkCancel(std::uintptr_t context) = 0;
    virtual void progress(std::uintptr_t context, std::int64_t done, std::int64_t total) = 0;
};

// One image. The geometry fields are read directly by the Layer handle and by kernels;
// every operation that changes the image keeps them current.
class LayerImplement {
public:
    Host *host = nullptr;
    std::uint8_t *data = nullptr; // the pixel at dataRect's top-left corner; null for textures
    std::uintptr_t bufferWord = 0;
    Rect dataRect{0, 0, 0, 0};
    Rect bounds{0, 0, 0, 0};
    std::int64_t rowBytes = 0;
    std::int32_t pixelBytes = 0;
    std::int32_t bytesPerChannel = 0;
    std::int32_t bitDepth = 0;
    std::int32_t channels = 0;
    std::int32_t whiteLevel = 0;
    bool valid = false;

    virtual ~LayerImplement();
    virtual void beginAccess() = 0;
    virtual void endAccess() = 0;
    virtual void allocate(std::int64_t width, std::int64_t height, int depth) = 0;
    virtual void allocate(const Rect &rect, int depth, int channels) = 0;
    virtual void allocateLike(const LayerImplement &other) = 0;
    virtual void allocateLike(const LayerImplement &other, const Rect &rect) = 0;
    virtual void setRect(const Rect &rect) = 0;
    virtual void viewOf(const LayerImplement &other, const Rect &rect) = 0;
    virtual void release() = 0;
    virtual void renderScale(float &x, float &y) const = 0;
    virtual bool isBottomUp() const = 0;
    virtual bool isPremultiplied() const = 0;
    virtual bool isDeep() const = 0;
    virtual bool isTexture() const = 0;
    virtual bool isDeviceBuffer() const = 0;
    virtual unsigned textureId() const = 0;
    virtual unsigned textureTarget() const = 0;
    virtual bool texture(unsigned &id, float &left, float &right, float &bottom, float &top) const = 0;
    virtual void clear(const Rect &rect) = 0;
    virtual void clear() = 0;
    virtual void copyOverlap(const LayerImplement &other) = 0;
    virtual bool channelOrder(unsigned order[4]) const = 0;
};

// One block of host memory.
class MemoryImplement {
public:
    virtual ~MemoryImplement();
    virtual void *data() = 0;
    virtual std::size_t size() const = 0;
    virtual void free() = 0;
    virtual void allocate(std::size_t size) = 0;
};

} // namespace Vek::IP
