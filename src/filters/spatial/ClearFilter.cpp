/*
 * Produces zeros by clearing the output layer in processCpu, with no passes and no inputs read.
 * Its bounds are infinite, so it can cover whichever region is requested.
 */
#include "filters/spatial/ClearFilter.h"

#include "core/Exception.h"
#include "graph/FilterCodes.h"

namespace Vek::IP {

ClearFilter::ClearFilter() = default;
ClearFilter::~ClearFilter() = default;

unsigned ClearFilter::passCount() {
    return 0;
}

int ClearFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

// The GPU side needs no program of its own: the driver clears the memory.
int ClearFilter::gpuMode(const GPGPUContext *ctx) {
    return gpuUsable(ctx) ? GpuMode::Gpu : GpuMode::Cpu;
}

// No input is read, so sharing memory with one cannot change the result.
bool ClearFilter::supportsInPlace(int) {
    return true;
}

const char *ClearFilter::name() {
    return "clear";
}

Rect ClearFilter::bounds() {
    return Rect::infinite();
}

std::string ClearFilter::boundsExpression() {
    return "infinite";
}

void ClearFilter::processCpu(Host &, Layer *output, Layer *const *) {
    // An output without storage or pixels is left alone.
    if (output && output->data() && output->dataRect().hasPixels())
        output->clear();
}

void ClearFilter::buildGpuProgram(Host &, const ContextPtr &, const PixelFormat &) {}

} // namespace Vek::IP
