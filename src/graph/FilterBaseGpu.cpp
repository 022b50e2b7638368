// Base behaviour of the node operations of the GPU renderer. There is no GPU layer yet:
// every GPU path gives up with an exception, which a render with CPU fallback absorbs.

#include "graph/Exception.h"
#include "graph/FilterBase.h"

namespace Vek::IP {

namespace {

[[noreturn]] void noGpu(const char *where) {
    throw Vek::Exception(where, "GPU rendering is not available");
}

} // namespace

void FilterBase::dispatchFused(Host &, GPGPULayer &, void *const *) {
    noGpu("FilterBase::dispatchFused");
}

void FilterBase::renderGpu(Host &, const ContextPtr &, Layer *, LayerPair &, bool &) {
    noGpu("FilterBase::renderGpu");
}

bool FilterBase::renderFused(Host &, const ContextPtr &, Layer *, LayerPair &, bool &, std::vector<LayerPair> &) {
    if (fusedMembers.empty())
        return false;
    noGpu("FilterBase::renderFused");
}

void FilterBase::buildGpuProgram(Host &, const ContextPtr &, const PixelFormat &) {
    noGpu("FilterBase::buildGpuProgram");
}

void FilterBase::dispatchGpu(Host &, GPGPULayer &, void *const *) {
    noGpu("FilterBase::dispatchGpu");
}

} // namespace Vek::IP
