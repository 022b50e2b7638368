#pragma once

// The OpenGL instance of the driver table: fragment programs drawn into rectangle textures
// through framebuffer objects, on contexts of the platform's context layer.

#include "gpu/Driver.h"

namespace Vek::GPGPU {

// The process's one OpenGL table; callers compare a context's table with it.
const Driver &openGLDriver();

} // namespace Vek::GPGPU
