// The GPU passes of a separable filter.

#include "graph/FilterCodes.h"
#include "graph/FilterSeparable.h"

#include "core/Exception.h"
#include "gpu/DriverGuards.h"

namespace Vek::IP {

void *FilterSeparable::createGpuIntermediate(GPGPUContext &c, const Rect &r, const PixelFormat &format) {
    return c.driver->createImage(c.host, c.driverContext, r, format, Vek::GPGPU::AccessMode::ReadWrite);
}

void FilterSeparable::dispatchGpu(Host &h, GPGPULayer &target, void *const *inputMemory) {
    host = &h;
    startPassStats();
    if (passMode == PassMode::First) {
        dispatchFirstPass(h, target, target.memory, inputMemory);
    } else if (passMode == PassMode::Second) {
        dispatchSecondPass(h, target, target.memory, inputMemory);
    } else if (passMode == PassMode::Both) {
        if (!inputMemory || !inputMemory[0])
            throw Vek::Exception(nameString(), "Missing input.");
        const auto *in = static_cast<const Vek::GPGPU::DriverMemoryHead *>(inputMemory[0]);
        const Rect o = target.dataRect;
        const Rect rows = in->rect;
        const Rect r = transposedIntermediate ? Rect{rows.y0, o.x0, rows.y1, o.x1} : Rect{o.x0, rows.y0, o.x1, rows.y1};
        GPGPUContext &c = *target.context;
        Vek::GPGPU::GpuMemoryGuard intermediate(c.driver, c.host, c.driverContext);
        intermediate.memory = createGpuIntermediate(c, r, in->format);
        dispatchFirstPass(h, target, intermediate.memory, inputMemory);
        // The step between the passes counts even when the node does not report its passes:
        // a node that drives a separable filter inside its own dispatch relies on it.
        if (RenderStats *stats = h.renderStats())
            ++stats->level[0].done;
        void *const second[2] = {intermediate.memory, inputMemory[0]};
        dispatchSecondPass(h, target, target.memory, second);
    }
    advancePassStats();
}

} // namespace Vek::IP
