#pragma once

// The GPU objects the graph holds as fields. They carry the state the graph reads; their
// behaviour (drivers, devices, programs) is the GPU layer's and is not built yet, so a
// context made here has no driver and is never usable for rendering.

#include <cstdint>
#include <memory>
#include <mutex>

#include "graph/PixelFormat.h"
#include "graph/Rect.h"

namespace Vek::GPGPU {
class Host;
}

// The GPU driver interface: a table of operations with an OpenCL and an OpenGL instance.
// Only the numbered query is declared so far; the rest arrives with the drivers.
struct Driver {
    int (*query)(Vek::GPGPU::Host *host, void *driverContext, int number, void *result) = nullptr;
};

namespace Vek::IP {

class GPGPUContext {
public:
    GPGPUContext() = default;
    GPGPUContext(const GPGPUContext &) = delete;
    GPGPUContext &operator=(const GPGPUContext &) = delete;

    Vek::GPGPU::Host *gpuHost = nullptr;
    const Driver *driver = nullptr;
    void *driverContext = nullptr;
    const Driver *secondDriver = nullptr;
    void *secondDriverContext = nullptr;
    PixelFormat format;
    bool gpuEnabled = false;
    bool cpuFallback = true;
    bool valueScaling = false;
    bool deferredUploads = false;
    std::mutex mutex;

    // Usable for the graph core: a driver and the GPU-enabled flag.
    bool usable() const { return driver != nullptr && gpuEnabled; }

    // The factor between the context's white level and its sample type's full scale; 1 when
    // values are not scaled or the type has no integer full scale.
    float pixelScale() const {
        if (!valueScaling || format.max == 0)
            return 1.0f;
        switch (format.type) {
        case 0:
            return float(format.max) / 255.0f;
        case 1:
            return float(format.max) / 127.0f;
        case 2:
            return float(format.max) / 65535.0f;
        case 3:
            return float(format.max) / 32767.0f;
        default:
            return 1.0f;
        }
    }
};

class GPGPULayer {
public:
    explicit GPGPULayer(std::shared_ptr<GPGPUContext> ctx) : context(std::move(ctx)) {}

    std::shared_ptr<GPGPUContext> context;
    void *memory = nullptr; // device memory object; null = no device memory
    Rect dataRect = Rect::empty();
    Rect bounds = Rect::empty();
    PixelFormat format;

    bool hasMemory() const { return memory != nullptr; }
};

class GPGPUProgram {
public:
    std::shared_ptr<GPGPUContext> context;
    void *driverProgram = nullptr; // null until built
};

// Scope object that drops the calling thread's GPU context lock around a host call. With
// no GPU layer yet no thread ever holds such a lock, so it has nothing to do.
class GpuContextUnlock {
public:
    GpuContextUnlock() = default;
    GpuContextUnlock(const GpuContextUnlock &) = delete;
    GpuContextUnlock &operator=(const GpuContextUnlock &) = delete;
};

} // namespace Vek::IP
