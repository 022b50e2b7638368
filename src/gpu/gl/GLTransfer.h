#pragma once

// Moving pixels between the OpenGL driver's memory objects: uploads for a use, copies
// between any two kinds, clears. Channel orders GL cannot transfer, and white levels below
// full scale, are converted on the GPU by the built-in reorder-and-scale pass.

#include "gpu/gl/GLMemory.h"

namespace Vek::GL {

void upload(Vek::GPGPU::Host *host, void *context, void *memory, int useCode);
void copy(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &source, const Vek::IP::Rect &destination,
          void *sourceMemory, void *destinationMemory);
void clear(Vek::GPGPU::Host *host, void *context, const Vek::IP::Rect &rect, void *memory);
// Reads the pixels rendered into source (a texture with a framebuffer, or a drawable) into
// the mesh target's vertex buffer.
void meshReadBack(Vek::GPGPU::Host *host, GLDriverContext &c, GLMemory &source, GLMemory &mesh);

} // namespace Vek::GL
