#pragma once

// The OpenCL entry points, looked up at run time in the ICD loader's library, so that the
// plug-in loads and runs on the CPU on a machine without OpenCL. One process-wide table is
// filled at most once; the driver calls OpenCL only through it.
//
// The table also counts program builds, kernel runs and device allocations (through
// wrappers installed in place of clBuildProgram, clEnqueueNDRangeKernel and the buffer and
// image constructors), which is how callers can tell that a binary-cache hit built nothing
// or that a pooled object came back without an allocation.

#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>
#include <CL/cl_gl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Vek::GPGPU::OpenCL {

struct Api {
    // Platforms and devices.
    decltype(&::clGetPlatformIDs) getPlatformIDs = nullptr;
    decltype(&::clGetPlatformInfo) getPlatformInfo = nullptr;
    decltype(&::clGetDeviceIDs) getDeviceIDs = nullptr;
    decltype(&::clGetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&::clGetExtensionFunctionAddress) getExtensionFunctionAddress = nullptr;
    decltype(&::clGetExtensionFunctionAddressForPlatform) getExtensionFunctionAddressForPlatform = nullptr; // 1.2
    // Contexts and queues.
    decltype(&::clCreateContext) createContext = nullptr;
    decltype(&::clCreateContextFromType) createContextFromType = nullptr;
    decltype(&::clRetainContext) retainContext = nullptr;
    decltype(&::clReleaseContext) releaseContext = nullptr;
    decltype(&::clGetContextInfo) getContextInfo = nullptr;
    decltype(&::clCreateCommandQueue) createCommandQueue = nullptr;
    decltype(&::clCreateCommandQueueWithProperties) createCommandQueueWithProperties = nullptr; // 2.0
    decltype(&::clRetainCommandQueue) retainCommandQueue = nullptr;
    decltype(&::clReleaseCommandQueue) releaseCommandQueue = nullptr;
    decltype(&::clGetCommandQueueInfo) getCommandQueueInfo = nullptr;
    decltype(&::clFlush) flush = nullptr;
    decltype(&::clFinish) finish = nullptr;
    // Memory objects.
    decltype(&::clCreateBuffer) createBuffer = nullptr;
    decltype(&::clCreateImage2D) createImage2D = nullptr;
    decltype(&::clCreateImage) createImage = nullptr; // 1.2
    decltype(&::clRetainMemObject) retainMemObject = nullptr;
    decltype(&::clReleaseMemObject) releaseMemObject = nullptr;
    decltype(&::clGetSupportedImageFormats) getSupportedImageFormats = nullptr;
    decltype(&::clGetMemObjectInfo) getMemObjectInfo = nullptr;
    decltype(&::clGetImageInfo) getImageInfo = nullptr;
    // Transfers.
    decltype(&::clEnqueueReadBuffer) enqueueReadBuffer = nullptr;
    decltype(&::clEnqueueWriteBuffer) enqueueWriteBuffer = nullptr;
    decltype(&::clEnqueueReadBufferRect) enqueueReadBufferRect = nullptr;
    decltype(&::clEnqueueWriteBufferRect) enqueueWriteBufferRect = nullptr;
    decltype(&::clEnqueueCopyBuffer) enqueueCopyBuffer = nullptr;
    decltype(&::clEnqueueCopyBufferRect) enqueueCopyBufferRect = nullptr;
    decltype(&::clEnqueueReadImage) enqueueReadImage = nullptr;
    decltype(&::clEnqueueWriteImage) enqueueWriteImage = nullptr;
    decltype(&::clEnqueueCopyImage) enqueueCopyImage = nullptr;
    decltype(&::clEnqueueCopyImageToBuffer) enqueueCopyImageToBuffer = nullptr;
    decltype(&::clEnqueueCopyBufferToImage) enqueueCopyBufferToImage = nullptr;
    decltype(&::clEnqueueMapBuffer) enqueueMapBuffer = nullptr;
    decltype(&::clEnqueueMapImage) enqueueMapImage = nullptr;
    decltype(&::clEnqueueUnmapMemObject) enqueueUnmapMemObject = nullptr;
    decltype(&::clEnqueueFillBuffer) enqueueFillBuffer = nullptr; // 1.2
    decltype(&::clEnqueueFillImage) enqueueFillImage = nullptr;   // 1.2
    // Programs and kernels.
    decltype(&::clCreateProgramWithSource) createProgramWithSource = nullptr;
    decltype(&::clCreateProgramWithBinary) createProgramWithBinary = nullptr;
    decltype(&::clBuildProgram) buildProgram = nullptr; // counting
    decltype(&::clGetProgramInfo) getProgramInfo = nullptr;
    decltype(&::clGetProgramBuildInfo) getProgramBuildInfo = nullptr;
    decltype(&::clRetainProgram) retainProgram = nullptr;
    decltype(&::clReleaseProgram) releaseProgram = nullptr;
    decltype(&::clCreateKernel) createKernel = nullptr;
    decltype(&::clCreateKernelsInProgram) createKernelsInProgram = nullptr;
    decltype(&::clRetainKernel) retainKernel = nullptr;
    decltype(&::clReleaseKernel) releaseKernel = nullptr;
    decltype(&::clSetKernelArg) setKernelArg = nullptr;
    decltype(&::clGetKernelInfo) getKernelInfo = nullptr;
    decltype(&::clGetKernelWorkGroupInfo) getKernelWorkGroupInfo = nullptr;
    decltype(&::clEnqueueNDRangeKernel) enqueueNDRangeKernel = nullptr; // counting
    // Events.
    decltype(&::clCreateUserEvent) createUserEvent = nullptr;
    decltype(&::clSetUserEventStatus) setUserEventStatus = nullptr;
    decltype(&::clWaitForEvents) waitForEvents = nullptr;
    decltype(&::clRetainEvent) retainEvent = nullptr;
    decltype(&::clReleaseEvent) releaseEvent = nullptr;
    decltype(&::clGetEventInfo) getEventInfo = nullptr;
    decltype(&::clGetEventProfilingInfo) getEventProfilingInfo = nullptr;
    decltype(&::clEnqueueMarker) enqueueMarker = nullptr;
    decltype(&::clEnqueueBarrier) enqueueBarrier = nullptr;
    decltype(&::clEnqueueWaitForEvents) enqueueWaitForEvents = nullptr;
    decltype(&::clEnqueueMarkerWithWaitList) enqueueMarkerWithWaitList = nullptr;   // 1.2
    decltype(&::clEnqueueBarrierWithWaitList) enqueueBarrierWithWaitList = nullptr; // 1.2
};

// A loader over one library name. The process uses one instance (library()); tests make
// their own over other names.
class Library {
public:
    explicit Library(std::string name);
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    // The library stays loaded for the life of the process: PoCL's threads and the ICD
    // loader's state outlive any one user.
    ~Library() = default;

    // True when the table is filled. The first call opens the library and looks up every
    // entry point (at most once, also when called from several threads); a library that
    // is absent or lacks an OpenCL 1.1 entry point is missing for good. Missing answers
    // false, or throws Vek::Exception("OpenCL", "missing DLL") when asked to.
    bool load(bool throwIfMissing);
    // The table; valid only after load() answered true.
    const Api &api() const { return api_; }

private:
    bool fill();

    std::string name_;
    std::once_flag once_;
    std::atomic<bool> loaded_{false};
    Api api_;
};

// Program compiles (builds from source text) and kernel runs of the process so far,
// counted by every table.
std::uint64_t buildCount();
std::uint64_t kernelRunCount();
// Device buffers and images made so far. The next `count` of them fail as a device out of
// memory does (CL_MEM_OBJECT_ALLOCATION_FAILURE), so that tests can watch the driver make
// room and try again.
std::uint64_t allocationCount();
void failNextAllocations(int count);

// The process's OpenCL: the ICD loader "libOpenCL.so.1", which finds the platforms (PoCL
// here) through the vendor files in /etc/OpenCL/vendors.
Library &library();
// library().load(throwIfMissing).
bool loadOpenCLEntryPoints(bool throwIfMissing);
// The process table; only after loadOpenCLEntryPoints answered true.
inline const Api &cl() {
    return library().api();
}

// The name of an OpenCL status: the headers' constant name, "Unknown" for any code
// without one (0 included: callers never ask for success).
const char *clErrorName(cl_int status);
// Throws Vek::Exception("OpenCL error", clErrorName(status)) for a non-zero status.
void check(cl_int status);

// The entry point of an extension function: asked of the platform where one is given (a
// device of OpenCL 1.2 or later), else of the loader. Throws
// Vek::Exception("OpenCL error", "CL_INVALID_VALUE") when there is none.
void *openCLExtensionFunction(cl_platform_id platform, const char *name);

// Whether the blank-separated list holds the word exactly (not as the start of a longer
// word).
bool hasWord(const char *word, const char *list);

// For obfuscated program texts: the macro names of "-D NAME=VALUE" options, and values that
// are upper-case words, renamed as the texts' identifiers are; other options, numbers and
// values with a lower-case letter pass unchanged.
std::string rewriteDefineOptions(const std::string &options);

} // namespace Vek::GPGPU::OpenCL
