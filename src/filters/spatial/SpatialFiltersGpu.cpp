// The GPU halves of the pixel-wise spatial filters: their program texts, and the clear's
// use of the driver.

#include "filters/spatial/ClearFilter.h"
#include "filters/spatial/CopyAlphaFilter.h"
#include "filters/spatial/RampFilter.h"
#include "gpu/Driver.h"
#include "gpu/ProgramTables.h"

namespace Vek::IP {

namespace {
ProgramSource packedSource(const char *name) {
    ProgramSource source;
    source.name = name;
    source.table = Vek::GPGPU::packedProgram(name);
    return source;
}

bool onOpenCl(const FilterBase::ContextPtr &ctx) {
    return ctx && Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext);
}
} // namespace

// The same description for every driver: the text only matters where kernels are built.
ProgramSource ClearFilter::programSource(Host &, const ContextPtr &, const PixelFormat &) {
    return packedSource("Clear");
}

void ClearFilter::dispatchGpu(Host &, GPGPULayer &target, void *const *) {
    GPGPUContext *ctx = target.context;
    if (!ctx || !ctx->driver || !target.memory || !target.dataRect.hasPixels())
        return;
    ctx->driver->clear(ctx->host, ctx->driverContext, target.dataRect, target.memory);
}

ProgramSource CopyAlphaFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return onOpenCl(ctx) ? packedSource("CopyAlpha") : ProgramSource();
}

ProgramSource RampFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return onOpenCl(ctx) ? packedSource(params.isSolid() ? "Solid" : "Ramp") : ProgramSource();
}

} // namespace Vek::IP
