/*
 * Builds the list of OpenCL devices and decides whether OpenCL may be used at all. Each device
 * found becomes a record of its own answers, with its block of the device file applied on top; the
 * drop and sort functions then narrow and order the list in place. The option parser turns a
 * context's option string into settings. The rest protects a first probe: a block with Enabled off
 * stands in the device file while the probe runs. The device-list mutex, a probe lock file shared
 * between processes and a few atomics tell a live probe from a dead one.
 */
#include "gpu/opencl/OpenCLDevices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"

namespace Vek::GPGPU {

using OpenCL::check;
using OpenCL::cl;

namespace {

// Asks for the size first, then for the text. OpenCL counts the closing zero in that size, so the
// text is cut at its first zero: "GPU" is answered with size 4 and ends with length 3.
std::string deviceText(cl_device_id device, cl_device_info what) {
    std::size_t size = 0;
    check(cl().getDeviceInfo(device, what, 0, nullptr, &size));
    std::string text(size, '\0');
    if (size > 0)
        check(cl().getDeviceInfo(device, what, size, text.data(), nullptr));
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Reports a failure instead of throwing, so a number the device can't answer falls back to the
// caller's default, while a failing text query ends the record.
template <typename T> bool deviceValue(cl_device_id device, cl_device_info what, T &value) {
    return cl().getDeviceInfo(device, what, sizeof(T), &value, nullptr) == CL_SUCCESS;
}

// Both numbers must be present: "OpenCL 3.0 PoCL" gives 3 and 0, while "OpenCL 3" counts as 1.0.
// Parsing into temporaries keeps a half-read text from mixing with the fallback.
void readVersion(const std::string &text, std::int32_t &major, std::int32_t &minor) {
    int a = 0, b = 0;
    if (std::sscanf(text.c_str(), "OpenCL %d.%d", &a, &b) == 2) {
        major = a;
        minor = b;
    } else {
        major = 1;
        minor = 0;
    }
}

// The three texts together pick the block. The global block comes from here too, with "*" for each
// of them.
Config deviceBlockFor(const std::string &name, const std::string &vendor, const std::string &driver) {
    Config config(kDeviceFileName, kDeviceFileVersion);
    config.addTextMatch("Name", name);
    config.addTextMatch("Vendor", vendor);
    config.addTextMatch("Driver", driver);
    return config;
}

} // namespace

OpenCL_Device::OpenCL_Device(cl_platform_id p, cl_device_id d, bool readConfig) : platform(p), device(d) {
    cl_uint units = 0, clock = 0;
    computeUnits = deviceValue(d, CL_DEVICE_MAX_COMPUTE_UNITS, units) ? units : 1;
    clockMHz = deviceValue(d, CL_DEVICE_MAX_CLOCK_FREQUENCY, clock) ? clock : 1;
    cl_bool available = CL_TRUE;
    // Only a clear "not available" disables the device; a failed query leaves it enabled.
    if (deviceValue(d, CL_DEVICE_AVAILABLE, available) && available == CL_FALSE)
        Enabled = false;
    name = deviceText(d, CL_DEVICE_NAME);
    vendor = deviceText(d, CL_DEVICE_VENDOR);
    driver = deviceText(d, CL_DRIVER_VERSION);
    readVersion(deviceText(d, CL_DEVICE_VERSION), versionMajor, versionMinor);
    cl_bool images = CL_FALSE;
    // A device without images loses OpenGL sharing as well, so both of those filters drop it.
    if (!deviceValue(d, CL_DEVICE_IMAGE_SUPPORT, images) || images == CL_FALSE) {
        ImageSupport = false;
        OpenGLSharing = false;
    }
    if (readConfig) {
        // Comes after the device's answers because the texts choose the block and its settings
        // must be able to override the flags set above.
        Config config = deviceBlockFor(name, vendor, driver);
        config.addBool("Enabled", &Enabled);
        config.addCapability("ImageSupport", &ImageSupport);
        config.addBool("OpenGLSharing", &OpenGLSharing);
        config.addBool("IOSurfaceSharing", &IOSurfaceSharing);
        config.read();
    }
}

OpenCL_Device::OpenCL_Device(std::string n, std::string v, std::string d, std::int32_t major, std::int32_t minor,
                             std::uint32_t units, std::uint32_t clock)
    : name(std::move(n)), vendor(std::move(v)), driver(std::move(d)), computeUnits(units), clockMHz(clock),
      versionMajor(major), versionMinor(minor) {}

void enumeratePlatformDevices(cl_platform_id platform, cl_device_type type, DeviceList &list) {
    cl_uint count = 0;
    cl_int status = cl().getDeviceIDs(platform, type, 0, nullptr, &count);
    // Having no device of the type is an ordinary answer, so the list stays as it is and the other
    // platforms still get their turn.
    if (status == CL_DEVICE_NOT_FOUND || status == CL_DEVICE_NOT_AVAILABLE || (status == CL_SUCCESS && count == 0))
        return;
    check(status);
    std::vector<cl_device_id> devices(count);
    status = cl().getDeviceIDs(platform, type, count, devices.data(), &count);
    // Checked again, since the answer may change between the counting call and this one.
    if (status == CL_DEVICE_NOT_FOUND || status == CL_DEVICE_NOT_AVAILABLE)
        return;
    check(status);
    // Keeps only handles that were filled in: with room for 2 and a count of 1 one stays, and a
    // count of 3 still gives 2.
    devices.resize(std::min<std::size_t>(count, devices.size()));
    for (cl_device_id d : devices)
        list.emplace_back(platform, d, true);
}

std::vector<cl_platform_id> platformList() {
    cl_uint count = 0;
    const cl_int status = cl().getPlatformIDs(0, nullptr, &count);
    // The ICD loader found no vendor file: no platform, so no devices.
    if (status == kNoPlatformFound)
        return {};
    check(status);
    std::vector<cl_platform_id> platforms(count);
    // OpenCL rejects a fill call with room for zero entries, so an empty answer skips it.
    if (count > 0)
        check(cl().getPlatformIDs(count, platforms.data(), &count));
    platforms.resize(std::min<std::size_t>(count, platforms.size()));
    return platforms;
}

void enumerateDevices(cl_device_type type, DeviceList &list) {
    for (cl_platform_id p : platformList())
        enumeratePlatformDevices(p, type, list);
}

namespace {
template <typename Pred> void dropIf(DeviceList &list, Pred pred) {
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}
// Compares only the first five characters and is thus wider than isIntelVendor: a vendor "Intel
// Inc" is dropped by the filter, yet gets no lower rank in the order.
bool vendorBeginsIntel(const OpenCL_Device &d) {
    return d.vendor.compare(0, 5, "Intel") == 0;
}
} // namespace

void dropDisabledDevices(DeviceList &list) {
    dropIf(list, [](const OpenCL_Device &d) { return !d.Enabled; });
}
void dropDevicesWithoutImages(DeviceList &list) {
    dropIf(list, [](const OpenCL_Device &d) { return !d.ImageSupport; });
}
void dropDevicesWithoutGLSharing(DeviceList &list) {
    dropIf(list, [](const OpenCL_Device &d) { return !d.OpenGLSharing; });
}
void dropIntelUnlessOnly(DeviceList &list) {
    // Also true for an empty list. Two Intel devices both stay; one Intel and one NVIDIA device
    // leave the NVIDIA one.
    if (std::all_of(list.begin(), list.end(), vendorBeginsIntel))
        return;
    dropIf(list, vendorBeginsIntel);
}

bool isIntelVendor(const OpenCL_Device &d) {
    return d.vendor == "Intel" || d.vendor == "Intel(R) Corporation";
}

// Each rule counts only when all earlier ones tie: an Intel device with 3.0 precedes another
// vendor's with 1.2, but at equal versions the other vendor wins whatever its compute units. Equal
// devices must yield false, as the sort needs a strict order.
bool devicePrecedes(const OpenCL_Device &a, const OpenCL_Device &b) {
    if (a.versionMajor != b.versionMajor)
        return a.versionMajor > b.versionMajor;
    if (a.versionMinor != b.versionMinor)
        return a.versionMinor > b.versionMinor;
    if (isIntelVendor(a) != isIntelVendor(b))
        return !isIntelVendor(a);
    if (a.computeUnits != b.computeUnits)
        return a.computeUnits > b.computeUnits;
    return a.clockMHz > b.clockMHz;
}

void sortDevices(DeviceList &list) {
    std::stable_sort(list.begin(), list.end(), devicePrecedes);
}

std::vector<cl_device_type> deviceTypeTries(cl_device_type type) {
    if (type == CL_DEVICE_TYPE_DEFAULT)
        return {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_TYPE_CPU};
    return {type};
}

namespace {
bool begins(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
// Looks only at the beginning, so "none" is false too. An empty value is neither false nor true:
// "async=" switches async on, while "cache=" changes nothing.
bool isFalse(const char *v) {
    return begins(v, "no") || begins(v, "false") || v[0] == '0';
}
bool isTrue(const char *v) {
    return begins(v, "yes") || begins(v, "true") || v[0] == '1';
}
} // namespace

ContextOptions ContextOptions::parse(const char *text, bool crashGuard) {
    ContextOptions o;
    o.crashGuard = crashGuard;
    if (text == nullptr)
        return o;
    std::string all(text);
    std::size_t at = 0;
    while (at < all.size()) {
        while (at < all.size() && all[at] == ' ')
            ++at;
        std::size_t end = all.find(' ', at);
        if (end == std::string::npos)
            end = all.size();
        // Empty when the text ends in blanks; an empty word begins with no key and is passed over.
        const std::string word = all.substr(at, end - at);
        at = end;
        const char *w = word.c_str();
        if (begins(w, "device=")) {
            const char *v = w + 7;
            // Digits are read up to the first other character and capped at the largest int, so
            // "device=1x" gives 1. "device=-1" matches no branch and leaves the index at -1. Index
            // and type are separate fields, so two device words can set both.
            if (*v >= '0' && *v <= '9')
                o.deviceIndex = static_cast<int>(std::min(std::strtol(v, nullptr, 10), 0x7fffffffL));
            else if (begins(v, "all"))
                o.deviceType = CL_DEVICE_TYPE_ALL;
            else if (begins(v, "cpu"))
                o.deviceType = CL_DEVICE_TYPE_CPU;
            else if (begins(v, "gpu"))
                o.deviceType = CL_DEVICE_TYPE_GPU;
            else if (begins(v, "accelerator"))
                o.deviceType = CL_DEVICE_TYPE_ACCELERATOR;
        } else if (begins(w, "profiling=")) {
            o.profilingRequested = !isFalse(w + 10);
        } else if (begins(w, "async=")) {
            o.async = !isFalse(w + 6);
        } else if (begins(w, "cache=")) {
            // Only a false value counts here, so "cache=no cache=yes" leaves the cache off.
            if (isFalse(w + 6))
                o.cache = false;
        } else if (begins(w, "image=")) {
            if (isFalse(w + 6))
                o.imagesRequired = false;
        } else if (begins(w, "enable=")) {
            if (isFalse(w + 7))
                o.enableRequest = -1;
            else if (isTrue(w + 7))
                o.enableRequest = 1;
        } else if (begins(w, "context=")) {
            if (isFalse(w + 8))
                o.createContext = false;
        } else if (begins(w, "config=")) {
            // A false value drops both the device file and its guard; "test" drops only the guard
            // and goes on using the file.
            if (isFalse(w + 7)) {
                o.crashGuard = false;
                o.useConfig = false;
            } else if (begins(w + 7, "test")) {
                o.crashGuard = false;
            }
        }
    }
    return o;
}

namespace {

Config globalDeviceBlock() {
    return deviceBlockFor("*", "*", "*");
}

// Beside the device file; kept by a first probe while its guard stands.
const std::string kProbeLockName = std::string(kDeviceFileName) + ".probe";
// A first probe takes moments; one that hangs in its driver is not waited for longer.
constexpr std::chrono::milliseconds kProbeWait{30000};

std::atomic<bool> spinFlag{false};
// The thread whose guard stands (the device-list mutex lets one at a time write one).
std::atomic<std::thread::id> probingThread{};
// Whether a guard file written by this process is still in place, for the exit handler.
std::atomic<bool> guardOutstanding{false};
std::string outstandingText; // guarded by the device-list mutex

// Removes the device file only while it still holds exactly the guard that was written.
bool removeGuardFile(const std::string &guardText) {
    auto folder = SettingsFolder::open(SettingsKind::Config);
    if (!folder)
        return false;
    // The lock spans the comparison and the removal, so no other holder of it can change the file
    // between the two.
    SettingsFileLock lock(*folder, std::string(kDeviceFileName) + ".lock");
    if (!lock.held())
        return false;
    const auto now = readSettingsFile(*folder, kDeviceFileName);
    if (!now || *now != guardText)
        return false;
    return folder->removeFile(kDeviceFileName);
}

void removeGuardAtExit() {
    if (!guardOutstanding.load())
        return;
    // A thread may still be probing; the process is ending either way.
    removeGuardFile(outstandingText);
    guardOutstanding.store(false);
}

} // namespace

namespace {
bool globalBlockEnabled() {
    // Starts out true, so a setting that is not there counts as on.
    bool enabled = true;
    Config config = globalDeviceBlock();
    config.addBool("Enabled", &enabled);
    config.read();
    return enabled;
}
} // namespace

bool openCLEnabledGlobally() {
    if (globalBlockEnabled())
        return true;
    // The probing thread holds the probe lock itself, so waiting for it below would be waiting for
    // its own end.
    if (probingThread.load() == std::this_thread::get_id())
        return false;
    // The Off may be the guard of a probe in progress, whose prober keeps the probe lock
    // until the guard is gone: once the lock is free, the file says what holds.
    auto folder = SettingsFolder::open(SettingsKind::Config);
    if (!folder)
        return false;
    // Shared, so several readers can wait side by side; only a prober's exclusive hold keeps them
    // out.
    SettingsFileLock probe(*folder, kProbeLockName, SettingsFileLock::Shared, kProbeWait);
    if (probe.keptElsewhere())
        return true;
    // Second reading: a prober that finished has removed its guard, while one that died has left
    // the Off behind.
    return globalBlockEnabled();
}

std::mutex &CrashGuard::deviceListMutex() {
    static std::mutex mutex;
    return mutex;
}

CrashGuard::CrashGuard(bool write) : lock_(deviceListMutex()) {
    // A static local registers the handler once per process, however many guards are made.
    static const bool registered = [] { return std::atexit(removeGuardAtExit) == 0; }();
    (void)registered;
    Config probe = globalDeviceBlock();
    if (write && !probe.openForReading()) {
        // The probe lock first, then the file once more: a probe of another process may have
        // ended meanwhile. Without the lock (kept past the wait, or unusable) the guard is
        // written all the same.
        auto folder = SettingsFolder::open(SettingsKind::Config);
        if (folder)
            probeLock_ =
                std::make_unique<SettingsFileLock>(*folder, kProbeLockName, SettingsFileLock::Exclusive, kProbeWait);
        bool off = false;
        Config guard = globalDeviceBlock();
        guard.addBool("Enabled", &off);
        if (folder && !probe.openForReading() && guard.write()) {
            // Reads the file back instead of composing the text, because the removal later
            // compares against exactly what the file holds.
            text_ = readSettingsFile(*folder, kDeviceFileName).value_or(std::string());
            written_ = true;
            // Stored before the flag is raised, so an exit handler that sees the flag finds the
            // text ready.
            outstandingText = text_;
            guardOutstanding.store(true);
            probingThread.store(std::this_thread::get_id());
        }
        if (!written_)
            probeLock_.reset();
    }
    // Only a guard that wrote the file keeps the mutex beyond the constructor.
    if (!written_)
        lock_.unlock();
}

void CrashGuard::release() noexcept {
    if (written_) {
        // The file must go before the probe lock does: a reader that got the lock first would
        // still find Off and take it for a crash.
        removeGuardFile(text_);
        guardOutstanding.store(false);
        probingThread.store(std::thread::id());
        written_ = false;
    }
    probeLock_.reset();
    if (lock_.owns_lock())
        lock_.unlock();
}

CrashGuard::~CrashGuard() {
    release();
}

DeviceFileSpin::DeviceFileSpin() {
    // The exchange returns the old value, so true means someone else holds the flag. Acquire here
    // and release in the destructor make the last holder's writes visible. One thread must not
    // nest two of these, as the inner one would spin forever.
    while (spinFlag.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}
DeviceFileSpin::~DeviceFileSpin() {
    spinFlag.store(false, std::memory_order_release);
}

} // namespace Vek::GPGPU
