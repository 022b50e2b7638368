/*
 * Fills the driver table through which the GPU layer reaches OpenCL. The context pointer passed
 * around is a CLDriverContext, owned by the caller from createContext until destroyContext.
 * Numbered questions go through query and numbered commands through control, while memory, copy
 * and program slots point straight at functions of the OpenCL namespace. Many failures of waits
 * are latched in the context and raised by flush; others throw at once. In an asynchronous
 * context, events to wait for are collected and handed to later commands. The table is built once,
 * and the OpenGL copy layer gets to wrap it.
 */
#include "gpu/opencl/OpenCLDriver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "gpu/Digest.h"
#include "gpu/opencl/CLCopy.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLGLCopy.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/CLRun.h"
#include "gpu/opencl/CLServices.h"

namespace Vek::GPGPU {

using OpenCL::check;
using OpenCL::cl;
using OpenCL::clErrorName;
using OpenCL::openCLExtensionFunction;

namespace {

// An unchecked cast: the pointer must come from createContext and must not have been destroyed
// yet.
CLDriverContext *record(void *context) {
    return static_cast<CLDriverContext *>(context);
}

// If the constructor throws, nothing is left behind and the exception reaches the caller.
// Otherwise release hands the object over, and only destroyContext frees it.
void *createContext(Host *, const void *, const void *, const void *device, int deviceKind, const char *options) {
    return std::make_unique<CLDriverContext>(device, deviceKind, options, true).release();
}

// Takes the ownership back and ends it at once; a null context is harmless.
void destroyContext(Host *, void *context) {
    std::unique_ptr<CLDriverContext>(record(context)).reset();
}

// Stands in for beginUse, makeCurrent and clearCurrent: OpenCL calls name their context or queue,
// so no context has to be made current on a thread.
void doNothing(Host *, void *) {}
void *saveState(Host *, void *) {
    return nullptr;
}

void flush(Host *, void *context) {
    CLDriverContext *c = record(context);
    // Comes before the raise, so that an error latched earlier can't keep the detach from
    // happening.
    c->detach(false);
    c->raiseLatchedError();
}

template <typename T> bool deviceValue(cl_device_id device, cl_device_info what, T &value) {
    return cl().getDeviceInfo(device, what, sizeof(T), &value, nullptr) == CL_SUCCESS;
}

// For 64-bit amounts returned as int: 8 GiB becomes INT_MAX, while 4096 stays 4096.
int capped(std::uint64_t value) {
    return value < INT_MAX ? static_cast<int>(value) : INT_MAX;
}

// The smallest 64-bit answer of the devices, all ones when none answers.
std::uint64_t smallestOver(const std::vector<cl_device_id> &devices, cl_device_info what) {
    // Devices that fail to answer are skipped. If all do, the all-ones value survives, and capped
    // turns it into INT_MAX.
    std::uint64_t smallest = ~std::uint64_t{0};
    for (cl_device_id d : devices) {
        cl_ulong v = 0;
        if (deviceValue(d, what, v))
            smallest = std::min<std::uint64_t>(smallest, v);
    }
    return smallest;
}

int smallestUint(const std::vector<cl_device_id> &devices, cl_device_info what) {
    // Starting at INT_MAX makes the final cast fit, and INT_MAX is also the answer when no device
    // gives one.
    std::uint64_t smallest = INT_MAX;
    for (cl_device_id d : devices) {
        cl_uint v = 0;
        if (deviceValue(d, what, v))
            smallest = std::min<std::uint64_t>(smallest, v);
    }
    return static_cast<int>(smallest);
}

// The largest r with r * r <= v. The floating-point root can be rounded to a neighbour, which the
// two loops put right: for 99 the root 9.94 is cut to 9, and 9 stays because 100 is more than 99.
std::uint64_t integerSqrt(std::uint64_t v) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(v)));
    while (r * r > v)
        --r;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

// One answer for width and height alike, so it is the smaller of the two, taken over all devices
// of the context: an image within it fits on each device that answered.
int maxImageSide(CLDriverContext &c) {
    const auto devices = c.contextDevices();
    std::uint64_t smallest = INT_MAX;
    for (cl_device_id d : devices) {
        std::uint64_t side = 0;
        if (c.ImageSupport) {
            size_t w = 0, h = 0;
            if (!deviceValue(d, CL_DEVICE_IMAGE2D_MAX_WIDTH, w) || !deviceValue(d, CL_DEVICE_IMAGE2D_MAX_HEIGHT, h))
                continue;
            side = std::min<std::uint64_t>(w, h);
        } else {
            // Without images the bound is a square of one byte per element that fills the largest
            // single allocation: 1 GiB, or 1073741824 bytes, gives a side of 32768.
            cl_ulong most = 0;
            if (!deviceValue(d, CL_DEVICE_MAX_MEM_ALLOC_SIZE, most))
                continue;
            side = integerSqrt(most);
        }
        smallest = std::min<std::uint64_t>(smallest, std::min<std::uint64_t>(side, INT_MAX));
    }
    return static_cast<int>(smallest);
}

// Hands the event to the next enqueued command (asynchronous), or makes the queue wait.
void waitOnDevice(CLDriverContext &c, cl_event event) {
    if (event == nullptr)
        return;
    if (c.Async) {
        // An event already listed needs no second entry; the list keeps one reference for each.
        if (std::find(c.pendingEvents.begin(), c.pendingEvents.end(), event) != c.pendingEvents.end())
            return;
        // The caller may release its own reference before the list is used, so the list takes one
        // of its own. If that fails, the event is not listed and the error is latched.
        const cl_int status = cl().retainEvent(event);
        if (status != CL_SUCCESS) {
            c.latchError(status);
            return;
        }
        c.pendingEvents.push_back(event);
        return;
    }
    cl_int status = CL_SUCCESS;
    // Barriers with a wait list came with OpenCL 1.2; older devices get the call that 1.2
    // replaced. Either way only the queue waits and the calling thread goes on.
    if (c.atLeast12())
        status = cl().enqueueBarrierWithWaitList(c.queue, 1, &event, nullptr);
    else
        status = cl().enqueueWaitForEvents(c.queue, 1, &event);
    c.latchError(status);
}

// Orders the device work queued next after the OpenGL work that the sync object (the
// argument itself) fences. Without the platform's GL event extension there is no way to make
// an OpenCL event of it: the entry point is then never asked for, as the loader may hand out
// one that the platform does not back.
void waitForGlSync(CLDriverContext &c, void *sync) {
    if (!c.hasExtension("cl_khr_gl_event"))
        throw Vek::Exception("OpenCL error", clErrorName(CL_INVALID_VALUE));
    using CreateFromGlSync = cl_event(CL_API_CALL *)(cl_context, cl_GLsync, cl_int *);
    // Looking up an extension function for a given platform also needs OpenCL 1.2, so older ones
    // pass no platform.
    const auto create = reinterpret_cast<CreateFromGlSync>(
        openCLExtensionFunction(c.atLeast12() ? c.platform : nullptr, "clCreateEventFromGLsyncKHR"));
    cl_int status = CL_SUCCESS;
    cl_event event = create(c.context, static_cast<cl_GLsync>(sync), &status);
    // Turns a null event reported as success into an error, so the code below can rely on a real
    // event.
    if (status == CL_SUCCESS && event == nullptr)
        status = CL_INVALID_EVENT;
    check(status);
    if (c.Async) {
        // Waited for by the next acquisition of OpenGL objects.
        if (c.pendingGlEvent != nullptr)
            cl().releaseEvent(c.pendingGlEvent);
        // One such event is kept at a time, and the context now owns its reference; the one it
        // replaces was released just before.
        c.pendingGlEvent = event;
        c.glFlushPending = true;
    } else {
        status = c.atLeast12() ? cl().enqueueBarrierWithWaitList(c.queue, 1, &event, nullptr)
                               : cl().enqueueWaitForEvents(c.queue, 1, &event);
        // Released before the status is checked, so a failed enqueue doesn't leak the event. The
        // queued wait keeps what it needs.
        cl().releaseEvent(event);
        check(status);
    }
    // Reached only when the sync was taken over, since each failure above throws.
    c.glFinishPending = false;
}

// The int returned is the answer itself or a mark of success; -1 means an unknown number or no
// answer. What arg points to depends on the number, so the caller must provide the matching type
// and room. Failed OpenCL calls inside a case throw.
int contextQuery(CLDriverContext &c, int number, void *arg) {
    using namespace DriverQuery;
    switch (number) {
    case BuffersOnly:
        return c.ImageSupport ? 0 : 1;
    case MaxImageWidth:
    case MaxImageHeight:
        return maxImageSide(c);
    case MaxKernelImages:
    case MaxKernelOutputs:
        // The devices' image argument limits don't apply when buffers take the place of images, so
        // fixed numbers are given.
        if (!c.ImageSupport)
            return number == MaxKernelImages ? 128 : 8;
        return smallestUint(c.contextDevices(),
                            number == MaxKernelImages ? CL_DEVICE_MAX_READ_IMAGE_ARGS : CL_DEVICE_MAX_WRITE_IMAGE_ARGS);
    case GlobalMemory:
    case ConstantMemory:
    case LocalMemory: {
        const cl_device_info what = number == GlobalMemory     ? CL_DEVICE_GLOBAL_MEM_SIZE
                                    : number == ConstantMemory ? CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE
                                                               : CL_DEVICE_LOCAL_MEM_SIZE;
        // The caller gets the full 64-bit amount through arg, while the returned int is capped:
        // with 8 GiB, arg receives 8589934592 and the result is 2147483647.
        const std::uint64_t v = smallestOver(c.contextDevices(), what);
        if (arg != nullptr)
            std::memcpy(arg, &v, sizeof(v));
        return capped(v);
    }
    case RowAlignment:
        return c.imagePitchAlignment;
    case LinearFilter8:
    case LinearFilter16:
        return c.vendor == "Apple" ? 0 : (c.ImageSupport ? 1 : 0);
    case LinearFilterHalf:
    case LinearFilterFloat:
        return !c.FullProfile ? 0 : (c.vendor == "Apple" ? 0 : (c.ImageSupport ? 1 : 0));
    case VendorName:
    case VersionText:
    case DeviceName:
    case FurtherIdentity: {
        // A reference, not a copy: the pointer handed out leads into the context's own string and
        // is good only as long as the context lives.
        const std::string &text = number == VendorName    ? c.vendor
                                  : number == VersionText ? c.deviceVersion
                                  : number == DeviceName  ? c.name
                                                          : c.further;
        if (arg != nullptr)
            *static_cast<const char **>(arg) = text.c_str();
        return 1;
    }
    case HasExtension:
        return arg != nullptr && c.hasExtension(static_cast<const char *>(arg)) ? 1 : 0;
    case DeviceCount:
        return arg != nullptr ? countUsableDevices(*static_cast<const std::int32_t *>(arg)) : 0;
    case GlSharing:
        // The flag alone isn't enough: either Apple's sharing extension or the OpenGL copy layer
        // must be there to carry it out.
        return c.OpenGLSharing && (c.hasExtension("cl_APPLE_gl_sharing") || OpenCL::glCopyLayerAvailable()) ? 1 : 0;
    case GlSharingReserved:
    case OwnGlContext:
    case AsynchronousReservedOff:
    case ThreadSafeReserved:
    case ThreadSafeReservedOff:
    case TakesGeneratedKernels:
        return 0;
    case CompilesKernels:
    case AsynchronousReservedOn:
    case SyncObjects:
    case SwizzledPrograms:
        return 1;
    case IOSurfaceSharing:
        return c.IOSurfaceSharing && c.atLeast12() && c.ImageFromBuffer && c.hasExtension("cl_khr_image2d_from_buffer")
                   ? 1
                   : 0;
    case ImageFromBuffer:
        // A context without images works on buffers anyway, so no extension is needed for a yes.
        if (!c.ImageSupport)
            return 1;
        return c.atLeast12() && c.ImageFromBuffer && c.hasExtension("cl_khr_image2d_from_buffer") ? 1 : 0;
    case ImagesInUse:
    case ImageSupport:
        return c.ImageSupport ? 1 : 0;
    case EventWait: {
        if (arg == nullptr)
            return 0;
        const std::int32_t kind = *static_cast<const std::int32_t *>(arg);
        if (kind == EventKind::WaitAll || kind == EventKind::ClEventWithContext || kind == EventKind::ClEvent)
            return 1;
        // Matches waitForGlSync, which throws without this extension; callers can ask here before
        // they pass a sync.
        if (kind == EventKind::GlSync)
            return c.hasExtension("cl_khr_gl_event") ? 1 : 0;
        return 0;
    }
    case RunTiming:
        if (arg != nullptr)
            std::memcpy(arg, &c.lastProfiledSeconds, sizeof(float));
        return 1;
    case Asynchronous:
        return c.Async ? 1 : 0;
    case ThreadSafe:
        return c.ThreadSafe ? 1 : 0;
    case CreateUserEvent: {
        if (arg == nullptr)
            return 0;
        cl_int status = CL_SUCCESS;
        // The new event belongs to the caller, who gives it back through ReleaseEvent. The check
        // comes before the store, so a failure leaves the caller's slot untouched.
        cl_event e = cl().createUserEvent(c.context, &status);
        check(status);
        *static_cast<cl_event *>(arg) = e;
        return 1;
    }
    case QueueMarker: {
        if (arg == nullptr)
            return 0;
        check(OpenCL::enqueueBarrierVersioned(c, 0, nullptr, nullptr));
        // Gives back the references taken by waitOnDevice. The list must be emptied as well, or a
        // later wait could mistake a released handle for one still listed.
        for (cl_event e : c.pendingEvents)
            cl().releaseEvent(e);
        c.pendingEvents.clear();
        // The marker's event completes once the work queued before it has finished, and the caller
        // has to release it.
        cl_event marker = nullptr;
        check(OpenCL::enqueueMarkerVersioned(c, 0, nullptr, &marker));
        *static_cast<cl_event *>(arg) = marker;
        return 1;
    }
    case ReleaseEvent: {
        if (arg != nullptr) {
            auto *slot = static_cast<cl_event *>(arg);
            if (*slot != nullptr) {
                // The slot is cleared only after a successful release, so a second ReleaseEvent on
                // the same slot does nothing.
                check(cl().releaseEvent(*slot));
                *slot = nullptr;
            }
        }
        return 1;
    }
    case MaxWorkGroup:
        // Writes three 64-bit sizes, one per dimension, so arg needs room for 24 bytes.
        if (arg != nullptr)
            std::memcpy(arg, c.maxWorkItemSizes.data(), sizeof(std::uint64_t) * 3);
        return static_cast<int>(static_cast<std::uint32_t>(c.maxWorkGroupSize));
    case PoolLimit: {
        if (arg != nullptr) {
            const std::uint64_t limit = c.pool.limit();
            std::memcpy(arg, &limit, sizeof(limit));
        }
        return 1;
    }
    case CacheNotification:
        return 1;
    case VectorWidthChar:
    case VectorWidthShort:
    case VectorWidthHalf:
    case VectorWidthFloat: {
        const cl_device_info what = number == VectorWidthChar    ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR
                                    : number == VectorWidthShort ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT
                                    : number == VectorWidthHalf  ? CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF
                                                                 : CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT;
        // The first device that answers decides here, unlike the limits above, where the smallest
        // counts. A width of 0, as for half on a device without that type, is passed on as it is.
        for (cl_device_id d : c.contextDevices()) {
            cl_uint width = 0;
            if (deviceValue(d, what, width)) {
                const std::int64_t wide = width;
                if (arg != nullptr)
                    std::memcpy(arg, &wide, sizeof(wide));
                return static_cast<int>(width);
            }
        }
        return -1;
    }
    case ThreadGroupWidth: {
        // The first word found in the vendor text wins, and case matters: "Intel(R) Corporation"
        // is not caught by "ATI" through its "ati", so it reaches the last entry and gives 8. A
        // vendor with none of these words gives -1.
        const struct {
            const char *word;
            std::int64_t width;
        } vendors[] = {{"NVIDIA", 32}, {"ATI", 64}, {"AMD", 64}, {"Intel", 8}};
        for (const auto &v : vendors)
            if (c.vendor.find(v.word) != std::string::npos) {
                if (arg != nullptr)
                    std::memcpy(arg, &v.width, sizeof(v.width));
                return static_cast<int>(v.width);
            }
        return -1;
    }
    case DeviceDescription: {
        if (arg == nullptr)
            return -1;
        // Five 32-bit words, 20 bytes in all; the last is 1 when the device is not a GPU.
        const std::int32_t words[5] = {c.versionMajor, c.versionMinor, static_cast<std::int32_t>(c.computeUnits),
                                       static_cast<std::int32_t>(c.clockMHz),
                                       (c.deviceType & CL_DEVICE_TYPE_GPU) == 0 ? 1 : 0};
        std::memcpy(arg, words, sizeof(words));
        return 1;
    }
    case IsObfuscated:
        if (arg == nullptr)
            return -1;
        return std::strncmp(static_cast<const char *>(arg), "//OBFUSCATE", 11) == 0 ? 1 : 0;
    case ObfuscateIdentifier: {
        if (arg == nullptr)
            return -1;
        const std::string renamed = obfuscateIdentifier(static_cast<const char *>(arg));
        std::memcpy(arg, renamed.c_str(), renamed.size() + 1);
        return 1;
    }
    default:
        return -1;
    }
}

// Numbers that need only device information: a temporary context without an OpenCL
// context answers them.
bool deviceInformationOnly(int number) {
    using namespace DriverQuery;
    // A number may be listed here only if its case in contextQuery touches neither the OpenCL
    // context nor the queue. CreateUserEvent, for example, needs c.context and so has to stay out.
    switch (number) {
    case BuffersOnly:
    case MaxKernelImages:
    case MaxKernelOutputs:
    case LinearFilter8:
    case LinearFilter16:
    case LinearFilterHalf:
    case LinearFilterFloat:
    case VendorName:
    case VersionText:
    case DeviceName:
    case FurtherIdentity:
    case GlSharing:
    case GlSharingReserved:
    case CompilesKernels:
    case IOSurfaceSharing:
    case OwnGlContext:
    case ImagesInUse:
    case ImageSupport:
    case Asynchronous:
    case SyncObjects:
    case ThreadSafe:
    case ThreadSafeReserved:
    case SwizzledPrograms:
    case TakesGeneratedKernels:
    case IsObfuscated:
    case ObfuscateIdentifier:
        return true;
    default:
        return false;
    }
}

// With a context, exceptions pass through to the caller. Without one, the answer comes from a
// short-lived context and each exception becomes -1.
int query(Host *, void *context, int number, void *arg) {
    if (context != nullptr)
        return contextQuery(*record(context), number, arg);
    try {
        // Answered before any context is made, so a machine without OpenCL reports 0 devices
        // rather than a failure.
        if (number == DriverQuery::DeviceCount) {
            if (arg == nullptr || !OpenCL::loadOpenCLEntryPoints(false))
                return 0;
            return countUsableDevices(*static_cast<const std::int32_t *>(arg));
        }
        if (number == DriverQuery::CacheNotification)
            return 1;
        // "image=0" admits devices without image support; "context=0" also skips creating the
        // OpenCL context when the number doesn't need it.
        CLDriverContext temporary(nullptr, ShareKind::None,
                                  deviceInformationOnly(number) ? "image=0 context=0" : "image=0", false);
        // Text answers would point into the temporary context, which ends here.
        if (number >= DriverQuery::VendorName && number <= DriverQuery::FurtherIdentity)
            return -1;
        return contextQuery(temporary, number, arg);
    } catch (...) {
        return -1;
    }
}

// Has no result to return, so failures of its waits are latched for flush to raise; only the
// OpenGL sync path throws directly. A null context and unknown numbers are ignored.
void control(Host *, void *context, int number, std::int32_t value, void *arg) {
    if (context == nullptr)
        return;
    CLDriverContext &c = *record(context);
    using namespace DriverQuery;
    switch (number) {
    case EventWait:
        if (value == EventKind::WaitAll || value == EventKind::WaitAllAlias) {
            // Blocks the calling thread until the queue is empty, unlike the event kinds below,
            // which only order work on the device.
            c.latchError(cl().finish(c.queue));
        } else if ((value == EventKind::ClEventWithContext || value == EventKind::ClEvent) && arg != nullptr) {
            // These kinds pass an EventRecord that holds the event, whereas the GlSync kind passes
            // the sync object itself as arg.
            waitOnDevice(c, static_cast<cl_event>(static_cast<EventRecord *>(arg)->event));
        } else if (value == EventKind::GlSync) {
            waitForGlSync(c, arg);
        }
        break;
    case AllocationFailureHook:
    case GlTextureSupplier:
    case FallbackImageDisposer:
    case GlBufferSupplier:
    case FallbackBufferDisposer:
    case ImageSupplier:
    case ImageDisposer:
    case BufferSupplier:
    case BufferDisposer:
    case HookUserWord:
        // The slot is the distance from AllocationFailureHook, so these ten numbers must stay
        // consecutive and in step with the hooks array. A null arg is stored too and empties the
        // slot.
        c.hooks[static_cast<std::size_t>(number - AllocationFailureHook)] = arg;
        break;
    case HostWaitEvent:
        if (arg != nullptr) {
            // Here arg points to the event handle, and the calling thread itself waits.
            // DeviceWaitEvent takes the same kind of pointer but leaves the waiting to the queue.
            cl_event e = *static_cast<cl_event *>(arg);
            if (e != nullptr)
                c.latchError(cl().waitForEvents(1, &e));
        }
        break;
    case DeviceWaitEvent:
        if (arg != nullptr)
            waitOnDevice(c, *static_cast<cl_event *>(arg));
        break;
    // Lets commands that wait for the user event go ahead. OpenCL accepts a status for such an
    // event only once, so completing it again latches an error.
    case CompleteUserEvent:
        if (arg != nullptr)
            c.latchError(cl().setUserEventStatus(*static_cast<cl_event *>(arg), CL_COMPLETE));
        break;
    case PoolLimit:
        if (arg != nullptr) {
            // Takes the 64-bit limit in the same form in which the PoolLimit query hands it out,
            // so a value read there can be set again here.
            std::uint64_t limit = 0;
            std::memcpy(&limit, arg, sizeof(limit));
            c.pool.setLimit(limit);
        }
        break;
    default:
        break;
    }
}

// Nothing to restore, as saveState returns null and keeps no state.
void restoreState(Host *, void *) {}
void endMemoryUse(Host *, void *, void *) {}
void *noRenderTarget(Host *, void *, const Vek::IP::Rect &, const Vek::IP::PixelFormat &) {
    return nullptr;
}

Driver makeTable() {
    Driver d;
    d.createContext = createContext;
    d.destroyContext = destroyContext;
    d.beginUse = doNothing;
    d.makeCurrent = doNothing;
    d.flush = flush;
    d.releasePooled = OpenCL::releasePooled;
    d.query = query;
    d.control = control;
    d.saveState = saveState;
    d.restoreState = restoreState;
    d.clearCurrent = doNothing;
    d.formatSupported = OpenCL::formatSupported;
    d.createImage = OpenCL::createImage;
    d.createHostMemory = OpenCL::createHostMemory;
    d.createSharedMemory = OpenCL::createSharedMemory;
    d.createRenderTarget = noRenderTarget;
    d.freeMemory = OpenCL::freeMemory;
    d.beginMemoryUse = OpenCL::beginMemoryUse;
    d.endMemoryUse = endMemoryUse;
    d.upload = OpenCL::upload;
    d.copy = OpenCL::copy;
    d.clear = OpenCL::clear;
    d.memoryInfo = OpenCL::memoryInfo;
    d.memoryFlag = OpenCL::memoryFlag;
    d.buildProgram = OpenCL::buildProgram;
    // Variants are built by the same function as ordinary programs; only running them has an entry
    // of its own.
    d.buildVariant = OpenCL::buildProgram;
    d.freeProgram = OpenCL::freeProgram;
    d.programInfo = OpenCL::programInfo;
    d.programParameter = OpenCL::programParameter;
    d.runProgram = OpenCL::runProgram;
    d.runVariant = OpenCL::runVariant;
    return d;
}

} // namespace

const Driver &openCLDriver() {
    // Built by the first caller, and C++ makes other threads wait until it is done. The copy layer
    // receives the finished table, so each slot has to be set in makeTable. The reference returned
    // stays valid until the process ends.
    static const Driver table = OpenCL::withGlCopyLayer(makeTable());
    return table;
}

} // namespace Vek::GPGPU
