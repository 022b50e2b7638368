#pragma once

// The OpenCL driver's context record: the chosen device and what it can do, the OpenCL
// context and command queue, and the state the driver's operations keep between calls
// (pending events, the first deferred failure, the released-memory pool, built programs).
// The constructor reads the option string, chooses the device, makes the context and the
// queue and describes the devices, keeping the device file in step.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/ReleasedMemoryPool.h"
#include "gpu/opencl/OpenCLDevices.h"

namespace Vek::GPGPU {

// What the device object handed to a new context is.
namespace ShareKind {
enum : int {
    None = 0,           // no object, or an existing cl_context whose devices are used
    CglContext = 5,     // an OpenGL context whose share group is used
    CglRecord = 6,      // a record whose first word is the OpenGL context
    ClPairing = 7,      // {cl_context, cl_command_queue, cl_device_id, cl_platform_id}
    DeviceIdentity = 12 // one 64-bit word matched against the devices' identity query
};
}

// The record of share kind 7; any member may be null.
struct ClPairing {
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_device_id device = nullptr;
    cl_platform_id platform = nullptr;
};

struct CLDriverContext {
    // Throws Vek::Exception for every failure; whatever was made is released again.
    CLDriverContext(const void *shareObject, int shareKind, const char *options, bool crashGuard);
    CLDriverContext(const CLDriverContext &) = delete;
    CLDriverContext &operator=(const CLDriverContext &) = delete;
    ~CLDriverContext();

    // After each unit of work (final false) and at destruction (final true, which also
    // frees the built programs).
    void detach(bool final) noexcept;

    // Version 1.2 or later, after the device file had its say.
    bool atLeast12() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor > 1); }
    bool hasExtension(const char *name) const;
    // Keeps the first non-zero status for the next flush.
    void latchError(cl_int status) noexcept;
    // Throws the kept status, if any, and forgets it.
    void raiseLatchedError();

    // The devices of the OpenCL context (asked afresh); throws on failure.
    std::vector<cl_device_id> contextDevices() const;

    std::string vendor, name, further, deviceVersion, driver;
    std::string extensions;
    cl_context context = nullptr;
    cl_platform_id platform = nullptr;
    std::int32_t versionMajor = 0, versionMinor = 0;
    std::int32_t cVersionMajor = 0, cVersionMinor = 0;
    std::uint64_t maxWorkGroupSize = 0;
    std::array<std::uint64_t, 3> maxWorkItemSizes{0, 0, 0};
    cl_command_queue queue = nullptr;
    std::vector<cl_event> pendingEvents;
    cl_event pendingGlEvent = nullptr;
    ReleasedMemoryPool pool;
    // Memory objects whose device objects came from a source (hook, another object, a
    // surface): their device use ends at releasePooled.
    std::vector<void *> memoryObjects;
    std::array<void *, 10> hooks{};
    std::int32_t imagePitchAlignment = 32;
    float lastProfiledSeconds = 0.0f;
    cl_int firstError = 0;
    std::uint32_t computeUnits = 0, clockMHz = 0;
    cl_device_type deviceType = CL_DEVICE_TYPE_GPU;
    int enableRequest = 0;
    bool Enabled = true;
    bool ImageSupport = false;
    // The device runs image objects, but this context keeps its images in pitched buffers.
    bool imagesInBuffers = false;
    bool FullProfile = true;
    bool profilingRequested = false;
    bool queueProfiling = false;
    bool hostUnifiedMemory = false;
    bool allDevicesGpu = false;
    bool glFinishPending = true, glFlushPending = true;
    bool OpenGLSharing = true;
    bool IOSurfaceSharing = true;
    bool Async = false;
    bool ThreadSafe = false;
    bool ImageFromBuffer = true;
    bool legacyDeviceOnNewKernel = false;
    bool crashGuard = false;
    bool useConfig = true;
    bool cacheEnabled = true;
    bool purgePending = true; // the program cache is purged at the first build
    // Built programs by name; a null value records a failed build.
    std::map<std::string, void *> programs;

private:
    void construct(const void *shareObject, int shareKind, const char *options);
    DeviceList chooseDevices(const ContextOptions &o, int shareKind, const void *shareObject, cl_device_type type,
                             bool &devicesDropped, cl_device_type &lastType);
    void applyEnableRequest(DeviceList &list);
    bool adoptShareObject(const void *shareObject, int shareKind, const DeviceList &list,
                          const std::vector<cl_platform_id> &allPlatforms, std::vector<cl_device_id> &devices);
    void takeChosenDevice(const ContextOptions &o, const DeviceList &list, bool devicesDropped, const void *shareObject,
                          int &index, std::vector<cl_device_id> &devices);
    void describeDevices(const DeviceList &list);
    void readCapabilities(const DeviceList &list);
    void readVersionAndSizes(cl_device_id device);
    void makeQueue(cl_device_id device);
    void applyDeviceFile(const DeviceList &list);
    void release() noexcept;

    std::unique_ptr<CrashGuard> guard_;
};

// Usable devices for the share kind without making a real context: 0 when OpenCL is
// missing or switched off. Enumeration failures pass to the caller.
int countUsableDevices(int shareKind);

// The kernel release of the running system ("uname -r"); the driver's choices that
// depend on it compare it as text.
std::string kernelRelease();

} // namespace Vek::GPGPU
