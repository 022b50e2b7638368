// The kernel generator's entry of a node; the GPU render itself is in RenderGpu.cpp.

#include "graph/FilterBase.h"

namespace Vek::IP {

void FilterBase::generateKernelSource(Host &, const ContextPtr &, const PixelFormat &) {
    // Without a driver that generates kernels nothing is made and the head keeps no
    // program, which makes fusion give up on the GPU path.
}

} // namespace Vek::IP
