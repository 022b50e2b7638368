#pragma once

// The OpenCL driver's memory objects: host memory, device images, and pitched buffers that
// stand in for images on devices without them; the mapping of pixel formats to OpenCL
// image formats; the adoption of device objects made elsewhere (host hooks, existing OpenCL
// objects, other memory objects, surfaces); and the memory slots of the driver table.
//
// In the asynchronous queue mode the queue runs commands out of order: every object carries
// the event of the last command that wrote it and the events of the commands that read it
// since, and each command waits for exactly what it depends on.

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/Driver.h"
#include "gpu/opencl/CLDriverContext.h"

namespace Vek::GPGPU {

namespace OpenCL {

// One event, held with a reference of its own; shared between records that share their
// device objects.
class Event {
public:
    Event() = default;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { reset(); }
    cl_event get() const { return event_; }
    // Takes over the caller's reference.
    void adopt(cl_event e) noexcept;
    // Takes a reference of its own.
    void retain(cl_event e) noexcept;
    void reset() noexcept;

private:
    cl_event event_ = nullptr;
};

// Events of commands that read an object, each held once with a reference.
class Events {
public:
    Events() = default;
    Events(const Events &) = delete;
    Events &operator=(const Events &) = delete;
    ~Events() { clear(); }
    void add(cl_event e) noexcept;
    void clear() noexcept;
    const std::vector<cl_event> &list() const { return events_; }

private:
    std::vector<cl_event> events_;
};

} // namespace OpenCL

// What a memory object of SourceKind::Surface is made from: the first plane of a surface whose
// pixels the host and the device share, rows of the record's format.
struct SurfacePlane {
    void *base = nullptr;
    std::int64_t rowBytes = 0;
};

struct CLMemory : DriverMemoryHead {
    CLMemory();
    ~CLMemory() override;

    std::int32_t access = AccessMode::ReadWrite;
    cl_mem object = nullptr;
    cl_mem backing = nullptr; // the buffer an image views; retained
    std::shared_ptr<OpenCL::Event> lastWrite;
    std::shared_ptr<OpenCL::Events> reads;
    void *supplierData[2] = {nullptr, nullptr}; // the words a hook or a caller supplied
    void *supplierResult = nullptr;             // what the supplying hook answered
    std::uint64_t bufferSize = 0;
    std::int32_t sourceKind = 0; // 0: made by the driver
    bool madeByDriver = false;
    bool acquired = false;       // device use begun (views synchronised, shared objects acquired)
    bool viewSync = false;       // later uses synchronise the view first
    bool accounted = false;      // counted in the pool's bytes
    bool listed = false;         // on the context's memory-object list
    bool overHostPixels = false; // the device object works on host pixels it does not own

    // Releases the device objects and gives the record fresh, empty event holders.
    void releaseObjects() noexcept;
};

namespace OpenCL {

// The host's memory hooks (controls AllocationFailureHook to HookUserWord); the user word is
// the last argument of each.
// A supplier fills the two-word record (a device object first) and answers a word of its
// own that goes back to the disposer with the record.
using ImageSupplier = void *(*)(Host *host, void *context, const Vek::IP::Rect &rect,
                                const Vek::IP::PixelFormat &format, int access, void *record[2], void *user);
using BufferSupplier = void *(*)(Host *host, void *context, const Vek::IP::Rect &rect,
                                 const Vek::IP::PixelFormat &format, int access, int pitchAlignment, void *record[2],
                                 void *user);
using Disposer = void (*)(Host *host, void *context, void *record[2], void *result, void *user);
// Asked for room after a failed allocation; true when it freed some.
using AllocationHook = bool (*)(Host *host, void *context, std::uint64_t bytes, void *user);
// The word that a hook control installed, by the control's number.
inline void *hook(const CLDriverContext &c, int control) {
    return c.hooks[static_cast<std::size_t>(control - DriverQuery::AllocationFailureHook)];
}

// Whether the device holds the format as an image with these memory flags.
bool formatSupportedCore(const CLDriverContext &c, const Vek::IP::PixelFormat &format, cl_mem_flags flags);
// The OpenCL image format of a pixel format; "CL_IMAGE_FORMAT_NOT_SUPPORTED" when none.
cl_image_format imageFormatFor(const CLDriverContext &c, const Vek::IP::PixelFormat &format, cl_mem_flags flags);
// Row stride of a pitched buffer: whole rows of width rounded up to the pitch alignment.
std::int64_t pitchedRowBytes(const CLDriverContext &c, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format);
// Gives the record a device object of its own (host hooks first, then the driver's own
// image or pitched buffer), retrying a failed allocation after making room.
void createDeviceMemory(Host *host, CLDriverContext &c, CLMemory &m, int access);

// Driver slots.
bool formatSupported(Host *host, void *context, const Vek::IP::PixelFormat &format, int access);
void *createImage(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format, int access);
void *createHostMemory(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                       void *pixels, std::int64_t rowBytes);
void *createSharedMemory(Host *host, void *context, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format,
                         void *source, int sourceKind, int access);
void freeMemory(Host *host, void *context, void *memory);
void beginMemoryUse(Host *host, void *context, void *memory);
void upload(Host *host, void *context, void *memory, int useCode);
void clear(Host *host, void *context, const Vek::IP::Rect &rect, void *memory);
int memoryInfo(Host *host, void *context, void *memory, int selector, void *out);
void memoryFlag(Host *host, void *context, void *memory, int selector, std::int32_t value, void *arg);
// Ends the device use of every object on the context's memory-object list, then frees the
// pooled objects.
void releasePooled(Host *host, void *context);

} // namespace OpenCL
} // namespace Vek::GPGPU
