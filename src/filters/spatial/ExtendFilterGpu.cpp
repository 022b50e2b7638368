#include "filters/spatial/ExtendFilter.h"

#include "gpu/ProgramTables.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace Vek::IP {

ProgramSource ExtendFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    if (!ctx || ctx->driver != &Vek::GPGPU::openCLDriver())
        return ProgramSource();
    ProgramSource source;
    source.name = "Extend";
    source.table = Vek::GPGPU::packedProgram("Extend");
    return source;
}

} // namespace Vek::IP
