// The GPU half of the motion mask: its program and its run in 32 x 32 tiles.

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
    // One work-group of 256 x 1 work items per 32 x 32 tile of the output, whatever the
    // context keeps its images in.
    const Rect &r = target.dataRect;
    const auto tiles = [](std::int32_t lo, std::int32_t hi) {
        return hi >= lo ? (std::uint32_t(hi) - std::uint32_t(lo) + 31u) / 32u : 0u;
    };
    std::vector<KernelArgument> arguments(2);
    arguments[0].name = "global";
    arguments[0].type = ArgumentType::Int2;
    arguments[0].values[0].i = std::int32_t(tiles(r.x0, r.x1) * 256u);
    arguments[0].values[1].i = std::int32_t(tiles(r.y0, r.y1));
    arguments[1].name = "local";
    arguments[1].type = ArgumentType::Int2;
    arguments[1].values[0].i = 256;
    arguments[1].values[1].i = 1;
    arguments.insert(arguments.end(), named.begin(), named.end());
    arguments.push_back(KernelArgument());
    // Without image objects the program is made for one sample type: the frame's, the
    // narrowest of the run's images (the running sum and the step's output are floats).
    call.driver->programParameter(call.host, call.driverContext, call.program,
                                  Vek::GPGPU::ProgramParameter::VariantFormatSource, -1);
    void *const images[] = {inputMemory[0], inputMemory[1]};
    Vek::GPGPU::runDriverProgram(call.driver, call.host, call.driverContext, call.program, *call.output,
                                 call.outputMemory, images, 2, arguments.data(), nullptr);
}

} // namespace Vek::IP
