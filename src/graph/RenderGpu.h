#pragma once

#include <memory>

#include "gpu/GpuTypes.h"
#include "graph/FilterBase.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "graph/LayerPair.h"

namespace Vek::IP {

// Renders `node` through the context's driver into the host's destination layer. The caller
// holds the context's lock. A destination in host memory is written by rows; a texture of the
// host's OpenGL context or a device buffer is adopted by the driver and written on the device
// (a Vek::Exception when the driver cannot reach it). Throws std::bad_weak_ptr when the node
// is not owned by a shared pointer;
// render failures (driver errors, std::bad_alloc, Vek::Exception, Vek::Interrupted) pass on.
void renderToLayerGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, Layer *destination);
// The same into a pair of which the CPU layer, the GPU layer or both may be set.
void renderToLayerPairGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, LayerPair &out);
// Plans regions, memory and fusion of an already rewritten graph and renders it.
void renderPreparedGpu(FilterBase &node, Host &host, const std::shared_ptr<GPGPUContext> &ctx, LayerPair &out);

// Orders the host's own GPU queue (the context's second driver) before the context's
// driver; nothing when the context has no second driver.
void syncHostGpuQueue(GPGPUContext &ctx);

} // namespace Vek::IP
