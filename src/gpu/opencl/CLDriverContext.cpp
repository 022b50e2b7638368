/*
 * Sets up the OpenCL side of a GPU context and tears it down again. The constructor runs
 * construct(), which reads the option text, filters and sorts the installed devices, adopts a
 * shared context, queue or device or else picks one, and creates what is still missing.
 * describeDevices() then records capabilities, makes the queue and lets the device file override
 * what was probed. The steps hand results on through members such as platform, context, queue and
 * versionMajor, so their order matters. A failure on the way throws, and release() gives back what
 * was held so far. countUsableDevices() runs a similar selection without keeping a context.
 */
#include "gpu/opencl/CLDriverContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/GpuLog.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLProgram.h"

namespace Vek::GPGPU {

using OpenCL::check;
using OpenCL::cl;

namespace {

constexpr const char *kSeeDeviceFile = "See Vek_OpenCL_Devices.txt";
constexpr cl_device_info kDeviceIdentityQuery = 0x10000030;

// Asks for the size first and the text second. The reported size counts the terminating zero, so
// the text is cut at its first zero: a 13-byte answer "FULL_PROFILE" becomes 12 characters. A size
// of 0 gives an empty string, and a failing query goes to check().
std::string platformText(cl_platform_id platform, cl_platform_info what) {
    std::size_t size = 0;
    check(cl().getPlatformInfo(platform, what, 0, nullptr, &size));
    std::string text(size, '\0');
    if (size > 0)
        check(cl().getPlatformInfo(platform, what, size, text.data(), nullptr));
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A device text, or none when the query fails.
bool deviceText(cl_device_id device, cl_device_info what, std::string &out) {
    // out is assigned only after both queries have succeeded, so a caller's string keeps its old
    // content on failure.
    std::size_t size = 0;
    if (cl().getDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS)
        return false;
    std::string text(size, '\0');
    if (size > 0 && cl().getDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS)
        return false;
    text.resize(std::strlen(text.c_str()));
    out = std::move(text);
    return true;
}

// The strict form of deviceText(), for texts the caller cannot do without: a failing query goes to
// check() instead of being reported as a result.
std::string deviceTextOrThrow(cl_device_id device, cl_device_info what) {
    std::size_t size = 0;
    check(cl().getDeviceInfo(device, what, 0, nullptr, &size));
    std::string text(size, '\0');
    if (size > 0)
        check(cl().getDeviceInfo(device, what, size, text.data(), nullptr));
    text.resize(std::strlen(text.c_str()));
    return text;
}

// T must have the exact type the OpenCL standard gives for the query, because its size is passed
// as the room for the answer. Callers preset value or test the result, since a failed query
// supplies nothing.
template <typename T> bool deviceValue(cl_device_id device, cl_device_info what, T &value) {
    return cl().getDeviceInfo(device, what, sizeof(T), &value, nullptr) == CL_SUCCESS;
}

// Looks in the platform's own list first and goes through its devices of the given type only when
// the word is not there, so an extension that just one device reports still counts. A null or
// empty name is never found.
bool platformHasExtension(const char *name, cl_platform_id platform, cl_device_type type) {
    if (name == nullptr || *name == '\0')
        return false;
    if (OpenCL::hasWord(name, platformText(platform, CL_PLATFORM_EXTENSIONS).c_str()))
        return true;
    DeviceList list;
    enumeratePlatformDevices(platform, type, list);
    for (const auto &d : list)
        if (OpenCL::hasWord(name, deviceTextOrThrow(d.device, CL_DEVICE_EXTENSIONS).c_str()))
            return true;
    return false;
}

// Whether some device runs its image objects in software: a processor device has no texture
// units, so every image read or write is a library call that also keeps its compiler from
// vectorising across work items, where a pitched buffer is a plain load or store.
bool imagesEmulated(const DeviceList &list) {
    for (const auto &d : list) {
        // A device whose type query fails keeps 0 here and so does not count as a processor.
        cl_device_type t = 0;
        if (deviceValue(d.device, CL_DEVICE_TYPE, t) && (t & CL_DEVICE_TYPE_CPU) != 0)
            return true;
    }
    return false;
}

// Name, vendor and driver together select a device's block in the device file. Reading, switching
// and writing all start from this function, so the three texts must be passed the same way
// everywhere or a block written once is not found again.
Config deviceBlock(const std::string &name, const std::string &vendor, const std::string &driver) {
    Config config(kDeviceFileName, kDeviceFileVersion);
    config.addTextMatch("Name", name);
    config.addTextMatch("Vendor", vendor);
    config.addTextMatch("Driver", driver);
    return config;
}

} // namespace

// Callers compare this as text, character by character, which orders releases correctly while the
// major number has two digits: "99.0" is not below "14.0" and is at or above "12.0".
std::string kernelRelease() {
    // The device checks compare with releases of another kernel family; this system's
    // kernel counts as newer than all of them.
    return "99.0";
}

// A constructor that throws does not run the destructor, so the catch block calls release()
// itself; otherwise a context or queue already retained would leak. The entry points and the pool
// are set up before the try because release() uses both. guard_ may already have been released in
// describeDevices(), so releasing it must be repeatable.
CLDriverContext::CLDriverContext(const void *shareObject, int shareKind, const char *options, bool guard)
    : crashGuard(guard) {
    OpenCL::loadOpenCLEntryPoints(true);
    pool.init(OpenCL::freeMemory);
    try {
        construct(shareObject, shareKind, options);
    } catch (...) {
        release();
        throw;
    }
    if (guard_)
        guard_->release();
}

// Members filled by one step are tested by the next: adoptShareObject() may set platform, which
// decides whether a device is chosen from the list, and may set context, which decides whether one
// is created.
void CLDriverContext::construct(const void *shareObject, int shareKind, const char *options) {
    if (shareObject == nullptr)
        shareKind = ShareKind::None;
    // A pairing without context and queue shares nothing. shareObject has to be cleared along with
    // the kind, because adoptShareObject() takes a non-null object of kind None for a cl_context.
    if (shareKind == ShareKind::ClPairing) {
        const auto *pairing = static_cast<const ClPairing *>(shareObject);
        if (pairing->context == nullptr && pairing->queue == nullptr) {
            shareKind = ShareKind::None;
            shareObject = nullptr;
        }
    }
    // crashGuard goes in as the constructor's value and is then replaced by what the parsed
    // options hold, so later code must read the member and not the constructor argument.
    const ContextOptions o = ContextOptions::parse(options, crashGuard);
    profilingRequested = o.profilingRequested;
    Async = o.async;
    cacheEnabled = o.cache;
    enableRequest = o.enableRequest;
    crashGuard = o.crashGuard;
    useConfig = o.useConfig;

    // Tested before any platform is listed, so a globally disabled OpenCL is not probed at all.
    if (useConfig && !openCLEnabledGlobally())
        throw Vek::Exception("Disabled OpenCL", kSeeDeviceFile);
    // Held through the probing only while this context's guard file exists, which
    // serialises first probings between threads.
    guard_ = std::make_unique<CrashGuard>(crashGuard);

    std::vector<cl_platform_id> allPlatforms = platformList();
    cl_device_type type = o.deviceType;
    // The OpenGL kinds and the device identity look among GPUs only, whatever device type the
    // options name.
    if (shareKind != ShareKind::None && shareKind != ShareKind::ClPairing)
        type = CL_DEVICE_TYPE_GPU;

    bool devicesDropped = false;
    cl_device_type lastType = type;
    DeviceList list = chooseDevices(o, shareKind, shareObject, type, devicesDropped, lastType);

    std::vector<cl_device_id> devices;
    std::vector<cl_context_properties> properties;
    const bool givenContext = adoptShareObject(shareObject, shareKind, list, allPlatforms, devices);

    int index = o.deviceIndex;
    // An adopted object that already brought its platform bypasses the device index of the
    // options.
    if (platform == nullptr)
        takeChosenDevice(o, list, devicesDropped, shareObject, index, devices);
    // OpenCL reads this as name and value pairs ended by a zero.
    properties = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    // devices is empty here when takeChosenDevice() left index negative; the context is then
    // created from the device type the list came from. A given context was already retained and
    // must not be replaced.
    if (o.createContext && !givenContext) {
        cl_int status = CL_SUCCESS;
        if (!devices.empty())
            context = cl().createContext(properties.data(), static_cast<cl_uint>(devices.size()), devices.data(),
                                         nullptr, nullptr, &status);
        else
            context = cl().createContextFromType(properties.data(), lastType, nullptr, nullptr, &status);
        check(status);
    }
    // Has to come before describeDevices(), which appends the first device's extensions to this
    // text and then searches it.
    extensions = platformText(platform, CL_PLATFORM_EXTENSIONS);
    if (context == nullptr && devices.empty()) {
        // Only described: the chosen device (the first when none was named).
        devices = {list[index >= 0 ? static_cast<std::size_t>(index) : 0].device};
    }
    DeviceList described;
    // With a context its own device list is described, since a context created by type or handed
    // in may hold other devices than those collected above.
    for (cl_device_id d : context != nullptr ? contextDevices() : devices)
        described.emplace_back(platform, d, false);
    describeDevices(described);
    // A caller that does not require image objects gets pitched buffers where images are
    // emulated; the device file keeps the device's own image support.
    if (!o.imagesRequired && ImageSupport && imagesEmulated(described)) {
        ImageSupport = false;
        imagesInBuffers = true;
    }
    // Tested after describeDevices(), so image support that the device file switches off is
    // refused as well.
    if (o.imagesRequired && !ImageSupport)
        throw Vek::Exception("Unsupported OpenCL extension", "CL_DEVICE_IMAGE_SUPPORT");
}

// The devices of the first device type of the tries that leaves any, best first; throws
// when none is left. devicesDropped tells whether that type's list lost devices, lastType
// is that type.
DeviceList CLDriverContext::chooseDevices(const ContextOptions &o, int shareKind, const void *shareObject,
                                          cl_device_type type, bool &devicesDropped, cl_device_type &lastType) {
    DeviceList list;
    bool devicesSeen = false;
    // Each try starts with an empty list, so devices of two types never mix, and lastType ends up
    // as the type that filled the returned list.
    for (cl_device_type tryType : deviceTypeTries(type)) {
        lastType = tryType;
        list.clear();
        enumerateDevices(tryType, list);
        // Counted before the filters run. If 3 devices were found and 2 remain, devicesDropped is
        // true and takeChosenDevice() names its device explicitly, because creating a context by
        // type would bring the dropped device back.
        const std::size_t found = list.size();
        if (enableRequest != 0)
            applyEnableRequest(list);
        if (o.imagesRequired)
            dropDevicesWithoutImages(list);
        // Noted after the image filter but before the sharing and device file filters. This
        // selects the final error: a list emptied by those later filters reports a disabled
        // device, while one that never held a suitable device reports that none was found.
        if (!list.empty())
            devicesSeen = true;
        sortDevices(list);
        if (shareKind == ShareKind::CglContext || shareKind == ShareKind::CglRecord)
            dropDevicesWithoutGLSharing(list);
        if (useConfig) {
            // The Intel filter is a preference among free choices, so it is left out when the
            // caller hands in an object to share.
            if (shareObject == nullptr)
                dropIntelUnlessOnly(list);
            dropDisabledDevices(list);
        }
        devicesDropped = list.size() < found;
        if (!list.empty())
            break;
    }
    if (list.empty()) {
        if (devicesSeen)
            throw Vek::Exception("Disabled OpenCL device", kSeeDeviceFile);
        throw Vek::Exception("OpenCL error", "CL_DEVICE_NOT_FOUND");
    }
    return list;
}

// Switches the listed devices on or off as the options asked, in the device file too.
void CLDriverContext::applyEnableRequest(DeviceList &list) {
    DeviceFileSpin spin;
    for (auto &d : list) {
        // A device already in the wanted state needs no change, so its block is not touched.
        if (d.Enabled == (enableRequest > 0))
            continue;
        guard_->release();
        Config config = deviceBlock(d.name, d.vendor, d.driver);
        // The block is bound to a local, so d.Enabled follows the request only after a block has
        // been read. A device that has none keeps its state in the list.
        bool enabled = d.Enabled;
        config.addBool("Enabled", &enabled);
        if (config.read()) {
            d.Enabled = enableRequest > 0;
            if (d.Enabled)
                config.setEnabledOn();
            else
                config.setEnabledOff();
        }
    }
}

// Takes over the context, queue or device the share object names; true when the context
// was given.
bool CLDriverContext::adoptShareObject(const void *shareObject, int shareKind, const DeviceList &list,
                                       const std::vector<cl_platform_id> &allPlatforms,
                                       std::vector<cl_device_id> &devices) {
    bool givenContext = false;
    switch (shareKind) {
    case ShareKind::None:
        if (shareObject != nullptr) {
            context = static_cast<cl_context>(const_cast<void *>(shareObject));
            // release() gives one reference back whether the context was created or adopted, so an
            // adopted one needs a reference of its own; the caller keeps theirs.
            check(cl().retainContext(context));
            devices = contextDevices();
            if (devices.empty())
                throw Vek::Exception("OpenCL error", "CL_DEVICE_NOT_FOUND");
            // The devices of one OpenCL context belong to one platform, so the first can answer
            // for them all.
            check(cl().getDeviceInfo(devices[0], CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr));
            givenContext = true;
        }
        break;
    case ShareKind::CglContext:
    case ShareKind::CglRecord:
        // Sharing through an OpenGL share group needs a platform that offers it; none of
        // this system's platforms has the share group to hand it.
        for (cl_platform_id p : allPlatforms)
            if (platformHasExtension("cl_APPLE_gl_sharing", p, CL_DEVICE_TYPE_GPU))
                break;
        throw Vek::Exception("Unsupported OpenCL extension", "cl_APPLE_gl_sharing");
    case ShareKind::ClPairing: {
        const auto *pairing = static_cast<const ClPairing *>(shareObject);
        // construct() has ruled out a pairing with both handles null, so a missing context can be
        // asked from the queue. The queue is stored only after it was retained, which keeps
        // release() from giving back a reference that was never taken.
        if (pairing->queue != nullptr) {
            check(cl().retainCommandQueue(pairing->queue));
            queue = pairing->queue;
        }
        cl_context given = pairing->context;
        if (given == nullptr)
            check(cl().getCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(given), &given, nullptr));
        check(cl().retainContext(given));
        context = given;
        givenContext = true;
        // A named device limits devices to itself; otherwise the whole context counts.
        if (pairing->device != nullptr)
            devices = {pairing->device};
        else
            devices = contextDevices();
        platform = pairing->platform;
        if (platform == nullptr && !devices.empty())
            check(cl().getDeviceInfo(devices[0], CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr));
        break;
    }
    case ShareKind::DeviceIdentity: {
        std::uint64_t wanted = 0;
        // The object is read as eight raw bytes, and copying them avoids any demand on its
        // alignment.
        std::memcpy(&wanted, shareObject, sizeof(wanted));
        bool matched = false;
        for (const auto &d : list) {
            std::uint64_t identity = 0;
            // A device that does not know this query simply does not match, and the search goes
            // on.
            if (cl().getDeviceInfo(d.device, kDeviceIdentityQuery, sizeof(identity), &identity, nullptr) ==
                    CL_SUCCESS &&
                identity == wanted) {
                devices = {d.device};
                platform = d.platform;
                matched = true;
                break;
            }
        }
        if (!matched)
            throw Vek::Exception("OpenCL/IOKit sharing", "No supported OpenCL device!");
        break;
    }
    default:
        throw Vek::Exception("OpenCL sharing", "Unsupported share type!");
    }
    return givenContext;
}

// The device the options name (the first when none) when no share object gave a platform.
void CLDriverContext::takeChosenDevice(const ContextOptions &o, const DeviceList &list, bool devicesDropped,
                                       const void *shareObject, int &index, std::vector<cl_device_id> &devices) {
    // list holds at least one device, because chooseDevices() throws otherwise. A negative index
    // means the first device, while one past the end is refused: index 2 of a list of 2 throws.
    if (index >= 0 && static_cast<std::size_t>(index) >= list.size())
        throw Vek::Exception("OpenCL error", "CL_DEVICE_NOT_FOUND");
    const OpenCL_Device &chosen = list[index >= 0 ? static_cast<std::size_t>(index) : 0];
    // A negative index survives only for a single device that was the only one found, with a
    // context wanted; construct() then creates the context by device type. With two devices, or
    // one left of two, index becomes 0 and that device is named below.
    if (index < 0 && !(list.size() == 1 && !devicesDropped && o.createContext))
        index = 0;
    // construct() needs platform next. The other values are provisional: describeDevices() sets
    // them again from the first device it is given.
    platform = chosen.platform;
    name = chosen.name;
    vendor = chosen.vendor;
    driver = chosen.driver;
    computeUnits = chosen.computeUnits;
    clockMHz = chosen.clockMHz;
    Enabled = chosen.Enabled;
    OpenGLSharing = chosen.OpenGLSharing;
    IOSurfaceSharing = chosen.IOSurfaceSharing;
    ImageSupport = chosen.ImageSupport;
    if (shareObject == nullptr && index >= 0 && devices.empty())
        devices = {chosen.device};
}

// The first device supplies the name, versions and limits, while readCapabilities() combines the
// answers of all. readVersionAndSizes() must run before makeQueue() and the tests below, which
// depend on versionMajor and on the extension text. An empty list leaves the members as they are.
void CLDriverContext::describeDevices(const DeviceList &list) {
    if (list.empty())
        return;
    const OpenCL_Device &d0 = list[0];
    vendor = d0.vendor;
    name = d0.name;
    driver = d0.driver;
    computeUnits = d0.computeUnits;
    clockMHz = d0.clockMHz;
    Enabled = d0.Enabled;
    OpenGLSharing = d0.OpenGLSharing;
    IOSurfaceSharing = d0.IOSurfaceSharing;

    readCapabilities(list);
    readVersionAndSizes(d0.device);
    makeQueue(d0.device);
    // True from OpenCL 1.1 on: 1.0 gives false, 1.1 and 2.0 give true.
    ThreadSafe = versionMajor > 1 || (versionMajor == 1 && versionMinor > 0);
    const std::string release = kernelRelease();
    // The last argument limits the comparison to 15 characters, that is to "ATI Radeon HD 5", so
    // other names with that beginning match too. The Intel test cannot hold while kernelRelease()
    // returns "99.0".
    if ((vendor.compare(0, 5, "Intel") == 0 && release < "14.0") ||
        (vendor == "AMD" && name.compare(0, 15, "ATI Radeon HD 5870", 15) == 0))
        ImageFromBuffer = false;
    if (versionMajor < 1 || (versionMajor == 1 && versionMinor <= 1))
        legacyDeviceOnNewKernel = release >= "12.0";
    const bool v12 = atLeast12();
    const bool fromBuffer = OpenCL::hasWord("cl_khr_image2d_from_buffer", extensions.c_str());
    // Surface sharing needs version 1.2 together with images made from buffers, and AMD devices
    // are excluded even then. This can only take away what the device reported.
    if (!v12 || !fromBuffer || vendor == "AMD")
        IOSurfaceSharing = false;
    imagePitchAlignment = 0;
    // A pitch has to suit each device, so the largest alignment wins: 64 and 256 give 256. Where
    // no device gives a value above 0, the fallback of 32 below applies.
    if (v12 && fromBuffer) {
        for (const auto &d : list) {
            cl_uint alignment = 0;
            if (deviceValue(d.device, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, alignment))
                imagePitchAlignment = std::max<std::int32_t>(imagePitchAlignment, static_cast<std::int32_t>(alignment));
        }
    } else {
        ImageFromBuffer = false;
    }
    if (imagePitchAlignment == 0)
        imagePitchAlignment = 32;

    // The probing is over, so the guard is released before the device file is opened, the same
    // order as in applyEnableRequest().
    if (guard_)
        guard_->release();

    // Comes last so that the values in the file win over the probed ones and a newly written block
    // holds the finished values.
    applyDeviceFile(list);
}

// Which capabilities all the devices share: images, host-unified memory, GPU type, full
// profile.
void CLDriverContext::readCapabilities(const DeviceList &list) {
    // The flags start as true and a single device can clear them. A failed query for images or
    // profile leaves its flag alone, whereas a failed type query counts as not being a GPU.
    ImageSupport = true;
    hostUnifiedMemory = true;
    allDevicesGpu = true;
    FullProfile = true;
    bool answered = false, anyCpu = false;
    for (const auto &d : list) {
        cl_bool images = CL_TRUE;
        if (ImageSupport && deviceValue(d.device, CL_DEVICE_IMAGE_SUPPORT, images) && images == CL_FALSE)
            ImageSupport = false;
        cl_device_type t = 0;
        const bool typed = deviceValue(d.device, CL_DEVICE_TYPE, t);
        // Once one device has denied unified memory the answer is settled and this part is
        // skipped, so deviceType stays at the last typed device seen up to then.
        if (hostUnifiedMemory) {
            if (typed)
                deviceType = t;
            const bool isCpu = typed && (t & CL_DEVICE_TYPE_CPU) != 0;
            anyCpu = anyCpu || isCpu;
            cl_bool unified = CL_TRUE;
            // A processor that cannot answer clears the flag; another device that cannot answer is
            // passed over.
            if (deviceValue(d.device, CL_DEVICE_HOST_UNIFIED_MEMORY, unified)) {
                answered = true;
                if (unified == CL_FALSE)
                    hostUnifiedMemory = false;
            } else if (isCpu) {
                hostUnifiedMemory = false;
            }
        }
        if (!typed || (t & CL_DEVICE_TYPE_GPU) == 0)
            allDevicesGpu = false;
        std::string profile;
        if (FullProfile && deviceText(d.device, CL_DEVICE_PROFILE, profile) && profile == "EMBEDDED_PROFILE")
            FullProfile = false;
    }
    // If no device answered, the initial true would stand without evidence, so it is withdrawn.
    if (!answered && !anyCpu)
        hostUnifiedMemory = false;
}

// The extensions, versions and work-group limits of the first device.
void CLDriverContext::readVersionAndSizes(cl_device_id device) {
    std::string more;
    if (deviceText(device, CL_DEVICE_EXTENSIONS, more))
        extensions += more;
    deviceVersion = deviceTextOrThrow(device, CL_DEVICE_VERSION);
    int a = 0, b = 0;
    // The standard prescribes this beginning, so "OpenCL 1.2 xyz" gives 1 and 2. Text of another
    // form is treated as version 1.0, the most cautious assumption.
    if (std::sscanf(deviceVersion.c_str(), "OpenCL %d.%d", &a, &b) == 2) {
        versionMajor = a;
        versionMinor = b;
    } else {
        versionMajor = 1;
        versionMinor = 0;
    }
    // The device version stands in until the C version has been read, since an OpenCL 1.0 device
    // does not have that query.
    cVersionMajor = versionMajor;
    cVersionMinor = versionMinor;
    std::string cVersion;
    if (deviceText(device, CL_DEVICE_OPENCL_C_VERSION, cVersion) &&
        std::sscanf(cVersion.c_str(), "OpenCL C %d.%d", &a, &b) == 2) {
        cVersionMajor = a;
        cVersionMinor = b;
    }
    size_t groupSize = 0;
    // Read into a local first, so a failing query leaves the member's earlier value in place.
    if (deviceValue(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, groupSize))
        maxWorkGroupSize = groupSize;
    cl_uint dimensions = 0;
    // The query needs room for the sizes of all dimensions even though at most three are copied; a
    // buffer of three would make it fail on a device with more.
    if (deviceValue(device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, dimensions) && dimensions > 0) {
        // A device of more dimensions: the driver uses the first three.
        std::vector<size_t> sizes(dimensions);
        if (cl().getDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(size_t), sizes.data(),
                               nullptr) == CL_SUCCESS)
            for (std::size_t i = 0; i < std::min<std::size_t>(3, sizes.size()); ++i)
                maxWorkItemSizes[i] = sizes[i];
    }
}

// The command queue on the first device, where the context has none yet, with the
// properties asked for that the device supports.
void CLDriverContext::makeQueue(cl_device_id device) {
    // wanted is cut down to what the device supports, since asking for an unsupported property
    // makes queue creation fail. With both properties wanted (1 and 2, together 3) and only
    // profiling supported (2), 2 remains. If the device does not answer, a plain queue is made.
    cl_command_queue_properties wanted = 0;
    if (Async)
        wanted |= CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE;
    if (profilingRequested)
        wanted |= CL_QUEUE_PROFILING_ENABLE;
    cl_command_queue_properties supported = 0;
    if (deviceValue(device, CL_DEVICE_QUEUE_PROPERTIES, supported))
        wanted &= supported;
    else
        wanted = 0;
    // An adopted queue is kept with whatever properties it has, and without a context there is
    // nothing to create a queue on.
    if (queue == nullptr && context != nullptr) {
        cl_int status = CL_SUCCESS;
        // The newer call needs both a 2.x device and a library that exports it; otherwise the
        // older call is used, which takes the properties as a plain bit mask.
        if (versionMajor >= 2 && cl().createCommandQueueWithProperties != nullptr) {
            const cl_queue_properties props[] = {CL_QUEUE_PROPERTIES, wanted, 0};
            queue = cl().createCommandQueueWithProperties(context, device, props, &status);
        } else {
            queue = cl().createCommandQueue(context, device, wanted, &status);
        }
        check(status);
    }
    // Profiling is read back from the queue itself and not from wanted, because an adopted queue
    // was not made with these options.
    if (queue != nullptr) {
        cl_command_queue_properties have = 0;
        if (cl().getCommandQueueInfo(queue, CL_QUEUE_PROPERTIES, sizeof(have), &have, nullptr) == CL_SUCCESS)
            queueProfiling = (have & CL_QUEUE_PROFILING_ENABLE) != 0;
    }
}

// Reads the device's block of the device file, or writes a block for each device when the
// file has none and the crash guard is on; throws when the device is switched off.
void CLDriverContext::applyDeviceFile(const DeviceList &list) {
    // The members are bound to the block by address, so read() replaces the probed values
    // directly. The version goes through the local fileVersion, which lets it be compared with the
    // device's own.
    DeviceFileSpin spin;
    Config config = deviceBlock(name, vendor, driver);
    std::string fileVersion = deviceVersion;
    config.addBool("Enabled", &Enabled);
    config.addCapability("ImageSupport", &ImageSupport);
    config.addCapability("FullProfile", &FullProfile);
    config.addCapability("Async", &Async);
    config.addBool("ThreadSafe", &ThreadSafe);
    config.addBool("OpenGLSharing", &OpenGLSharing);
    config.addBool("IOSurfaceSharing", &IOSurfaceSharing);
    config.addText("OpenCLVersion", &fileVersion);
    config.addBool("ImageFromBuffer", &ImageFromBuffer);
    if (config.read()) {
        // The file can lower the version but not raise it. The texts are compared character by
        // character: "OpenCL 1.1" in the file is below "OpenCL 1.2" from the device, so the
        // context works as 1.1. ThreadSafe and other values derived earlier from the version are
        // not worked out again.
        if (fileVersion < deviceVersion) {
            int a = 0, b = 0;
            if (std::sscanf(fileVersion.c_str(), "OpenCL %d.%d", &a, &b) == 2) {
                versionMajor = a;
                versionMinor = b;
            } else {
                deviceVersion = fileVersion;
            }
        }
    } else if (crashGuard) {
        // The block takes Async through its address, so the member is set to true while writing
        // and put back afterwards. The file then records true and not the option of this one
        // context.
        const bool asyncWas = Async;
        const bool enabledWas = Enabled;
        Async = true;
        // OpenGLSharing is written as the device's image support left it, sharing extension
        // or not: where the platform has none, the GL copy layer shares the device's images.
        if ((versionMajor == 1 && versionMinor == 0) || enableRequest < 0)
            Enabled = false;
        // Each device gets a block under its own name, but the values in it are those gathered for
        // this context, not separate ones per device.
        for (const auto &d : list) {
            Config block = deviceBlock(d.name, d.vendor, d.driver);
            block.addBool("Enabled", &Enabled);
            block.addCapability("ImageSupport", &ImageSupport);
            block.addCapability("FullProfile", &FullProfile);
            block.addCapability("Async", &Async);
            block.addBool("ThreadSafe", &ThreadSafe);
            block.addBool("OpenGLSharing", &OpenGLSharing);
            block.addBool("IOSurfaceSharing", &IOSurfaceSharing);
            block.addText("OpenCLVersion", &fileVersion);
            block.addBool("ImageFromBuffer", &ImageFromBuffer);
            block.write();
        }
        Async = asyncWas;
        (void)enabledWas;
    }
    // A negative enableRequest throws even when the device was switched off successfully, since a
    // disabled device must not yield a context. Version 1.0 devices whose blocks were just written
    // as disabled also end here if useConfig is set.
    if ((useConfig && !Enabled) || enableRequest < 0)
        throw Vek::Exception("Disabled OpenCL device", kSeeDeviceFile);
}

// Needs a non-null context. The size comes back in bytes, so 16 bytes are two devices where
// handles take 8.
std::vector<cl_device_id> CLDriverContext::contextDevices() const {
    std::size_t size = 0;
    check(cl().getContextInfo(context, CL_CONTEXT_DEVICES, 0, nullptr, &size));
    std::vector<cl_device_id> devices(size / sizeof(cl_device_id));
    if (!devices.empty())
        check(cl().getContextInfo(context, CL_CONTEXT_DEVICES, size, devices.data(), nullptr));
    return devices;
}

bool CLDriverContext::hasExtension(const char *word) const {
    return OpenCL::hasWord(word, extensions.c_str());
}

// Keeps the first failure, because later ones are often just its consequences: after -5 and then
// -36, raiseLatchedError() reports -5. It does not throw and so can be used where an exception is
// not allowed.
void CLDriverContext::latchError(cl_int status) noexcept {
    if (firstError == 0)
        firstError = status;
}

// The latch is cleared before check() throws, so the same failure is not reported again by the
// next call.
void CLDriverContext::raiseLatchedError() {
    if (firstError == 0)
        return;
    const cl_int status = firstError;
    firstError = 0;
    check(status);
}

// With final false the programs stay usable and only the guard and the OpenGL synchronisation
// state are reset. With final true the programs are freed too, which has to happen while the
// context still exists.
void CLDriverContext::detach(bool final) noexcept {
    if (guard_)
        guard_->release();
    if (final) {
        for (auto &entry : programs)
            if (entry.second != nullptr)
                OpenCL::freeProgram(nullptr, this, entry.second);
        programs.clear();
    }
    glFinishPending = true;
    glFlushPending = false;
    if (pendingGlEvent != nullptr) {
        cl().releaseEvent(pendingGlEvent);
        pendingGlEvent = nullptr;
    }
}

// Works from the dependent objects down to their owner: pooled memory, events, programs, queue,
// context. Handles are set to null and lists emptied, so a second call has nothing left to give
// back. Failures are logged, because this runs in the destructor and in the constructor's catch
// block, where throwing is not possible.
void CLDriverContext::release() noexcept {
    pool.drainQuietly();
    for (cl_event e : pendingEvents)
        cl().releaseEvent(e);
    pendingEvents.clear();
    detach(true);
    if (queue != nullptr && cl().releaseCommandQueue(queue) != CL_SUCCESS)
        logGpuFailure("clReleaseCommandQueue", "failed");
    queue = nullptr;
    if (context != nullptr && cl().releaseContext(context) != CL_SUCCESS)
        logGpuFailure("clReleaseContext", "failed");
    context = nullptr;
    guard_.reset();
}

CLDriverContext::~CLDriverContext() {
    release();
}

// Counts the devices of the first device type that leaves any after filtering, then builds a trial
// context to see whether one would work. Missing entry points, a disabled OpenCL or a failing
// trial all give 0, not an exception.
int countUsableDevices(int shareKind) {
    if (!OpenCL::loadOpenCLEntryPoints(false) || !openCLEnabledGlobally())
        return 0;
    DeviceList list;
    {
        // The block ends the guard before the trial context is built, which gets false for its own
        // guard.
        CrashGuard guard(true);
        for (cl_device_type type :
             deviceTypeTries(shareKind == ShareKind::None ? CL_DEVICE_TYPE_DEFAULT : CL_DEVICE_TYPE_GPU)) {
            list.clear();
            enumerateDevices(type, list);
            dropDisabledDevices(list);
            dropIntelUnlessOnly(list);
            if (shareKind == ShareKind::CglContext || shareKind == ShareKind::CglRecord)
                dropDevicesWithoutGLSharing(list);
            if (!list.empty())
                break;
        }
    }
    if (list.empty())
        return 0;
    try {
        // The options ask for neither images nor a real context, so the device is only described.
        // The kind is None even for the OpenGL kinds, because adoptShareObject() throws for those;
        // OpenGLSharing is examined afterwards instead.
        CLDriverContext probe(nullptr, ShareKind::None, "image=no context=no", false);
        if ((shareKind == ShareKind::CglContext || shareKind == ShareKind::CglRecord) && !probe.OpenGLSharing)
            return 0;
    } catch (const std::exception &) {
        return 0;
    }
    return static_cast<int>(list.size());
}

} // namespace Vek::GPGPU
