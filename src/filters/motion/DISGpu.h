#pragma once

// The GPU half of the optical flow after the pyramid's level images exist: per level the
// grey planes and gradients, then coarse to fine the patch sums, the two search sweeps, the
// densification and the upscaling, and at the end the flow written into the output. Every
// plane is a pitched device buffer the pipeline owns until it is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/motion/DISParams.h"
#include "gpu/GpuTypes.h"

namespace Vek::IP {

class DISFilter;

class DisGpuPipeline {
public:
    // The node supplies the built programs and its patch stride and iteration count; the
    // planes take the output's format with one channel; `advance` is called once per
    // finished step (five times a level).
    DisGpuPipeline(DISFilter &node, GPGPUContext &context, const DISLevels &levels, const PixelFormat &outputFormat,
                   std::function<void()> advance);
    ~DisGpuPipeline();
    DisGpuPipeline(const DisGpuPipeline &) = delete;
    DisGpuPipeline &operator=(const DisGpuPipeline &) = delete;

    // Grey planes and gradients of level L from the two level images (device memory over
    // {0, 0, W >> L, H >> L}).
    void addLevel(std::int32_t level, void *levelImage0, void *levelImage1);
    // The search from the coarsest level down, then the finest flow scaled up into the
    // output memory over its rectangle.
    void solve(void *outputMemory, const Rect &outputRect);

    // The kernels run so far, in order.
    const std::vector<std::string> &runs() const { return runs_; }
    // The device memory of a plane by its name ("grey0", "patchFlowX", "rowXX", ...; level
    // planes of the given level), or null.
    void *planeMemory(const std::string &name, std::int32_t level) const;

private:
    struct Plane;
    using PlanePtr = std::unique_ptr<Plane>;
    struct Level {
        PlanePtr grey0, grey1, grey1Ext, gradX, gradY, flowX, flowY;
    };

    PlanePtr makePlane(const Rect &rect, int type);
    void run(const std::shared_ptr<GPGPUProgram> &program, const char *kernel, void *output, const Rect &rect,
             std::vector<void *> inputs, std::vector<KernelArgument> arguments);

    DISFilter &node_;
    GPGPUContext &context_;
    DISLevels levels_;
    std::function<void()> advance_;
    std::int32_t stride_, iterations_;
    PixelFormat floatFormat_, shortFormat_, byteFormat_;
    PlanePtr patchFlowX_, patchFlowY_, patchXX_, patchYY_, patchXY_, patchX_, patchY_;
    PlanePtr rowXX_, rowYY_, rowXY_, rowX_, rowY_;
    std::vector<Level> level_;
    std::vector<std::string> runs_;
};

} // namespace Vek::IP
