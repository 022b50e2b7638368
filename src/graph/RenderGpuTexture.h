#pragma once

#include <memory>

#include "gpu/DriverGuards.h"
#include "gpu/GpuTypes.h"
#include "graph/Layer.h"

namespace Vek::IP {

// How a context's driver reaches the textures of the host's OpenGL context: it adopts them
// itself; it exchanges pixels with them through OpenGL buffers that the host's own OpenGL
// queue (the context's second driver) fills and reads; or not at all.
enum class TextureReach { Direct, ThroughHostQueue, None };
TextureReach textureReach(const GPGPUContext &ctx);

// The device image a GPU render writes for a destination that lives on the GPU, a texture
// of the host's OpenGL context or a device buffer, and what brings the result back into it.
// A texture with coordinates lies at them in the host's drawing: the result is drawn there,
// by the context's driver where it shares OpenGL textures itself, else by the host's OpenGL
// queue. Otherwise the destination's pixels are in the image from the start, so that what
// the render leaves unwritten keeps them. Throws a Vek::Exception when the driver cannot
// reach it.
class GpuDestination {
public:
    GpuDestination(const std::shared_ptr<GPGPUContext> &ctx, Layer &destination);
    // Lets the destination go without touching it (after a failed render).
    ~GpuDestination();
    GpuDestination(const GpuDestination &) = delete;
    GpuDestination &operator=(const GpuDestination &) = delete;

    const std::shared_ptr<GPGPULayer> &target() const { return target_; }
    // After the render: what the device wrote goes into the host's image. Failures pass on.
    void finish();

private:
    // quad: the corners where the texture lies in the host's drawing, null for a texture
    // without coordinates.
    void throughHostQueue(Layer &destination, double *quad);
    void drawnBackByHostQueue(double quad[4]);
    void releaseExchange() noexcept;

    std::shared_ptr<GPGPUContext> ctx_;
    std::shared_ptr<GPGPULayer> target_;
    bool adopted_ = false; // the driver adopted the texture and keeps it in use
    // The exchange through the host's queue: the host's image wrapped there, the OpenGL
    // buffer the pixels cross in, and the context driver's import of that buffer (in use
    // from the start to the end of the render). A texture at coordinates that the driver
    // reaches is instead drawn back there from an image of the host's queue (drawn_), which
    // the render's image is made over.
    std::unique_ptr<Vek::GPGPU::DriverWorkScope> hostWork_;
    std::unique_ptr<Vek::GPGPU::GpuMemoryGuard> wrap_, exchange_, import_, drawn_;
    std::unique_ptr<Vek::GPGPU::MemoryUseScope> importUse_;
};

} // namespace Vek::IP
