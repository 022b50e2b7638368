#pragma once

// Kernel runs of the OpenCL driver: the memory checks, the image and named arguments, the
// work sizes, and the enqueue, ordered after the work the run depends on.

#include <array>
#include <cstdint>

#include "gpu/Driver.h"
#include "gpu/opencl/CLProgram.h"

namespace Vek::GPGPU::OpenCL {

struct WorkSizes {
    std::array<std::uint64_t, 3> global{0, 0, 1};
    std::array<std::uint64_t, 3> local{0, 0, 0};
    int dimensions = 2;
};

// The global and local sizes for the work rectangle, the program's kernel limits, the
// device limits (largest group, largest item per dimension) and the "global" and "local"
// arguments of the list. Throws for a local size beyond a limit.
WorkSizes chooseWorkSizes(const Vek::IP::Rect &work, const OpenCL_Program &program, std::uint64_t maxGroup,
                          const std::array<std::uint64_t, 3> &maxItems, const Vek::IP::KernelArgument *arguments);

// Driver slots 29 and 30.
int runProgram(Host *host, void *context, void *program, const Vek::IP::Rect &work, void *output, void *const *inputs,
               int inputCount, const Vek::IP::KernelArgument *arguments, void *);
int runVariant(Host *host, void *context, void *program, const Vek::IP::Rect &work, void *output, void *mesh,
               void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments, void *);

} // namespace Vek::GPGPU::OpenCL
