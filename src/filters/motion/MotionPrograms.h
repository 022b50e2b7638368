#pragma once

// The description of a motion filter's packed OpenCL program: offered to the OpenCL driver
// only; any other driver (or none) gets the empty description, which offers no program.

#include "gpu/Driver.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramTables.h"

namespace Vek::IP {

inline ProgramSource motionProgram(const std::shared_ptr<GPGPUContext> &ctx, const char *name,
                                   const char *kernel = nullptr) {
    if (!ctx || !Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return ProgramSource();
    ProgramSource source;
    source.table = Vek::GPGPU::packedProgram(name);
    if (!source.table)
        return ProgramSource();
    source.name = name;
    if (kernel)
        source.kernel = kernel;
    return source;
}

} // namespace Vek::IP
