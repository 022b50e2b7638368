#pragma once

// Pixel copies of the OpenCL driver between any two of its memory objects (host memory,
// images, pitched buffers), over sub-rectangles, with the conversions a change of sample
// type, channel order or white level needs. Conversions run in copy kernels the driver
// writes itself, one shape per pairing of buffer and image sides; each distinct kernel is
// built once per context.

#include <array>
#include <string>

#include "gpu/Driver.h"
#include "gpu/opencl/CLMemory.h"

namespace Vek::GPGPU::OpenCL {

// Maximum value over the full scale of the sample type; 1 for float types or no maximum.
double whiteRatio(const Vek::IP::PixelFormat &f);
// Equal channel counts, sample types, channel orders (ignored for one channel) and white
// ratios: pixels of one format are bytes of the other.
bool samePixelLayout(const Vek::IP::PixelFormat &a, const Vek::IP::PixelFormat &b);
// Index i names the source channel (in memory order) that lands in channel i of the result.
std::array<int, 4> swizzleBetween(std::uint8_t sourceOrder, std::uint8_t destinationOrder);
// The conversion of a value loaded from a sample of S into one of T (both of one channel
// count, half worked on as float) in a copy kernel: the kernel writes the opening, then "("
// the value ")", then the closing. Floats and integers convert through the full scale of
// the integer type (rounded half to even and saturated towards integers); 16 into 8 bits
// of one signedness shift by 8 and 8 into 16 bits multiply by 257; between signed and
// unsigned integers the value goes through float.
std::string conversionExpression(const Vek::IP::PixelFormat &S, const Vek::IP::PixelFormat &T);
std::string conversionClosing(const Vek::IP::PixelFormat &S, const Vek::IP::PixelFormat &T);
// The key of a copy kernel in the context's program map.
std::string copyProgramName(const CLMemory &source, const CLMemory &destination, const std::array<int, 4> &swizzle,
                            float scale);

// Driver slot 20.
void copy(Host *host, void *context, const Vek::IP::Rect &source, const Vek::IP::Rect &destination, void *sourceMemory,
          void *destinationMemory);

} // namespace Vek::GPGPU::OpenCL
