// The GPU half of the motion mask: its program and its run, in 32 x 32 tiles with images or in
// row segments on buffers.

#include "core/Exception.h"
#include "filters/motion/DetectMotionFilter.h"
#include "filters/motion/MotionPrograms.h"
#include "gpu/DriverCodes.h"
#include "gpu/DriverGuards.h"

namespace Vek::IP {

ProgramSource DetectMotionFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return motionProgram(ctx, "DetectMotion", multAdd ? "TemporalMultAddDetectMotion" : "DetectMotion");
}

void DetectMotionFilter::dispatchGpu(Host &, GPGPULayer &target, void *const *inputMemory) {
    if (!program || !program->driverProgram || !program->context)
        throw Exception("DetectMotionFilter", "the GPU program is not built");
    std::vector<KernelArgument> named;
    kernelArguments(named);
    const ProgramCall call = ProgramCall::withData(*program, target.dataRect, target.memory);
    const Rect &r = target.dataRect;
    const auto groups = [&r](std::uint32_t span, bool across) {
        const std::int32_t lo = across ? r.x0 : r.y0, hi = across ? r.x1 : r.y1;
        return hi >= lo ? (std::uint32_t(hi) - std::uint32_t(lo) + span - 1u) / span : 0u;
    };
    // With images, one work-group of 256 x 1 work items per 32 x 32 tile of the output.
    // Without (the program then works on buffers), one work item per segment of 64 pixels of
    // 32 rows, the group left to the driver.
    const bool buffers = call.driver->query(call.host, call.driverContext, DriverQuery::BuffersOnly, nullptr) > 0;
    std::vector<KernelArgument> arguments(1);
    arguments[0].name = "global";
    arguments[0].type = ArgumentType::Int2;
    if (buffers) {
        arguments[0].values[0].i = std::int32_t(groups(64u, true));
        arguments[0].values[1].i = std::int32_t(groups(32u, false));
    } else {
        arguments[0].values[0].i = std::int32_t(groups(32u, true) * 256u);
        arguments[0].values[1].i = std::int32_t(groups(32u, false));
        KernelArgument local;
        local.name = "local";
        local.type = ArgumentType::Int2;
        local.values[0].i = 256;
        local.values[1].i = 1;
        arguments.push_back(local);
    }
    arguments.insert(arguments.end(), named.begin(), named.end());
    arguments.push_back(KernelArgument());
    // Without image objects the program is made for one sample type: the frame's, the
    // narrowest of the run's images (the running sum and the step's output are floats).
    call.driver->programParameter(call.host, call.driverContext, call.program, 2, -1);
    void *const images[] = {inputMemory[0], inputMemory[1]};
    Vek::GPGPU::runDriverProgram(call.driver, call.host, call.driverContext, call.program, *call.output,
                                 call.outputMemory, images, 2, arguments.data(), nullptr);
}

} // namespace Vek::IP
