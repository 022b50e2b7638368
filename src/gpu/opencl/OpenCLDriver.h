#pragma once

// The OpenCL instance of the driver table, over the entry points of OpenCLApi.h and the
// context record of CLDriverContext.h.

#include "gpu/Driver.h"

namespace Vek::GPGPU {

// The process's one OpenCL table; callers compare a context's table with it.
const Driver &openCLDriver();

// The source file name recorded with every deferred failure of the driver.
inline constexpr const char *kOpenCLDriverFile = "VekGPGPU_OpenCL";

} // namespace Vek::GPGPU
