#include "gpu/opencl/OpenCLApi.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"
#include "gpu/Digest.h"

namespace Vek::GPGPU::OpenCL {

namespace {

// The real functions behind the counting wrappers. Every table of the process loads the
// same ICD loader functions, so one pair serves them all.
std::atomic<decltype(&::clBuildProgram)> realBuild{nullptr};
std::atomic<decltype(&::clEnqueueNDRangeKernel)> realRun{nullptr};
std::atomic<decltype(&::clGetProgramInfo)> realProgramInfo{nullptr};
std::atomic<decltype(&::clCreateBuffer)> realBuffer{nullptr};
std::atomic<decltype(&::clCreateImage)> realImage{nullptr};
std::atomic<decltype(&::clCreateImage2D)> realImage2D{nullptr};
std::atomic<std::uint64_t> builds{0};
std::atomic<std::uint64_t> runs{0};
std::atomic<std::uint64_t> allocations{0};
std::atomic<int> failures{0};

// Whether an injected allocation failure is due; counts the allocations that go through.
bool allocationFails(cl_int *status) {
    int left = failures.load();
    while (left > 0)
        if (failures.compare_exchange_weak(left, left - 1)) {
            if (status != nullptr)
                *status = CL_MEM_OBJECT_ALLOCATION_FAILURE;
            return true;
        }
    allocations.fetch_add(1);
    return false;
}

cl_mem CL_API_CALL countingBuffer(cl_context context, cl_mem_flags flags, size_t size, void *host, cl_int *status) {
    return allocationFails(status) ? nullptr : realBuffer.load()(context, flags, size, host, status);
}

cl_mem CL_API_CALL countingImage(cl_context context, cl_mem_flags flags, const cl_image_format *format,
                                 const cl_image_desc *desc, void *host, cl_int *status) {
    return allocationFails(status) ? nullptr : realImage.load()(context, flags, format, desc, host, status);
}

cl_mem CL_API_CALL countingImage2D(cl_context context, cl_mem_flags flags, const cl_image_format *format, size_t width,
                                   size_t height, size_t pitch, void *host, cl_int *status) {
    return allocationFails(status) ? nullptr
                                   : realImage2D.load()(context, flags, format, width, height, pitch, host, status);
}

cl_int CL_API_CALL countingBuild(cl_program program, cl_uint deviceCount, const cl_device_id *devices,
                                 const char *options, void(CL_CALLBACK *notify)(cl_program, void *), void *user) {
    // Only compiles count: a program made from cached binaries has no source text.
    std::size_t sourceSize = 0;
    if (realProgramInfo.load()(program, CL_PROGRAM_SOURCE, 0, nullptr, &sourceSize) == CL_SUCCESS && sourceSize > 1)
        builds.fetch_add(1);
    return realBuild.load()(program, deviceCount, devices, options, notify, user);
}

cl_int CL_API_CALL countingRun(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const size_t *offset,
                               const size_t *global, const size_t *local, cl_uint waitCount, const cl_event *waitList,
                               cl_event *event) {
    runs.fetch_add(1);
    return realRun.load()(queue, kernel, dimensions, offset, global, local, waitCount, waitList, event);
}

// Looks one entry point up; a required one that is absent fails the whole table.
template <typename F> void bind(void *handle, const char *name, F &slot, bool required, bool &complete) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr && required)
        complete = false;
}

} // namespace

Library::Library(std::string name) : name_(std::move(name)) {}

bool Library::fill() {
    void *handle = dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    bool ok = true;
    Api &a = api_;
    bind(handle, "clGetPlatformIDs", a.getPlatformIDs, true, ok);
    bind(handle, "clGetPlatformInfo", a.getPlatformInfo, true, ok);
    bind(handle, "clGetDeviceIDs", a.getDeviceIDs, true, ok);
    bind(handle, "clGetDeviceInfo", a.getDeviceInfo, true, ok);
    bind(handle, "clGetExtensionFunctionAddress", a.getExtensionFunctionAddress, false, ok);
    bind(handle, "clGetExtensionFunctionAddressForPlatform", a.getExtensionFunctionAddressForPlatform, false, ok);
    bind(handle, "clCreateContext", a.createContext, true, ok);
    bind(handle, "clCreateContextFromType", a.createContextFromType, true, ok);
    bind(handle, "clRetainContext", a.retainContext, true, ok);
    bind(handle, "clReleaseContext", a.releaseContext, true, ok);
    bind(handle, "clGetContextInfo", a.getContextInfo, true, ok);
    bind(handle, "clCreateCommandQueue", a.createCommandQueue, true, ok);
    bind(handle, "clCreateCommandQueueWithProperties", a.createCommandQueueWithProperties, false, ok);
    bind(handle, "clRetainCommandQueue", a.retainCommandQueue, true, ok);
    bind(handle, "clReleaseCommandQueue", a.releaseCommandQueue, true, ok);
    bind(handle, "clGetCommandQueueInfo", a.getCommandQueueInfo, true, ok);
    bind(handle, "clFlush", a.flush, true, ok);
    bind(handle, "clFinish", a.finish, true, ok);
    bind(handle, "clCreateBuffer", a.createBuffer, true, ok);
    bind(handle, "clCreateImage2D", a.createImage2D, false, ok);
    bind(handle, "clCreateImage", a.createImage, false, ok);
    bind(handle, "clRetainMemObject", a.retainMemObject, true, ok);
    bind(handle, "clReleaseMemObject", a.releaseMemObject, true, ok);
    bind(handle, "clGetSupportedImageFormats", a.getSupportedImageFormats, true, ok);
    bind(handle, "clGetMemObjectInfo", a.getMemObjectInfo, true, ok);
    bind(handle, "clGetImageInfo", a.getImageInfo, true, ok);
    bind(handle, "clEnqueueReadBuffer", a.enqueueReadBuffer, true, ok);
    bind(handle, "clEnqueueWriteBuffer", a.enqueueWriteBuffer, true, ok);
    bind(handle, "clEnqueueReadBufferRect", a.enqueueReadBufferRect, true, ok);
    bind(handle, "clEnqueueWriteBufferRect", a.enqueueWriteBufferRect, true, ok);
    bind(handle, "clEnqueueCopyBuffer", a.enqueueCopyBuffer, true, ok);
    bind(handle, "clEnqueueCopyBufferRect", a.enqueueCopyBufferRect, true, ok);
    bind(handle, "clEnqueueReadImage", a.enqueueReadImage, true, ok);
    bind(handle, "clEnqueueWriteImage", a.enqueueWriteImage, true, ok);
    bind(handle, "clEnqueueCopyImage", a.enqueueCopyImage, true, ok);
    bind(handle, "clEnqueueCopyImageToBuffer", a.enqueueCopyImageToBuffer, true, ok);
    bind(handle, "clEnqueueCopyBufferToImage", a.enqueueCopyBufferToImage, true, ok);
    bind(handle, "clEnqueueMapBuffer", a.enqueueMapBuffer, true, ok);
    bind(handle, "clEnqueueMapImage", a.enqueueMapImage, true, ok);
    bind(handle, "clEnqueueUnmapMemObject", a.enqueueUnmapMemObject, true, ok);
    bind(handle, "clEnqueueFillBuffer", a.enqueueFillBuffer, false, ok);
    bind(handle, "clEnqueueFillImage", a.enqueueFillImage, false, ok);
    bind(handle, "clCreateProgramWithSource", a.createProgramWithSource, true, ok);
    bind(handle, "clCreateProgramWithBinary", a.createProgramWithBinary, true, ok);
    bind(handle, "clBuildProgram", a.buildProgram, true, ok);
    bind(handle, "clGetProgramInfo", a.getProgramInfo, true, ok);
    bind(handle, "clGetProgramBuildInfo", a.getProgramBuildInfo, true, ok);
    bind(handle, "clRetainProgram", a.retainProgram, true, ok);
    bind(handle, "clReleaseProgram", a.releaseProgram, true, ok);
    bind(handle, "clCreateKernel", a.createKernel, true, ok);
    bind(handle, "clCreateKernelsInProgram", a.createKernelsInProgram, true, ok);
    bind(handle, "clRetainKernel", a.retainKernel, true, ok);
    bind(handle, "clReleaseKernel", a.releaseKernel, true, ok);
    bind(handle, "clSetKernelArg", a.setKernelArg, true, ok);
    bind(handle, "clGetKernelInfo", a.getKernelInfo, true, ok);
    bind(handle, "clGetKernelWorkGroupInfo", a.getKernelWorkGroupInfo, true, ok);
    bind(handle, "clEnqueueNDRangeKernel", a.enqueueNDRangeKernel, true, ok);
    bind(handle, "clCreateUserEvent", a.createUserEvent, true, ok);
    bind(handle, "clSetUserEventStatus", a.setUserEventStatus, true, ok);
    bind(handle, "clWaitForEvents", a.waitForEvents, true, ok);
    bind(handle, "clRetainEvent", a.retainEvent, true, ok);
    bind(handle, "clReleaseEvent", a.releaseEvent, true, ok);
    bind(handle, "clGetEventInfo", a.getEventInfo, true, ok);
    bind(handle, "clGetEventProfilingInfo", a.getEventProfilingInfo, true, ok);
    bind(handle, "clEnqueueMarker", a.enqueueMarker, false, ok);
    bind(handle, "clEnqueueBarrier", a.enqueueBarrier, false, ok);
    bind(handle, "clEnqueueWaitForEvents", a.enqueueWaitForEvents, false, ok);
    bind(handle, "clEnqueueMarkerWithWaitList", a.enqueueMarkerWithWaitList, false, ok);
    bind(handle, "clEnqueueBarrierWithWaitList", a.enqueueBarrierWithWaitList, false, ok);
    // Neither the 1.1 nor the 1.2 form of an image or a marker: no usable OpenCL.
    if ((a.createImage2D == nullptr && a.createImage == nullptr) ||
        (a.enqueueMarker == nullptr && a.enqueueMarkerWithWaitList == nullptr) ||
        (a.enqueueBarrier == nullptr && a.enqueueBarrierWithWaitList == nullptr))
        ok = false;
    if (!ok) {
        // The handle stays open: a library once mapped is cheap to keep, and unmapping
        // one that others may share gains nothing.
        api_ = Api{};
        return false;
    }
    decltype(&::clGetProgramInfo) noInfo = nullptr;
    realProgramInfo.compare_exchange_strong(noInfo, a.getProgramInfo);
    decltype(&::clBuildProgram) noBuild = nullptr;
    realBuild.compare_exchange_strong(noBuild, a.buildProgram);
    decltype(&::clEnqueueNDRangeKernel) noRun = nullptr;
    realRun.compare_exchange_strong(noRun, a.enqueueNDRangeKernel);
    a.buildProgram = countingBuild;
    a.enqueueNDRangeKernel = countingRun;
    decltype(&::clCreateBuffer) noBuffer = nullptr;
    realBuffer.compare_exchange_strong(noBuffer, a.createBuffer);
    a.createBuffer = countingBuffer;
    if (a.createImage != nullptr) {
        decltype(&::clCreateImage) noImage = nullptr;
        realImage.compare_exchange_strong(noImage, a.createImage);
        a.createImage = countingImage;
    }
    if (a.createImage2D != nullptr) {
        decltype(&::clCreateImage2D) noImage2D = nullptr;
        realImage2D.compare_exchange_strong(noImage2D, a.createImage2D);
        a.createImage2D = countingImage2D;
    }
    return true; // the handle stays open for the process
}

bool Library::load(bool throwIfMissing) {
    std::call_once(once_, [this] { loaded_.store(fill()); });
    if (!loaded_.load() && throwIfMissing)
        throw Vek::Exception("OpenCL", "missing DLL");
    return loaded_.load();
}

Library &library() {
    static Library process("libOpenCL.so.1");
    return process;
}

bool loadOpenCLEntryPoints(bool throwIfMissing) {
    return library().load(throwIfMissing);
}

std::uint64_t buildCount() {
    return builds.load();
}
std::uint64_t kernelRunCount() {
    return runs.load();
}
std::uint64_t allocationCount() {
    return allocations.load();
}
void failNextAllocations(int count) {
    failures.store(count);
}

const char *clErrorName(cl_int status) {
    static const char *const low[] = {"CL_DEVICE_NOT_FOUND",
                                      "CL_DEVICE_NOT_AVAILABLE",
                                      "CL_COMPILER_NOT_AVAILABLE",
                                      "CL_MEM_OBJECT_ALLOCATION_FAILURE",
                                      "CL_OUT_OF_RESOURCES",
                                      "CL_OUT_OF_HOST_MEMORY",
                                      "CL_PROFILING_INFO_NOT_AVAILABLE",
                                      "CL_MEM_COPY_OVERLAP",
                                      "CL_IMAGE_FORMAT_MISMATCH",
                                      "CL_IMAGE_FORMAT_NOT_SUPPORTED",
                                      "CL_BUILD_PROGRAM_FAILURE",
                                      "CL_MAP_FAILURE",
                                      "CL_MISALIGNED_SUB_BUFFER_OFFSET",
                                      "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"};
    static const char *const invalid[] = {"CL_INVALID_VALUE",
                                          "CL_INVALID_DEVICE_TYPE",
                                          "CL_INVALID_PLATFORM",
                                          "CL_INVALID_DEVICE",
                                          "CL_INVALID_CONTEXT",
                                          "CL_INVALID_QUEUE_PROPERTIES",
                                          "CL_INVALID_COMMAND_QUEUE",
                                          "CL_INVALID_HOST_PTR",
                                          "CL_INVALID_MEM_OBJECT",
                                          "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
                                          "CL_INVALID_IMAGE_SIZE",
                                          "CL_INVALID_SAMPLER",
                                          "CL_INVALID_BINARY",
                                          "CL_INVALID_BUILD_OPTIONS",
                                          "CL_INVALID_PROGRAM",
                                          "CL_INVALID_PROGRAM_EXECUTABLE",
                                          "CL_INVALID_KERNEL_NAME",
                                          "CL_INVALID_KERNEL_DEFINITION",
                                          "CL_INVALID_KERNEL",
                                          "CL_INVALID_ARG_INDEX",
                                          "CL_INVALID_ARG_VALUE",
                                          "CL_INVALID_ARG_SIZE",
                                          "CL_INVALID_KERNEL_ARGS",
                                          "CL_INVALID_WORK_DIMENSION",
                                          "CL_INVALID_WORK_GROUP_SIZE",
                                          "CL_INVALID_WORK_ITEM_SIZE",
                                          "CL_INVALID_GLOBAL_OFFSET",
                                          "CL_INVALID_EVENT_WAIT_LIST",
                                          "CL_INVALID_EVENT",
                                          "CL_INVALID_OPERATION",
                                          "CL_INVALID_GL_OBJECT",
                                          "CL_INVALID_BUFFER_SIZE",
                                          "CL_INVALID_MIP_LEVEL",
                                          "CL_INVALID_GLOBAL_WORK_SIZE",
                                          "CL_INVALID_PROPERTY",
                                          "CL_INVALID_IMAGE_DESCRIPTOR",
                                          "CL_INVALID_COMPILER_OPTIONS",
                                          "CL_INVALID_LINKER_OPTIONS",
                                          "CL_INVALID_DEVICE_PARTITION_COUNT"};
    if (status <= -1 && status >= -14)
        return low[-status - 1];
    if (status <= -30 && status >= -68)
        return invalid[-status - 30];
    if (status == -1000)
        return "CL_INVALID_GL_CONTEXT_APPLE";
    return "Unknown";
}

void check(cl_int status) {
    if (status != CL_SUCCESS)
        throw Vek::Exception("OpenCL error", clErrorName(status));
}

void *openCLExtensionFunction(cl_platform_id platform, const char *name) {
    const Api &a = cl();
    void *address = nullptr;
    if (platform != nullptr && a.getExtensionFunctionAddressForPlatform != nullptr)
        address = a.getExtensionFunctionAddressForPlatform(platform, name);
    else if (a.getExtensionFunctionAddress != nullptr)
        address = a.getExtensionFunctionAddress(name);
    if (address == nullptr)
        throw Vek::Exception("OpenCL error", clErrorName(CL_INVALID_VALUE));
    return address;
}

namespace {
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
} // namespace

bool hasWord(const char *word, const char *list) {
    if (word == nullptr || list == nullptr || *word == '\0')
        return false;
    const std::size_t length = std::strlen(word);
    const char *p = list;
    for (;;) {
        while (isBlank(*p))
            ++p;
        if (*p == '\0')
            return false;
        if (std::strncmp(p, word, length) == 0 && (p[length] == '\0' || isBlank(p[length])))
            return true;
        while (*p != '\0' && !isBlank(*p))
            ++p;
    }
}

namespace {

// A value that passes unchanged: empty, a whole integer (with a base prefix), or a word
// with a lower-case letter (a literal such as 0.5f rather than another macro's name).
bool valueKept(const std::string &value) {
    if (value.empty())
        return true;
    errno = 0;
    char *end = nullptr;
    (void)std::strtol(value.c_str(), &end, 0);
    if (end != value.c_str() && *end == '\0')
        return true;
    for (char c : value)
        if (c >= 'a' && c <= 'z')
            return true;
    return false;
}

} // namespace

std::string rewriteDefineOptions(const std::string &options) {
    if (options.find("-D") == std::string::npos)
        return options;
    std::string out;
    const std::size_t n = options.size();
    std::size_t i = 0;
    while (i < n) {
        if (options[i] != '-') {
            out += options[i++];
            continue;
        }
        if (options.compare(i, 3, "-D ") != 0) {
            // Another option: copied whole, so its own letters are never taken for a define.
            while (i < n && options[i] != ' ')
                out += options[i++];
            continue;
        }
        out += "-D ";
        i += 3;
        while (i < n && options[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < n && options[i] != ' ' && options[i] != '=')
            ++i;
        out += obfuscateIdentifier(options.substr(start, i - start));
        if (i < n && options[i] == '=') {
            out += '=';
            start = ++i;
            while (i < n && options[i] != ' ')
                ++i;
            const std::string value = options.substr(start, i - start);
            out += valueKept(value) ? value : obfuscateIdentifier(value);
        }
    }
    return out;
}

} // namespace Vek::GPGPU::OpenCL
