/*
 * Tests how option strings are parsed, how device lists are ordered and filtered, how OpenCL
 * devices are enumerated, and how a crash guard shares one settings file with the device blocks.
 * The parsing and ordering tests work on literal data alone. The others read and write the real
 * device file in the Config settings folder, so their fixture deletes it around each test, and
 * what one step leaves in the file decides what the next step sees. The last two tests fork a
 * child process to hold or abandon a guard while the parent asks whether OpenCL is usable.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/OpenCLDevices.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace {

using Vek::GPGPU::Config;
using Vek::GPGPU::ContextOptions;
using Vek::GPGPU::CrashGuard;
using Vek::GPGPU::DeviceList;
using Vek::GPGPU::kDeviceFileName;
using Vek::GPGPU::OpenCL_Device;
using Vek::GPGPU::SettingsFolder;
using Vek::GPGPU::SettingsKind;

// Gives an empty string when the folder cannot be opened, when no file content is returned, and
// when the file is empty, so an empty result below does not tell these cases apart.
std::string deviceFile() {
    auto folder = SettingsFolder::open(SettingsKind::Config);
    return folder ? Vek::GPGPU::readSettingsFile(*folder, kDeviceFileName).value_or("") : "";
}
void removeDeviceFile() {
    if (auto folder = SettingsFolder::open(SettingsKind::Config))
        folder->removeFile(kDeviceFileName);
}

// Clearing the file in SetUp as well as TearDown matters because a run that was killed midway
// skips TearDown, and a leftover file would stop a guard from being written.
class DeviceFileTest : public ::testing::Test {
protected:
    void SetUp() override { removeDeviceFile(); }
    void TearDown() override { removeDeviceFile(); }
};

TEST(OpenCLOptions, WordsAreReadByTheirFirstMatchingKey) {
    const struct {
        const char *text;
        bool guardIn;
        // Fields not named in a row keep the ContextOptions defaults, so each row also checks that
        // its words change nothing else. For example, "enable=maybe" must leave enableRequest at
        // its default, while "no" gives -1 and "true" gives 1. The last row shows that a key has
        // to match from its first letter and in its exact case.
        ContextOptions want;
    } cases[] = {
        {nullptr, true, {}},
        {"", true, {}},
        {"device=2 async=1 profiling=yes", true, {.deviceIndex = 2, .profilingRequested = true, .async = true}},
        {"device=gpu  cache=no image=0 context=false",
         true,
         {.deviceType = CL_DEVICE_TYPE_GPU, .cache = false, .imagesRequired = false, .createContext = false}},
        {"device=cpu enable=no", true, {.deviceType = CL_DEVICE_TYPE_CPU, .enableRequest = -1}},
        {"device=accelerator enable=true", true, {.deviceType = CL_DEVICE_TYPE_ACCELERATOR, .enableRequest = 1}},
        {"device=all enable=maybe async=no", true, {.deviceType = CL_DEVICE_TYPE_ALL}},
        {"device=fast", true, {}},
        {"config=test", true, {.crashGuard = false}},
        {"config=no", true, {.crashGuard = false, .useConfig = false}},
        {"config=yes", false, {.crashGuard = false}},
        {"xdevice=3 Async=1", true, {}},
    };
    for (const auto &c : cases) {
        // The second argument is the crash guard setting to start from: "config=yes" with false
        // keeps it false, whereas "config=test" and "config=no" turn it off even when it starts as
        // true.
        const ContextOptions o = ContextOptions::parse(c.text, c.guardIn);
        const ContextOptions &w = c.want;
        const char *t = c.text ? c.text : "(null)";
        EXPECT_EQ(o.deviceIndex, w.deviceIndex) << t;
        EXPECT_EQ(o.deviceType, w.deviceType) << t;
        EXPECT_EQ(o.profilingRequested, w.profilingRequested) << t;
        EXPECT_EQ(o.async, w.async) << t;
        EXPECT_EQ(o.cache, w.cache) << t;
        EXPECT_EQ(o.imagesRequired, w.imagesRequired) << t;
        EXPECT_EQ(o.enableRequest, w.enableRequest) << t;
        EXPECT_EQ(o.createContext, w.createContext) << t;
        EXPECT_EQ(o.crashGuard, w.crashGuard) << t;
        EXPECT_EQ(o.useConfig, w.useConfig) << t;
    }
}

// Reduces a list to its names so that one comparison checks both which devices remain and their
// order.
std::vector<std::string> names(const DeviceList &list) {
    std::vector<std::string> out;
    for (const auto &d : list)
        out.push_back(d.name);
    return out;
}

TEST(OpenCLDeviceOrder, SortByVersionVendorUnitsAndClockKeepsTies) {
    // The last four numbers are major version, minor version, compute units and clock. Version
    // decides first, so v3 leads with a single unit and old comes last despite its 64. Within 1.2,
    // Intel goes behind the others, then 16 units beat 8 even at clock 100, then 950 beats 900.
    // tieA, tieB and intelishNew are equal on all of these and must stay in the order they have
    // here.
    DeviceList list = {
        OpenCL_Device("old", "ACME", "1", 1, 1, 64, 1000),
        OpenCL_Device("intelNew", "Intel", "1", 1, 2, 8, 900),
        OpenCL_Device("tieA", "ACME", "1", 1, 2, 8, 900),
        OpenCL_Device("moreUnits", "ACME", "1", 1, 2, 16, 100),
        OpenCL_Device("tieB", "ACME", "1", 1, 2, 8, 900),
        OpenCL_Device("fasterClock", "ACME", "1", 1, 2, 8, 950),
        OpenCL_Device("v3", "Intel(R) Corporation", "1", 3, 0, 1, 1),
        OpenCL_Device("intelishNew", "Intel Labs", "1", 1, 2, 8, 900),
    };
    Vek::GPGPU::sortDevices(list);
    // "Intel Labs" is not an Intel vendor for the order, so it ties with the others.
    EXPECT_EQ(names(list), (std::vector<std::string>{"v3", "moreUnits", "fasterClock", "tieA", "tieB", "intelishNew",
                                                     "intelNew", "old"}));
}

TEST(OpenCLDeviceOrder, FiltersKeepOrderAndIntelGoesUnlessAlone) {
    DeviceList mixed = {OpenCL_Device("a", "Intel Labs", "1", 1, 2, 1, 1), OpenCL_Device("b", "ACME", "1", 1, 2, 1, 1),
                        OpenCL_Device("c", "Intel", "1", 1, 2, 1, 1), OpenCL_Device("d", "ACME", "1", 1, 2, 1, 1)};
    // This filter matches the vendor more loosely than the sort does: "Intel Labs" is dropped here
    // along with "Intel", although the sort ranks it with the other vendors.
    Vek::GPGPU::dropIntelUnlessOnly(mixed);
    EXPECT_EQ(names(mixed), (std::vector<std::string>{"b", "d"}));

    DeviceList onlyIntel = {OpenCL_Device("a", "Intel", "1", 1, 2, 1, 1),
                            OpenCL_Device("b", "Intel(R) Corporation", "1", 1, 2, 1, 1)};
    // With nothing but Intel devices the filter must leave the list whole, since dropping them
    // would leave no device to use.
    Vek::GPGPU::dropIntelUnlessOnly(onlyIntel);
    EXPECT_EQ(onlyIntel.size(), 2u);

    DeviceList flags = {OpenCL_Device("a", "X", "1", 1, 2, 1, 1), OpenCL_Device("b", "X", "1", 1, 2, 1, 1),
                        OpenCL_Device("c", "X", "1", 1, 2, 1, 1)};
    // Each device lacks a different flag, so each filter has exactly one device to remove, and a
    // filter testing the wrong flag would show up in the names.
    flags[0].Enabled = false;
    flags[1].ImageSupport = false;
    flags[2].OpenGLSharing = false;
    // The filters change the list they are given, so each one gets its own copy.
    DeviceList d = flags, i = flags, g = flags;
    Vek::GPGPU::dropDisabledDevices(d);
    Vek::GPGPU::dropDevicesWithoutImages(i);
    Vek::GPGPU::dropDevicesWithoutGLSharing(g);
    EXPECT_EQ(names(d), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(names(i), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(names(g), (std::vector<std::string>{"a", "b"}));
}

TEST(OpenCLDeviceOrder, TheDefaultTypeEndsWithTheCpu) {
    EXPECT_EQ(Vek::GPGPU::deviceTypeTries(CL_DEVICE_TYPE_DEFAULT),
              (std::vector<cl_device_type>{CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_TYPE_CPU}));
    // A specific type is tried alone, with no fallback to another kind of device.
    EXPECT_EQ(Vek::GPGPU::deviceTypeTries(CL_DEVICE_TYPE_GPU), (std::vector<cl_device_type>{CL_DEVICE_TYPE_GPU}));
}

using OpenCLEnumeration = DeviceFileTest;

// PoCL's CPU device is found as a CPU device, described from its own answers, and a block
// of the device file switches it off.
TEST_F(OpenCLEnumeration, FindsThePoclCpuDeviceAndReadsItsBlock) {
    ASSERT_TRUE(Vek::GPGPU::OpenCL::loadOpenCLEntryPoints(true));
    DeviceList cpu, gpu;
    Vek::GPGPU::enumerateDevices(CL_DEVICE_TYPE_CPU, cpu);
    Vek::GPGPU::enumerateDevices(CL_DEVICE_TYPE_GPU, gpu);
    ASSERT_FALSE(cpu.empty());
    EXPECT_TRUE(gpu.empty()) << "this machine has no GPU";
    // This reference stays valid to the end of the test because the second enumeration fills a
    // separate list.
    const OpenCL_Device &d = cpu[0];
    EXPECT_FALSE(d.name.empty());
    EXPECT_FALSE(d.driver.empty());
    EXPECT_GE(d.versionMajor, 1);
    EXPECT_GE(d.computeUnits, 1u);
    EXPECT_TRUE(d.Enabled);
    EXPECT_TRUE(d.ImageSupport);

    bool off = false, noImages = false;
    // The three text matches tie the block to this one device, and the two switches are passed as
    // pointers to locals, which have to live until write has run.
    Config block(kDeviceFileName, 6);
    block.addTextMatch("Name", d.name);
    block.addTextMatch("Vendor", d.vendor);
    block.addTextMatch("Driver", d.driver);
    block.addBool("Enabled", &off);
    block.addBool("ImageSupport", &noImages);
    ASSERT_TRUE(block.write());
    DeviceList again;
    // The block takes effect on devices enumerated after it was written, so a fresh list is needed
    // to see it.
    Vek::GPGPU::enumerateDevices(CL_DEVICE_TYPE_CPU, again);
    ASSERT_FALSE(again.empty());
    EXPECT_FALSE(again[0].Enabled);
    EXPECT_FALSE(again[0].ImageSupport);
    Vek::GPGPU::dropDisabledDevices(again);
    // The block names only the first device, so this also relies on PoCL offering a single CPU
    // device.
    EXPECT_TRUE(again.empty());
}

using OpenCLCrashGuard = DeviceFileTest;

TEST_F(OpenCLCrashGuard, WrittenOnlyWithoutAFileAndRemovedOnlyByItsWriter) {
    {
        CrashGuard guard(true);
        EXPECT_TRUE(guard.written());
        EXPECT_TRUE(guard.holdsLock());
        // While the guard is in place its own process, too, sees OpenCL as switched off.
        EXPECT_FALSE(Vek::GPGPU::openCLEnabledGlobally());
        EXPECT_NE(deviceFile().find("Enabled = Off"), std::string::npos);
        guard.release();
        EXPECT_TRUE(deviceFile().empty());
        EXPECT_TRUE(Vek::GPGPU::openCLEnabledGlobally());
    }
    {
        // Blocks appended behind a guard (another process described its devices meanwhile):
        // the guard's writer leaves the file alone.
        CrashGuard crashed(true);
        ASSERT_TRUE(crashed.written());
        // Holds the guard's text on its own, to show further down that the file has changed since.
        const std::string left = deviceFile();
        Vek::GPGPU::Config appended(kDeviceFileName, 6);
        bool on = true;
        appended.addTextMatch("Name", "d");
        appended.addTextMatch("Vendor", "v");
        appended.addTextMatch("Driver", "1");
        appended.addBool("Enabled", &on);
        ASSERT_TRUE(appended.write());
        crashed.release();
        // The file holds a block beside the guard now: it stays.
        EXPECT_NE(deviceFile(), "");
        EXPECT_NE(deviceFile().find("Name = \"d\""), std::string::npos);
        EXPECT_NE(left, deviceFile());
    }
    {
        // A file that exists is never replaced, and the lock is not kept.
        CrashGuard later(true);
        EXPECT_FALSE(later.written());
        EXPECT_FALSE(later.holdsLock());
        EXPECT_FALSE(Vek::GPGPU::openCLEnabledGlobally());
    }
}

// Many threads probing at once: one writes the guard at a time, each removes only its own,
// and none is left behind.
TEST_F(OpenCLCrashGuard, ConcurrentProbingsLeaveNoGuard) {
    // holders counts the threads inside a written guard at this moment, most keeps the highest
    // value holders reached, and written counts the successful guards.
    std::atomic<int> holders{0}, most{0}, written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                CrashGuard guard(true);
                if (guard.written()) {
                    ++written;
                    const int now = ++holders;
                    int seen = most.load();
                    // Raises most to now without losing another thread's higher value. A failed
                    // exchange reloads seen, so if another thread has already stored 1 and now is
                    // 1, the loop ends without writing.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    EXPECT_FALSE(Vek::GPGPU::openCLEnabledGlobally());
                    // Must come before the guard is destroyed at the end of the iteration.
                    // Otherwise another thread could write its guard and count itself while this
                    // one was still counted, and most could reach 2 without any real overlap.
                    --holders;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GE(written.load(), 1);
    // No thread calls release, so this also shows that the destructor removes a guard its object
    // wrote.
    EXPECT_TRUE(deviceFile().empty());
    EXPECT_TRUE(Vek::GPGPU::openCLEnabledGlobally());
}

// Runs the body in a child process that ends with _exit (no exit handlers run, as when it
// dies); the body may report one byte through the pipe before it ends.
template <class Body> pid_t child(int (&pipe)[2], Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe[0]);
        body(pipe[1]);
        // Also keeps the child from returning into the test runner and carrying on with the
        // parent's tests.
        _exit(0);
    }
    return pid;
}

// A first probe in another process (its guard says Enabled Off while it probes) is waited
// for: the other processes use OpenCL once it has ended, instead of taking its guard for the
// switch that turns OpenCL off.
TEST_F(OpenCLCrashGuard, AProbeInAnotherProcessIsWaitedFor) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t prober = child(ready, [](int out) {
        CrashGuard guard(true);
        const char written = guard.written() ? 1 : 0;
        // Sent only after the guard has been made, so once the parent has read the byte it knows
        // the file is in place.
        if (write(out, &written, 1) != 1)
            _exit(1);
        // Keeps the guard up for 0.4 seconds so that the parent's check falls within the probe.
        usleep(400000);
        guard.release();
    });
    // With the parent's copy of the write end closed, a child that dies before writing makes the
    // read return 0 instead of blocking forever.
    close(ready[1]);
    char written = 0;
    ASSERT_EQ(read(ready[0], &written, 1), 1);
    EXPECT_EQ(written, 1);
    // An answer taken straight from the file would be false here, because the guard is still in
    // it; true is reached only after the prober has released it.
    EXPECT_TRUE(Vek::GPGPU::openCLEnabledGlobally());
    EXPECT_GT(Vek::GPGPU::countUsableDevices(0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(prober, &status, 0), prober);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
}

// A guard left by a process that died while probing still switches OpenCL off for the others.
TEST_F(OpenCLCrashGuard, AGuardLeftByADeadProcessSwitchesOpenCLOff) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t prober = child(ready, [](int) {
        // It has to be static: a plain local would be destroyed when the lambda returns, before
        // _exit, and would take the guard file with it.
        static CrashGuard guard(true); // never released: the process ends without cleaning up
        if (!guard.written())
            _exit(1);
    });
    close(ready[1]);
    int status = 0;
    // Waiting here makes sure the prober has ended before the checks, so there is no running probe
    // left to wait for and its file counts as a real switch-off.
    ASSERT_EQ(waitpid(prober, &status, 0), prober);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    EXPECT_NE(deviceFile().find("Enabled = Off"), std::string::npos);
    EXPECT_FALSE(Vek::GPGPU::openCLEnabledGlobally());
    EXPECT_EQ(Vek::GPGPU::countUsableDevices(0), 0);
}

} // namespace
