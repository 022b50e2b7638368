/*
 * Describes the packed "Extend" program to the GPU side, or returns an empty description when
 * there is no context or its driver does not build OpenCL programs.
 */
#include "filters/spatial/ExtendFilter.h"

#include "gpu/Driver.h"
#include "gpu/ProgramTables.h"

namespace Vek::IP {

ProgramSource ExtendFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    if (!ctx || !Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return ProgramSource();
    ProgramSource source;
    source.name = "Extend";
    source.table = Vek::GPGPU::packedProgram("Extend");
    return source;
}

} // namespace Vek::IP
