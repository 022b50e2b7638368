#pragma once

#include <memory>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/GpuTypes.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

// One image that may have a CPU copy, a GPU copy or both, with a rectangle that travels
// with it. A GPU layer counts only when it holds device memory, a CPU layer only when it
// is valid.
struct LayerPair {
    std::shared_ptr<Layer> cpu;
    std::shared_ptr<GPGPULayer> gpu;
    Rect region = Rect::empty();

    LayerPair() = default;
    LayerPair(const LayerPair &) = default;
    LayerPair(LayerPair &&) = default;
    LayerPair &operator=(const LayerPair &) = default;
    LayerPair &operator=(LayerPair &&) = default;
    ~LayerPair() {
        gpu.reset();
        cpu.reset();
    }

    // Lets go of both copies, the GPU one first, and of the rectangle.
    void clear() {
        gpu.reset();
        cpu.reset();
        region = Rect::empty();
    }

    bool hasGpu() const { return gpu && gpu->hasMemory(); }
    bool hasCpu() const { return cpu && cpu->isValid(); }

    PixelFormat format() const {
        if (hasGpu())
            return gpu->format;
        if (hasCpu())
            return pixelFormatOf(*cpu);
        return PixelFormat{};
    }
    Rect dataRect() const {
        if (hasGpu())
            return gpu->dataRect;
        if (hasCpu())
            return cpu->dataRect();
        return Rect::empty();
    }
    Rect bounds() const {
        if (hasGpu())
            return gpu->bounds.hasPixels() ? gpu->bounds : gpu->dataRect;
        if (hasCpu())
            return cpu->bounds();
        return Rect::empty();
    }
};

} // namespace Vek::IP
