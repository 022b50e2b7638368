#pragma once

#include <memory>

#include "gpu/GpuTypes.h"
#include "graph/Layer.h"

namespace Vek::IP {

// The device image a GPU render writes for a destination that lives on the GPU: a texture of
// the host's OpenGL context (its pixels brought over first) or a device buffer. Throws a
// Vek::Exception when the driver cannot reach it.
std::shared_ptr<GPGPULayer> gpuDestinationOf(const std::shared_ptr<GPGPUContext> &ctx, const Layer &destination);
// After a render: what the device wrote goes back into the host's texture. Failures pass on.
void finishGpuDestination(GPGPUContext &ctx, const Layer &destination, GPGPULayer &target);
// After a failed render: the texture is let go without reporting a second failure.
void abandonGpuDestination(GPGPUContext &ctx, const Layer &destination, GPGPULayer &target) noexcept;

} // namespace Vek::IP
