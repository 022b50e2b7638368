#include "gpu/opencl/CLMemory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/GpuLog.h"
#include "gpu/HostPixels.h"
#include "graph/Exception.h"

namespace Vek::GPGPU {

using Vek::IP::PixelFormat;
using Vek::IP::Rect;

CLMemory::~CLMemory() {
    releaseObjects();
}

void CLMemory::releaseObjects() noexcept {
    if (object != nullptr && OpenCL::cl().releaseMemObject(object) != CL_SUCCESS)
        logGpuFailure("clReleaseMemObject", "failed");
    object = nullptr;
    bufferSize = 0;
    sourceKind = 0;
}

namespace OpenCL {

namespace {

constexpr std::uint8_t kIdentityOrder = 27;
constexpr std::uint8_t kBgraOrder = 147;
constexpr std::uint8_t kArgbOrder = 108;
constexpr std::uint8_t kAbgrOrder = 228;

CLDriverContext &record(void *context) {
    return *static_cast<CLDriverContext *>(context);
}

cl_mem_flags flagsFor(int access) {
    switch (access) {
    case AccessMode::ReadOnly:
        return CL_MEM_READ_ONLY;
    case AccessMode::WriteOnly:
        return CL_MEM_WRITE_ONLY;
    default:
        return CL_MEM_READ_WRITE;
    }
}

int channelsOf(cl_channel_order order) {
    switch (order) {
    case CL_R:
    case CL_LUMINANCE:
        return 1;
    case CL_RG:
    case CL_RA:
        return 2;
    case CL_RGB:
        return 3;
    case CL_RGBA:
    case CL_BGRA:
    case CL_ARGB:
    case CL_ABGR:
        return 4;
    default:
        return 0;
    }
}

// The channel order byte an image format entry stands for; -1 for the entries of one and
// two channels, which take the requested order.
int orderOf(cl_channel_order order) {
    switch (order) {
    case CL_RGB:
    case CL_RGBA:
        return kIdentityOrder;
    case CL_BGRA:
        return kBgraOrder;
    case CL_ARGB:
        return kArgbOrder;
    case CL_ABGR:
        return kAbgrOrder;
    default:
        return -1;
    }
}

int sampleTypeOf(cl_channel_type type) {
    switch (type) {
    case CL_UNORM_INT8:
    case CL_UNSIGNED_INT8:
        return 0;
    case CL_SNORM_INT8:
    case CL_SIGNED_INT8:
        return 1;
    case CL_UNORM_INT16:
    case CL_UNSIGNED_INT16:
        return 2;
    case CL_SNORM_INT16:
    case CL_SIGNED_INT16:
        return 3;
    case CL_HALF_FLOAT:
        return 4;
    case CL_FLOAT:
        return 5;
    default:
        return -1;
    }
}

cl_channel_type channelTypeOf(std::int32_t type) {
    constexpr cl_channel_type types[] = {CL_UNORM_INT8,  CL_SNORM_INT8, CL_UNORM_INT16,
                                         CL_SNORM_INT16, CL_HALF_FLOAT, CL_FLOAT};
    return type >= 0 && type < 6 ? types[type] : CL_UNORM_INT8;
}

std::vector<cl_image_format> supportedFormats(const CLDriverContext &c, cl_mem_flags flags) {
    cl_uint count = 0;
    check(cl().getSupportedImageFormats(c.context, flags, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &count));
    std::vector<cl_image_format> formats(count);
    if (count > 0)
        check(cl().getSupportedImageFormats(c.context, flags, CL_MEM_OBJECT_IMAGE2D, count, formats.data(), &count));
    formats.resize(std::min<std::size_t>(count, formats.size()));
    return formats;
}

std::int64_t pixelBytes(const PixelFormat &f) {
    return f.channels * PixelFormat::sampleBytes(f.type);
}

std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) {
    return to == 0 ? v : (v + to - 1) / to * to;
}

using AllocationHook = bool (*)(Host *, void *, std::uint64_t, void *);

// Asks the host's hook, then the pool, for room after a failed allocation.
bool makeRoom(CLDriverContext &c, Host *host, std::uint64_t bytes) {
    if (c.hooks[0] != nullptr) {
        try {
            if (reinterpret_cast<AllocationHook>(c.hooks[0])(host, &c, bytes, c.hooks[9]))
                return true;
        } catch (...) {
        }
    }
    return c.pool.makeRoom(bytes, true);
}

template <typename Make> cl_mem createWithRetry(CLDriverContext &c, Host *host, std::uint64_t bytes, Make make) {
    for (;;) {
        cl_int status = CL_SUCCESS;
        cl_mem made = make(status);
        if (status == CL_MEM_OBJECT_ALLOCATION_FAILURE && makeRoom(c, host, bytes))
            continue;
        check(status);
        return made;
    }
}

cl_mem createImageObject(CLDriverContext &c, Host *host, cl_mem_flags flags, const cl_image_format &format,
                         const Rect &rect, std::int64_t hostRowBytes, void *hostPointer, std::uint64_t bytes) {
    return createWithRetry(c, host, bytes, [&](cl_int &status) -> cl_mem {
        if (c.atLeast12() && cl().createImage != nullptr) {
            cl_image_desc desc{};
            desc.image_type = CL_MEM_OBJECT_IMAGE2D;
            desc.image_width = static_cast<size_t>(rect.width());
            desc.image_height = static_cast<size_t>(rect.height());
            desc.image_row_pitch = hostPointer != nullptr ? static_cast<size_t>(hostRowBytes) : 0;
            return cl().createImage(c.context, flags, &format, &desc, hostPointer, &status);
        }
        return cl().createImage2D(c.context, flags, &format, static_cast<size_t>(rect.width()),
                                  static_cast<size_t>(rect.height()),
                                  hostPointer != nullptr ? static_cast<size_t>(hostRowBytes) : 0, hostPointer, &status);
    });
}

// Gives the record a device object of its own: an image, or a pitched buffer without
// image support. A format the device cannot hold as an image becomes RGBA, and the record
// says so, so that its channel count always matches what was made.
void createDeviceMemory(CLDriverContext &c, Host *host, CLMemory &m, int access) {
    m.releaseObjects();
    m.access = access;
    if (!m.rect.hasPixels())
        return;
    const cl_mem_flags flags = flagsFor(access);
    m.format.max = 0;
    if (c.ImageSupport) {
        cl_image_format format{CL_RGBA, channelTypeOf(m.format.type)};
        if (formatSupportedCore(c, m.format, flags)) {
            format = imageFormatFor(c, m.format, flags);
        } else {
            m.format.order = kIdentityOrder;
            m.format.channels = 4;
        }
        m.kind = MemoryKind::Image;
        m.rowBytes = static_cast<std::int32_t>(m.rect.width() * pixelBytes(m.format));
        const std::uint64_t bytes = static_cast<std::uint64_t>(m.rect.width()) * m.rect.height() * pixelBytes(m.format);
        m.object = createImageObject(c, host, flags, format, m.rect, 0, nullptr, bytes);
        return;
    }
    if (!formatSupportedCore(c, m.format, flags)) {
        m.format.order = kIdentityOrder;
        m.format.channels = 4;
    }
    m.kind = MemoryKind::Buffer;
    const std::int64_t stride = pitchedRowBytes(c, m.rect, m.format);
    m.rowBytes = static_cast<std::int32_t>(stride);
    m.bufferSize = static_cast<std::uint64_t>(stride) * roundUp(m.rect.height(), c.imagePitchAlignment);
    m.object = createWithRetry(c, host, m.bufferSize, [&](cl_int &status) {
        return cl().createBuffer(c.context, flags, m.bufferSize, nullptr, &status);
    });
}

void finishQueue(CLDriverContext &c) {
    check(cl().finish(c.queue));
}

// Host rows into the device object (blocking): pixel (rect.x0, rect.y0) of both.
void writeDevice(CLDriverContext &c, CLMemory &m, const void *pixels, std::int64_t hostRowBytes) {
    const size_t w = static_cast<size_t>(m.rect.width()), h = static_cast<size_t>(m.rect.height());
    const size_t origin[3] = {0, 0, 0};
    if (m.kind == MemoryKind::Image) {
        const size_t region[3] = {w, h, 1};
        check(cl().enqueueWriteImage(c.queue, m.object, CL_TRUE, origin, region, static_cast<size_t>(hostRowBytes), 0,
                                     pixels, static_cast<cl_uint>(c.pendingEvents.size()),
                                     c.pendingEvents.empty() ? nullptr : c.pendingEvents.data(), nullptr));
    } else {
        const size_t region[3] = {w * static_cast<size_t>(pixelBytes(m.format)), h, 1};
        check(cl().enqueueWriteBufferRect(c.queue, m.object, CL_TRUE, origin, origin, region,
                                          static_cast<size_t>(m.rowBytes), 0, static_cast<size_t>(hostRowBytes), 0,
                                          pixels, static_cast<cl_uint>(c.pendingEvents.size()),
                                          c.pendingEvents.empty() ? nullptr : c.pendingEvents.data(), nullptr));
    }
}

void readDevice(CLDriverContext &c, const CLMemory &m, void *pixels, std::int64_t hostRowBytes,
                std::int64_t deviceRowBytes) {
    const size_t w = static_cast<size_t>(m.rect.width()), h = static_cast<size_t>(m.rect.height());
    const size_t origin[3] = {0, 0, 0};
    if (m.kind == MemoryKind::Image) {
        const size_t region[3] = {w, h, 1};
        check(cl().enqueueReadImage(c.queue, m.object, CL_TRUE, origin, region, static_cast<size_t>(hostRowBytes), 0,
                                    pixels, static_cast<cl_uint>(c.pendingEvents.size()),
                                    c.pendingEvents.empty() ? nullptr : c.pendingEvents.data(), nullptr));
    } else {
        const size_t region[3] = {w * static_cast<size_t>(pixelBytes(m.format)), h, 1};
        check(cl().enqueueReadBufferRect(c.queue, m.object, CL_TRUE, origin, origin, region,
                                         static_cast<size_t>(deviceRowBytes), 0, static_cast<size_t>(hostRowBytes), 0,
                                         pixels, static_cast<cl_uint>(c.pendingEvents.size()),
                                         c.pendingEvents.empty() ? nullptr : c.pendingEvents.data(), nullptr));
    }
}

// Whether the host pixels need a value conversion on their way to the device.
bool needsConversion(const CLDriverContext &c, const PixelFormat &f) {
    static constexpr std::int32_t fullScale[] = {255, 127, 65535, 32767};
    if (f.max != 0 && (f.type < 0 || f.type > 3 || f.max != fullScale[f.type]))
        return true;
    return !formatSupportedCore(c, f, CL_MEM_READ_ONLY);
}

} // namespace

bool formatSupportedCore(const CLDriverContext &c, const PixelFormat &f, cl_mem_flags flags) {
    if (!c.ImageSupport)
        return f.channels == 4 && f.order == kIdentityOrder;
    if (f.channels == 4 && (f.order == kIdentityOrder || (f.order == kBgraOrder && f.type == 0)))
        return true;
    for (const cl_image_format &e : supportedFormats(c, flags)) {
        const int channels = channelsOf(e.image_channel_order);
        if (channels != f.channels)
            continue;
        const int order = orderOf(e.image_channel_order);
        if (order >= 0 && order != f.order)
            continue;
        if (sampleTypeOf(e.image_channel_data_type) == f.type)
            return true;
    }
    return false;
}

cl_image_format imageFormatFor(const CLDriverContext &c, const PixelFormat &f, cl_mem_flags flags) {
    const cl_channel_type type = channelTypeOf(f.type);
    const auto refuse = [] { return Vek::Exception("OpenCL error", "CL_IMAGE_FORMAT_NOT_SUPPORTED"); };
    if (f.channels == 3) {
        if (!formatSupportedCore(c, f, flags))
            throw refuse();
        return {CL_RGB, type};
    }
    if (f.channels == 1 || f.channels == 2) {
        bool any = false, luminance = false;
        for (const cl_image_format &e : supportedFormats(c, flags)) {
            if (channelsOf(e.image_channel_order) == f.channels)
                any = true;
            if (e.image_channel_order == CL_LUMINANCE && e.image_channel_data_type == type)
                luminance = true;
        }
        if (!any)
            throw refuse();
        if (f.channels == 2)
            return {CL_RA, type};
        return {luminance ? static_cast<cl_channel_order>(CL_LUMINANCE) : static_cast<cl_channel_order>(CL_R), type};
    }
    switch (f.order) {
    case kBgraOrder:
        return {CL_BGRA, type};
    case kArgbOrder:
        return {CL_ARGB, type};
    case kAbgrOrder:
        return {CL_ABGR, type};
    default:
        return {CL_RGBA, type};
    }
}

std::int64_t pitchedRowBytes(const CLDriverContext &c, const Rect &rect, const PixelFormat &format) {
    return pixelBytes(format) * static_cast<std::int64_t>(roundUp(rect.width(), c.imagePitchAlignment));
}

bool formatSupported(Host *, void *context, const PixelFormat &format, int access) {
    if (format.channels == 3)
        return false;
    return formatSupportedCore(record(context), format, flagsFor(access));
}

void *createImage(Host *host, void *context, const Rect &rect, const PixelFormat &format, int access) {
    CLDriverContext &c = record(context);
    if (!c.ImageSupport)
        return createSharedMemory(host, context, rect, format, nullptr, SourceKind::ClBuffer, access);
    PixelFormat adjusted = format;
    if (adjusted.channels == 3 || !formatSupportedCore(c, adjusted, flagsFor(access)))
        adjusted.order = kIdentityOrder;
    adjusted.max = 0;
    if (DriverMemoryHead *pooled = c.pool.takeMatching(rect, adjusted, MemoryKind::Image))
        return pooled;
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = adjusted;
    m->kind = MemoryKind::Image;
    createDeviceMemory(c, host, *m, access);
    c.pool.account(m.get());
    m->accounted = true;
    return m.release();
}

void *createHostMemory(Host *, void *, const Rect &rect, const PixelFormat &format, void *pixels,
                       std::int64_t rowBytes) {
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = format;
    m->kind = MemoryKind::HostMemory;
    auto *p = static_cast<std::uint8_t *>(pixels);
    if (rowBytes < 0 && rect.hasPixels()) {
        // Bottom-up rows become top-down rows read from the last one; the flag says so.
        p += (rect.height() - 1) * rowBytes;
        rowBytes = -rowBytes;
        m->format.flags ^= PixelFormat::kBottomUp;
    }
    m->pixels = p;
    m->rowBytes = static_cast<std::int32_t>(rowBytes);
    return m.release();
}

void *createSharedMemory(Host *host, void *context, const Rect &rect, const PixelFormat &format, void *source,
                         int sourceKind, int access) {
    CLDriverContext &c = record(context);
    if (source == nullptr && sourceKind == SourceKind::ClBuffer) {
        if (DriverMemoryHead *pooled = c.pool.takeMatching(rect, format, MemoryKind::Buffer))
            return pooled;
        auto m = std::make_unique<CLMemory>();
        m->rect = rect;
        m->format = format;
        const bool images = c.ImageSupport;
        c.ImageSupport = false; // a pitched buffer whatever the device
        try {
            createDeviceMemory(c, host, *m, access);
        } catch (...) {
            c.ImageSupport = images;
            throw;
        }
        c.ImageSupport = images;
        c.pool.account(m.get());
        m->accounted = true;
        return m.release();
    }
    if (source == nullptr)
        return nullptr;
    // Existing OpenCL objects are adopted with a reference of their own.
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = format;
    m->access = access;
    switch (sourceKind) {
    case SourceKind::ClImage:
        m->object = *static_cast<cl_mem *>(source);
        m->kind = MemoryKind::Image;
        m->rowBytes = static_cast<std::int32_t>(rect.width() * pixelBytes(format));
        break;
    case SourceKind::ClBuffer:
    case SourceKind::ClBufferAsImage:
        m->object = static_cast<cl_mem>(source);
        m->kind = MemoryKind::Buffer;
        m->rowBytes = static_cast<std::int32_t>(pitchedRowBytes(c, rect, format));
        break;
    case SourceKind::ClBufferWithStride:
    case SourceKind::ClBufferWithStrideAsImage: {
        const auto *pair = static_cast<const std::int64_t *>(source);
        m->object = reinterpret_cast<cl_mem>(pair[0]);
        m->kind = MemoryKind::Buffer;
        m->rowBytes = static_cast<std::int32_t>(pair[1]);
        break;
    }
    default:
        return nullptr;
    }
    check(cl().retainMemObject(m->object));
    m->sourceKind = sourceKind;
    return m.release();
}

void freeMemory(Host *host, void *context, void *memory) {
    if (memory == nullptr)
        return;
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    if (m->kind == MemoryKind::HostMemory) {
        freeHostPixels(host, context, m);
        return;
    }
    if (m->object != nullptr && m->access == AccessMode::ReadWrite && m->sourceKind == 0 && m->accounted &&
        (m->kind == MemoryKind::Image || m->kind == MemoryKind::Buffer)) {
        // Parked for reuse; the pool hands it back here when it lets it go.
        if (!c.pool.release(host, context, m))
            return;
    } else if (m->accounted) {
        // Freed for real without an eviction: it no longer counts.
        c.pool.forget(m);
    }
    if (m->block != nullptr && host != nullptr)
        host->free(m->block);
    m->block = nullptr;
    std::unique_ptr<CLMemory> owned(m);
}

void upload(Host *host, void *context, void *memory, int useCode) {
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    if (m == nullptr || !m->rect.hasPixels())
        return;
    switch (useCode) {
    case UseCode::BackToHost: {
        if (m->kind == MemoryKind::HostMemory || m->object == nullptr)
            return;
        const std::int64_t stride =
            static_cast<std::int64_t>(roundUp(static_cast<std::uint64_t>(m->rect.width() * pixelBytes(m->format)), 16));
        void *block = host->allocate(static_cast<std::uint64_t>(stride * m->rect.height()));
        try {
            readDevice(c, *m, host->address(block), stride, m->rowBytes);
        } catch (...) {
            host->free(block);
            throw;
        }
        if (m->accounted) {
            c.pool.forget(m);
            m->accounted = false;
        }
        m->releaseObjects();
        if (m->block != nullptr)
            host->free(m->block);
        m->block = block;
        m->pixels = host->address(block);
        m->rowBytes = static_cast<std::int32_t>(stride);
        return;
    }
    case UseCode::DeviceReadWrite:
    case UseCode::DeviceRead: {
        if (m->kind != MemoryKind::HostMemory)
            return; // buffers turn into images with the copy kernels
        if (needsConversion(c, m->format))
            throw Vek::Exception("OpenCL error", "CL_IMAGE_FORMAT_NOT_SUPPORTED");
        const int access = useCode == UseCode::DeviceRead ? AccessMode::ReadOnly : AccessMode::ReadWrite;
        void *pixels = m->pixels;
        const std::int64_t hostStride = m->rowBytes;
        // An image over host rows needs rows that start on whole pixels.
        if (c.hostUnifiedMemory && c.ImageSupport && m->block == nullptr && hostStride % pixelBytes(m->format) == 0) {
            // The image works on the caller's pixels, which outlive it.
            const cl_mem_flags flags = CL_MEM_USE_HOST_PTR | flagsFor(access);
            const cl_image_format format = imageFormatFor(c, m->format, flagsFor(access));
            const std::uint64_t bytes = static_cast<std::uint64_t>(hostStride) * m->rect.height();
            m->object = createImageObject(c, host, flags, format, m->rect, hostStride, pixels, bytes);
            m->kind = MemoryKind::Image;
            m->access = access;
            return;
        }
        createDeviceMemory(c, host, *m, AccessMode::ReadWrite);
        writeDevice(c, *m, pixels, hostStride);
        if (m->block != nullptr)
            host->free(m->block);
        m->block = nullptr;
        m->pixels = nullptr;
        if (m->kind == MemoryKind::Image)
            m->rowBytes = 0;
        return;
    }
    default:
        return;
    }
}

void clear(Host *, void *context, const Rect &rect, void *memory) {
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    if (m == nullptr || m->object == nullptr)
        return;
    // Only the part of the rectangle the object holds.
    const Rect r{std::max(rect.x0, m->rect.x0), std::max(rect.y0, m->rect.y0), std::min(rect.x1, m->rect.x1),
                 std::min(rect.y1, m->rect.y1)};
    if (!r.hasPixels())
        return;
    const std::size_t x = static_cast<std::size_t>(std::int64_t(r.x0) - m->rect.x0);
    const std::size_t y = static_cast<std::size_t>(std::int64_t(r.y0) - m->rect.y0);
    const std::size_t w = static_cast<std::size_t>(r.width()), h = static_cast<std::size_t>(r.height());
    if (m->kind == MemoryKind::Image) {
        const float zero[4] = {0, 0, 0, 0};
        const size_t origin[3] = {x, y, 0}, region[3] = {w, h, 1};
        check(cl().enqueueFillImage(c.queue, m->object, zero, origin, region, 0, nullptr, nullptr));
    } else {
        // One zero byte fills any pixel size; a row at a time keeps the columns beside the
        // rectangle.
        const cl_uchar zero = 0;
        const std::size_t bytes = static_cast<std::size_t>(pixelBytes(m->format));
        for (std::size_t row = y; row < y + h; ++row)
            check(cl().enqueueFillBuffer(c.queue, m->object, &zero, 1,
                                         row * static_cast<std::size_t>(m->rowBytes) + x * bytes, w * bytes, 0, nullptr,
                                         nullptr));
    }
    finishQueue(c);
}

int memoryInfo(Host *, void *context, void *memory, int selector, void *out) {
    const CLDriverContext &c = record(context);
    const auto *m = static_cast<const CLMemory *>(memory);
    switch (selector) {
    case 4:
    case 5:
        if (m->object != nullptr &&
            (m->kind == MemoryKind::Buffer || (selector == 4 && m->kind == MemoryKind::Image))) {
            if (out != nullptr)
                *static_cast<cl_mem *>(out) = m->object;
            return 1;
        }
        return 0;
    case 6:
        return m->kind;
    case 7:
        return m->sourceKind;
    case 8:
        return m->kind == MemoryKind::Image || (m->kind == MemoryKind::Buffer && !c.ImageSupport) ? 1 : 0;
    case DriverQuery::EventWait:
        return 0; // every command has completed: no event to hand out
    default:
        return -1;
    }
}

void memoryFlag(Host *, void *context, void *, int selector, std::int32_t, void *) {
    CLDriverContext &c = record(context);
    if (selector == DriverQuery::EventWait)
        c.latchError(cl().finish(c.queue));
}

} // namespace OpenCL
} // namespace Vek::GPGPU
