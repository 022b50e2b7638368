#pragma once

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"

namespace Vek::IP {

// The edge-extension copy, one instance per pixel format: every pixel (x, y) of the band
// takes the input pixel at (x, y) clamped into the input's data rectangle, samples copied
// as stored. Only pixels inside both the band and the output's data rectangle are written;
// the input is read only inside its data rectangle, and an input without pixels is never
// read: the band is cleared to zero instead. Reports progress after every 32nd row of the
// band (not after its last row). Always answers true.
#define VEK_EXTEND_KERNEL_DECL(suffix, kind, red, white)                                                               \
    bool extendKernel_##suffix(const ImageRef &out, const ImageRef &in, const Rect &band,                              \
                               Vek::Image::Progress &progress);
VEK_FOR_EACH_PIXEL_FORMAT(VEK_EXTEND_KERNEL_DECL)
#undef VEK_EXTEND_KERNEL_DECL

// The instance for a format suffix.
using ExtendKernel = bool (*)(const ImageRef &out, const ImageRef &in, const Rect &band,
                              Vek::Image::Progress &progress);
ExtendKernel extendKernelFor(FormatSuffix format);

// Bytes per pixel of a four-channel pixel in the given format.
int extendPixelBytes(FormatSuffix format);

} // namespace Vek::IP
