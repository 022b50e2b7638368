#pragma once

// Sharing with OpenGL where the OpenCL platform offers no sharing extension: a GL texture,
// buffer or renderbuffer adopted by the OpenCL driver (source kinds 9, 10 and 11) becomes a
// plain device image or buffer tied to the GL object. Putting it in use (Driver::beginMemoryUse) copies the GL
// pixels into it, in the GL context current on the calling thread; ending the use
// (Driver::endMemoryUse) copies back what the device wrote since. The GL entry points are
// looked up in the process at run time: without GL loaded there is nothing to share with.

#include "gpu/Driver.h"

namespace Vek::GPGPU::OpenCL {

// Whether the process has the GL entry points the copies need and the calling thread a
// current GL context to copy in.
bool glCopyLayerAvailable();

// The table with the slots that create, use, write and free memory wrapped so that GL-tied
// objects are copied at the start and end of their use.
Driver withGlCopyLayer(const Driver &table);

} // namespace Vek::GPGPU::OpenCL
