#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filters/motion/DISParams.h"
#include "graph/Filter.h"

namespace Vek::IP {

class ResizeFilter;
struct DISReferencePyramid;

// Dense optical flow between two frames by dense inverse search: a coarse-to-fine pyramid,
// a sparse grid of 8 x 8 patches whose displacements are found by inverse-compositional
// Gauss-Newton descent, and a densification into one displacement per pixel.
//
// Output: four-channel float {u, v, 0, 0}, in pixels of the full-size frame, from a pixel
// of input 0 (the reference frame) to the matching place in input 1: input 1 at
// (x + u, y + v) matches input 0 at (x, y). Both frames are always rendered whole.
//
// The result depends slightly on the host's thread count: the patch search propagates
// displacements only inside a band of patch rows.
class DISFilter : public Filter {
public:
    DISFilter(const FilterBase::Ptr &input0, const FilterBase::Ptr &input1, const DISParams &params);
    ~DISFilter() override;

    unsigned passCount() override;
    bool equals(FilterBase &other) override;
    PixelFormat outputFormat(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    bool imagesAlways() override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    std::uint64_t extraGpuMemory(const GPGPUContext *ctx, const Rect &region, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    std::string boundsExpression() override;
    Rect inputRegion(const Rect &region, int input) override;
    void planningHook() override;
    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;

    const DISParams &parameters() const { return params; }
    // The pyramid of the node's current bounds.
    DISLevels levels();

    // The pyramid resizer: no node of the graph; between uses it has no input.
    std::shared_ptr<ResizeFilter> resize;

    // The GPU kernels besides the densification, which sits in the node's own program.
    std::shared_ptr<GPGPUProgram> tensorXProgram, tensorYProgram, searchFwd1Program, searchFwd2Program,
        searchBwd1Program, searchBwd2Program, sobelXProgram, sobelYProgram, upscale1Program, upscale2Program,
        greyProgram;
    // GPU build settings: the patch-row stages' work-group width and what the device offers.
    std::int32_t workGroupSize = 32;
    bool lockStep = false;
    bool haveAsmPtx = false;
    bool haveSubgroups = false;

    // The option string of the patch-row stages.
    std::string searchOptions() const;
    // The settings from the driver's answers, then the twelve kernels built in order; a
    // failed build is tried once more without the inline assembly, then left unbuilt.
    void buildKernels(const ContextPtr &ctx);

private:
    DISParams params;
    // The grey and gradient pyramid of input 0 as this render built it. Every flow of a
    // render from the same reference frame shares one (the deflicker aligns up to twenty
    // neighbours to one frame); a new render drops it.
    std::shared_ptr<DISReferencePyramid> reference;
};

} // namespace Vek::IP
