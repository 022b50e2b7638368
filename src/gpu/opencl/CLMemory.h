#pragma once

// The OpenCL driver's memory objects: host memory, device images, and pitched buffers that
// stand in for images on devices without them; the mapping of pixel formats to OpenCL
// image formats; and the memory slots of the driver table.
//
// Every command these slots enqueue completes before the slot returns, in either queue
// mode, so no object carries events between calls.

#include <cstdint>

#include "gpu/Driver.h"
#include "gpu/opencl/CLDriverContext.h"

namespace Vek::GPGPU {

struct CLMemory : DriverMemoryHead {
    CLMemory() = default;
    ~CLMemory() override;

    std::int32_t access = AccessMode::ReadWrite;
    cl_mem object = nullptr;
    std::uint64_t bufferSize = 0;
    std::int32_t sourceKind = 0; // 0: made by the driver
    bool accounted = false;      // counted in the pool's bytes

    void releaseObjects() noexcept;
};

namespace OpenCL {

// Whether the device holds the format as an image with these memory flags.
bool formatSupportedCore(const CLDriverContext &c, const Vek::IP::PixelFormat &format, cl_mem_flags flags);
// The OpenCL image format of a pixel format; "CL_IMAGE_FORMAT_NOT_SUPPORTED" when none.
cl_image_format imageFormatFor(const CLDriverContext &c, const Vek::IP::PixelFormat &format, cl_mem_flags flags);
// Row stride of a pitched buffer: whole rows of width rounded up to the pitch alignment.
std::int64_t pitchedRowBytes(const CLDriverContext &c, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format);

// Driver slots.
bool formatSupported(Host *host, void *context, const Vek::IP::PixelFormat &format, int access);
void *createImage(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format, int access);
void *createHostMemory(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                       void *pixels, std::int64_t rowBytes);
void *createSharedMemory(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                         void *source, int sourceKind, int access);
void freeMemory(Host *host, void *context, void *memory);
void upload(Host *host, void *context, void *memory, int useCode);
void clear(Host *host, void *context, const Vek::IP::Rect &rect, void *memory);
int memoryInfo(Host *host, void *context, void *memory, int selector, void *out);
void memoryFlag(Host *host, void *context, void *memory, int selector, std::int32_t value, void *arg);

} // namespace OpenCL
} // namespace Vek::GPGPU
