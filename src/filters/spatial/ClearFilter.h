#pragma once

#include "graph/FilterBase.h"

namespace Vek::IP {

// An image of zeros over the whole plane: transparent black in every layer format. The
// deflicker graph hands it to the high-pass recombination as the input it subtracts.
class ClearFilter final : public FilterBase {
public:
    ClearFilter();
    ~ClearFilter() override;

    unsigned passCount() override;
    int fusionKind() override;
    int gpuMode(const GPGPUContext *ctx) override;
    bool supportsInPlace(int input) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    std::string boundsExpression() override;
    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;
};

} // namespace Vek::IP
