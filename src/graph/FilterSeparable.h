#pragma once

#include <cstdint>
#include <memory>

#include "graph/Filter.h"

namespace Vek::IP {

class GPGPUContext;
class GPGPULayer;

// Base of filters that work in two one-dimensional passes: the first along rows from the
// inputs into an intermediate image (processBand, row bands), the second along columns
// from the intermediate into the output (processSecondPassBand, column bands). A derived
// class may split the passes over two nodes and tell each which one to run.
class FilterSeparable : public Filter {
public:
    FilterSeparable();
    ~FilterSeparable() override;

    unsigned passCount() override;
    bool supportsInPlace(int input) override;
    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;
    // Both passes run through a device intermediate image that spans the output's columns
    // and input 0's rows; a single pass writes the target directly.
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;

    // CPU second pass over one column band of the output; reads inputLayers[0], which is the
    // intermediate when the node runs both passes.
    virtual void processSecondPassBand(const Rect &band, std::uintptr_t context) = 0;
    // GPU passes: (host, output GPU layer, device image to write, input device images).
    virtual void dispatchFirstPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) = 0;
    virtual void dispatchSecondPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) = 0;
    // The device memory of the intermediate of a node that runs both passes: rectangle r
    // (exchanged x and y when transposedIntermediate is set) in input 0's format, an image; a
    // derived class may keep it in the form its second pass reads.
    virtual void *createGpuIntermediate(GPGPUContext &context, const Rect &r, const PixelFormat &format);

    // The node that runs the first pass when a derived class split its passes; owned here.
    std::shared_ptr<FilterBase> firstPassNode;
    // 0: both passes; 1: first pass only; 2: second pass only; any other value: no pass.
    std::int32_t passMode = 0;
    // The node sets up and advances level 0 of the render statistics for its passes.
    bool reportPasses = true;
    // The GPU intermediate image is stored with x and y exchanged.
    bool transposedIntermediate = false;

protected:
    // Runs processSecondPassBand over column bands of the current output.
    void runColumnBands();

private:
    void startPassStats();
    void advancePassStats();
};

} // namespace Vek::IP
