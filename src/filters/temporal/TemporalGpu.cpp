#include "filters/temporal/TemporalCommon.h"

#include "gpu/ProgramTables.h"

namespace Vek::IP {

namespace {
// The driver query that only the OpenCL driver answers with a positive number.
constexpr int kQueryOpenClUsable = 1047;
} // namespace

// Each kernel is a table of its own (its last piece is its kernel, as fusion needs), so the
// program takes the kernel's name: one name for all of them would let the first kernel's
// build stand in for the others in the context's program cache.
ProgramSource temporalProgramSource(const GPGPUContext *ctx, const char *kernel) {
    if (!ctx || !ctx->driver || !ctx->driver->query ||
        ctx->driver->query(ctx->host, ctx->driverContext, kQueryOpenClUsable, nullptr) <= 0)
        return ProgramSource();
    ProgramSource source;
    source.name = kernel;
    source.kernel = kernel;
    source.table = Vek::GPGPU::packedProgram(kernel);
    return source;
}

} // namespace Vek::IP
