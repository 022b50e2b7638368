#pragma once

// What the temporal filters share: the float form of a format, their GPU description, and
// the checked kernel view of a band's layers.

#include <cstdint>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/PixelFormat.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramSource.h"
#include "gpu/ProgramTables.h"
#include "graph/Filter.h"
#include "graph/Layer.h"

namespace Vek::IP {

// The format with four channels of float samples, every other field (order, rows) kept:
// the running sums and differences of the temporal average.
PixelFormat temporalFloatFormat(const PixelFormat &format);

// The float format suffix with the same channel order as `layerFormat`.
FormatSuffix temporalFloatSuffix(FormatSuffix layerFormat);

// The GPU description of a temporal node on an OpenCL context: the table of the node's
// kernel, named after it; nothing on any other context (one without a driver included).
ProgramSource temporalProgramSource(const GPGPUContext *ctx, const char *kernel);

// One float kernel argument.
KernelArgument floatKernelArgument(const char *name, float value);

// The reference of one of a band's images (Filter::bandArguments) that the kernel reads in
// format `expected`: an empty one (read as zero) for an image without pixels; an image in
// any other format is refused with Vek::Exception naming `where`, so a kernel never walks
// memory of another layout than it reads.
ImageRef temporalImage(const KernelImage &image, FormatSuffix expected, const char *where);

// The format suffix of a band's deciding layer (an input or the output), refused when no
// kernel instance exists for it.
FormatSuffix temporalDecidingFormat(const Layer *layer, const char *where);

} // namespace Vek::IP
