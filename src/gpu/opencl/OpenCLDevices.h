#pragma once

// The machine's OpenCL devices as the driver sees them: one record per device found, the
// filters and the order that pick a context's device, the option string of a new context,
// and the device file's crash guard, which switches OpenCL off for later processes when
// this one dies while probing devices for the first time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/opencl/OpenCLApi.h"

namespace Vek::GPGPU {

class SettingsFileLock;

inline constexpr const char *kDeviceFileName = "Vek_OpenCL_Devices.txt";
inline constexpr int kDeviceFileVersion = 6;

struct OpenCL_Device {
    // A record from the device's own answers; with readConfig the device file's block for
    // it may turn its flags off (or Enabled on). Failing text queries throw.
    OpenCL_Device(cl_platform_id platform, cl_device_id device, bool readConfig);
    // A record from given values, without OpenCL (the filters and the order read only these).
    OpenCL_Device(std::string name, std::string vendor, std::string driver, std::int32_t versionMajor,
                  std::int32_t versionMinor, std::uint32_t computeUnits, std::uint32_t clockMHz);

    std::string name, vendor, driver;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    std::uint32_t computeUnits = 1;
    std::uint32_t clockMHz = 1;
    std::int32_t versionMajor = 1;
    std::int32_t versionMinor = 0;
    bool Enabled = true;
    bool OpenGLSharing = true;
    bool IOSurfaceSharing = true;
    bool ImageSupport = true;
};

using DeviceList = std::vector<OpenCL_Device>;

// What the ICD loader answers when no vendor file names a platform.
inline constexpr cl_int kNoPlatformFound = -1001;

// The platforms in the loader's order; none when the loader found none.
std::vector<cl_platform_id> platformList();

// Appends the devices of the type on every platform, in the platforms' order. A platform
// without such devices adds none; other failures throw "OpenCL error".
void enumerateDevices(cl_device_type type, DeviceList &list);
void enumeratePlatformDevices(cl_platform_id platform, cl_device_type type, DeviceList &list);

// The in-place filters keep the order of what they keep.
void dropDisabledDevices(DeviceList &list);
void dropDevicesWithoutImages(DeviceList &list);
void dropDevicesWithoutGLSharing(DeviceList &list);
// Removes the devices whose vendor begins with "Intel" unless no other device is left.
void dropIntelUnlessOnly(DeviceList &list);
// Higher version first, then non-Intel, then more compute units, then a higher clock;
// stable, so ties keep the platforms' order.
bool devicePrecedes(const OpenCL_Device &a, const OpenCL_Device &b);
bool isIntelVendor(const OpenCL_Device &device);
void sortDevices(DeviceList &list);

// The device types a context tries in turn. The default type tries GPU devices, then
// accelerators, then the CPU: on a machine without a GPU the driver runs on the CPU
// device (PoCL here).
std::vector<cl_device_type> deviceTypeTries(cl_device_type type);

// The option string of a new context: blank-separated words, each decided by the first
// key that begins it; other words are ignored.
struct ContextOptions {
    int deviceIndex = -1;
    cl_device_type deviceType = CL_DEVICE_TYPE_DEFAULT;
    bool profilingRequested = false;
    bool async = false;
    bool cache = true;
    bool imagesRequired = true;
    int enableRequest = 0; // -1 "enable=no", 1 "enable=yes", 0 not given
    bool createContext = true;
    bool crashGuard = true;
    bool useConfig = true;

    // crashGuard is the caller's wish; "config=test" or a false "config=" clears it.
    static ContextOptions parse(const char *text, bool crashGuard);
};

// False only when the device file's global block says Enabled Off. A guard that a live
// probe holds (in any process) is no such switch: its end is waited for, and a probe that
// outlasts the wait is not held against OpenCL. A guard that no live probe holds (its
// prober died) or the user's own Off switch OpenCL off. The probing thread itself reads its
// own guard as Off.
bool openCLEnabledGlobally();

// The process-wide lock that serialises first probings. A guard taken while no device
// file exists writes the guard file (the global block with Enabled Off) and keeps the
// lock until it is released; a guard taken while the file exists lets the lock go at once.
// Only the guard that wrote the file removes it, and only while it holds nothing but the
// guard, so a thread never removes another's guard nor blocks appended after it. Between
// processes, the guard's writer keeps the probe lock file beside the device file from
// before it writes the guard until it has removed it: other processes' first probes wait
// for it, and readers of the device file can tell a probe in progress from a crash.
class CrashGuard {
public:
    // write false: only takes and gives back the lock's turn (nothing is written).
    explicit CrashGuard(bool write);
    CrashGuard(const CrashGuard &) = delete;
    CrashGuard &operator=(const CrashGuard &) = delete;
    ~CrashGuard();

    bool written() const { return written_; }
    bool holdsLock() const { return lock_.owns_lock(); }
    // Removes the guard file this object wrote (if it still holds only the guard), then
    // gives the lock back. Later calls do nothing.
    void release() noexcept;

    // The lock of the process's device list.
    static std::mutex &deviceListMutex();

private:
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<SettingsFileLock> probeLock_;
    bool written_ = false;
    std::string text_;
};

// Holds the device file's spin flag for its life (every read-and-rewrite of device blocks
// of this process takes it).
class DeviceFileSpin {
public:
    DeviceFileSpin();
    DeviceFileSpin(const DeviceFileSpin &) = delete;
    DeviceFileSpin &operator=(const DeviceFileSpin &) = delete;
    ~DeviceFileSpin();
};

} // namespace Vek::GPGPU
