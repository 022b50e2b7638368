#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"
#include "effect/OpenClGpuLayer.h"
#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/OpenCLDevices.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

// The effect's choice between OpenCL and the CPU on PoCL, and what it does and says when
// OpenCL cannot be had. The OpenCL state of a process (its library, the loader's vendor
// list, the crash-guard flag) is set once, so each situation runs in a fresh process.

namespace {

using namespace Vek::Effect;
using Vek::Host::FrameRequest;
namespace FailureFlag = Vek::Image::Plugin::FailureFlag;
using Vek::Image::Plugin::OpenClGpuLayer;
using Vek::Test::EffectClip;
using Vek::Test::TestHostLayer;

using GpuPlugin = DeflickerPlugin<Vek::Test::EffectHostBridge, OpenClGpuLayer>;
using Globals = GpuPlugin::Globals;
using Layer = GpuPlugin::Gpu;

// A process-wide cache for the scope, as the principal class keeps one; the contexts it
// still holds are released through a host that outlives it.
struct InstalledCache {
    InstalledCache() { Globals::gContextCache = &cache; }
    ~InstalledCache() {
        cache.setHost(&keeper.gpuHost);
        Globals::gContextCache = nullptr;
    }
    GpuPlugin keeper;
    GpuPlugin::Cache cache;
};

// The output of one deflicker render of a small flickering clip with Use GPU on.
template <class Plugin> std::vector<std::uint8_t> renderClip() {
    Plugin plugin;
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setInt(1, kTimeRadius);
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    for (int f = 0; f < 3; ++f) {
        auto l = std::make_shared<TestHostLayer>(&plugin);
        l->allocateRect({0, 0, 17, 9}, 8);
        for (int k = 0; k < 17 * 9 * 4; ++k)
            l->imageData()[k] = std::uint8_t((k * 7 + f * 40) & 0xFF);
        frames.push_back(l);
    }
    std::vector<FrameRequest> requests;
    plugin.framesNeeded(store, requests);
    EffectClip clip(plugin, frames, 1, requests);
    TestHostLayer output(&plugin);
    output.allocateRect({0, 0, 17, 9}, 8);
    plugin.fetchAndRender(store, frames[1].get(), &output, nullptr, nullptr, &clip);
    return std::vector<std::uint8_t>(output.imageData(), output.imageData() + 17 * 9 * 4);
}

std::int32_t deviceCount() {
    std::int32_t selector = 0;
    return Vek::GPGPU::openCLDriver().query(nullptr, nullptr, Vek::GPGPU::DriverQuery::DeviceCount, &selector);
}

constexpr const char *kEnabled = "\n\nOpenCL: Enabled.\n";

// What the effect sees and does in one situation.
struct Step {
    int request = 0;               // the About box's OpenCL request (+1, -1, 0)
    const char *options = nullptr; // when set: the status of these options instead
    std::string status;            // exact, or kEnabled as the beginning of the status
    bool devices = false;          // query 1022 counts a device
    bool openCl = false;           // a render context gets the OpenCL driver
};

// Checks one step; the text says what went wrong, empty when nothing did.
std::string check(const Step &s) {
    std::string failures;
    const auto fail = [&](const std::string &what) { failures += what + "\n"; };

    std::string status;
    if (s.options) {
        GpuPlugin plugin;
        status = Layer::statusText(&plugin.gpuHost, std::string("image=0 context=0 ") + s.options);
    } else {
        GpuPlugin plugin;
        const std::string text = plugin.aboutText(s.request);
        const std::size_t at = text.find("\n\nOpenCL: ");
        status = at == std::string::npos ? text : text.substr(at);
    }
    const bool statusOk = s.status == kEnabled ? status.rfind(kEnabled, 0) == 0 : status == s.status;
    if (!statusOk)
        fail("status: [" + status + "]");

    const std::int32_t count = deviceCount();
    if ((count > 0) != s.devices || count < 0)
        fail("query 1022: " + std::to_string(count));

    {
        InstalledCache installed;
        GpuPlugin plugin;
        bool hardware = true, software = false;
        plugin.frameSetup(&hardware, &software, {});
        // PoCL shares nothing with OpenGL (query 1023 answers 0): the host renders bitmaps.
        if (hardware || !software)
            fail("frameSetup: hardware " + std::to_string(hardware) + " software " + std::to_string(software));
        Vek::Host::Param::Parameters store;
        plugin.defineParameters(store);
        auto lock = plugin.setupGpuContext({0, 0, 16, 16}, &store, 2, true, false);
        const bool onOpenCl = lock.context() && lock.context()->driver == &Vek::GPGPU::openCLDriver();
        if (onOpenCl != s.openCl)
            fail("render context on OpenCL: " + std::to_string(onOpenCl));
        if (!s.openCl && !installed.cache.openClOff())
            fail("the cache does not count OpenCL as off");
        if (lock.context() != plugin.gpuContext)
            fail("the render's context is not the plug-in's");
    }
    {
        // Without a cache the plug-in keeps the failure itself.
        GpuPlugin plugin;
        auto lock = plugin.setupGpuContext({0, 0, 16, 16}, nullptr, 2, true, false);
        const bool onOpenCl = lock.context() && lock.context()->driver == &Vek::GPGPU::openCLDriver();
        if (onOpenCl != s.openCl)
            fail("own context on OpenCL: " + std::to_string(onOpenCl));
        if (((plugin.gpuFailureFlags & FailureFlag::OpenCL) != 0) == s.openCl)
            fail("failure flags " + std::to_string(plugin.gpuFailureFlags));
    }
    {
        InstalledCache installed;
        if (renderClip<GpuPlugin>() != renderClip<Vek::Test::TestPlugin>())
            fail("the render differs from the CPU's");
    }
    return failures;
}

enum class Setup { None, NoLibrary, NoVendors };

struct Situation {
    const char *name;
    Setup setup;
    std::vector<Step> steps; // in one process, in order
};

// A library under the OpenCL loader's name that has none of its entry points.
std::string libraryWithoutOpenCl() {
    const std::string folder = Vek::Test::openClTestRoot() + "/no-library";
    std::filesystem::create_directories(folder);
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&zlibVersion), &info) || !info.dli_fname)
        return folder;
    std::error_code ignored;
    std::filesystem::create_symlink(std::filesystem::canonical(info.dli_fname), folder + "/libOpenCL.so.1", ignored);
    return folder;
}

TEST(GpuChoice, DevicesAndFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string notFound = "\n\nOpenCL: CL_DEVICE_NOT_FOUND";
    const std::string disabledDevice = "\n\nOpenCL: Disabled OpenCL device: See Vek_OpenCL_Devices.txt";
    const Situation situations[] = {
        {"PoCL by default", Setup::None, {{0, nullptr, kEnabled, true, true}}},
        // Words the render's options do not carry: the status fails, renders still get PoCL.
        {"device=gpu", Setup::None, {{0, "device=gpu", notFound, true, true}}},
        {"config=test", Setup::None, {{0, "config=test", kEnabled, true, true}}},
        {"index past the end", Setup::None, {{0, "device=7", notFound, true, true}}},
        {"enable=no then yes",
         Setup::None,
         {{-1, nullptr, disabledDevice, false, false},
          {0, nullptr, disabledDevice, false, false},
          {1, nullptr, kEnabled, true, true},
          {0, nullptr, kEnabled, true, true}}},
        {"no library", Setup::NoLibrary, {{0, nullptr, "\n\nOpenCL: missing DLL", false, false}}},
        {"no vendor files", Setup::NoVendors, {{0, nullptr, notFound, false, false}}},
    };
    const std::string noVendors = Vek::Test::openClTestRoot() + "/no-vendors";
    std::filesystem::create_directories(noVendors);
    const std::string noLibrary = libraryWithoutOpenCl();
    for (const Situation &situation : situations) {
        SCOPED_TRACE(situation.name);
        // The loader reads these when the process starts or first asks for platforms.
        if (situation.setup == Setup::NoLibrary)
            setenv("LD_LIBRARY_PATH", noLibrary.c_str(), 1);
        if (situation.setup == Setup::NoVendors)
            setenv("OCL_ICD_VENDORS", noVendors.c_str(), 1);
        EXPECT_EXIT(
            {
                std::string failures;
                for (std::size_t i = 0; i < situation.steps.size(); ++i) {
                    const std::string f = check(situation.steps[i]);
                    if (!f.empty())
                        failures += "step " + std::to_string(i) + ":\n" + f;
                }
                fprintf(stderr, "%s", failures.empty() ? "all as expected" : failures.c_str());
                std::exit(failures.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "all as expected");
        unsetenv("LD_LIBRARY_PATH");
        unsetenv("OCL_ICD_VENDORS");
    }
}

// A process killed while its crash guard is on disk leaves OpenCL off for the next one:
// the status says so, no device counts, renders stay on the CPU.
TEST(GpuChoice, AGuardLeftByAKilledProcessKeepsOpenClOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child writes into this process's settings folder, not into one of its own (it
    // runs this test from the start, so it must not replace the folder named here).
    const std::string config = Vek::Test::openClTestRoot() + "/config";
    setenv("QUELLIX_TEST_PARENT_CONFIG", config.c_str(), 0);
    EXPECT_EXIT(
        {
            setenv("XDG_CONFIG_HOME", std::getenv("QUELLIX_TEST_PARENT_CONFIG"), 1);
            Vek::GPGPU::CrashGuard guard(true);
            if (!guard.written())
                std::exit(1);
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    unsetenv("QUELLIX_TEST_PARENT_CONFIG");
    EXPECT_FALSE(Vek::GPGPU::openCLEnabledGlobally());
    EXPECT_EQ(check({0, nullptr, "\n\nOpenCL: Disabled OpenCL: See Vek_OpenCL_Devices.txt", false, false}), "");
    // The About box offers no switch for it: only the user's edit of the file turns it on.
    EXPECT_EQ(check({1, nullptr, "\n\nOpenCL: Disabled OpenCL: See Vek_OpenCL_Devices.txt", false, false}), "");
    // Removing the file turns OpenCL on again.
    if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
        folder->removeFile(Vek::GPGPU::kDeviceFileName);
    EXPECT_EQ(check({0, nullptr, kEnabled, true, true}), "");
}

// With two shared contexts for one request the cache picks a free one and hands it over
// locked; the render takes it as it is (locking it again would never return), binds PoCL
// to it and points the saved driver state at it. The other render gets the other context.
TEST(GpuChoice, APickedContextIsLockedOnceAndRebindsTheDriverState) {
    struct TwoContextPlugin : GpuPlugin {
        int gpuContextVariant() override { return 1; }
    };
    InstalledCache installed;
    installed.cache.secondContext = true;
    TwoContextPlugin first, second;
    Vek::Host::Param::Parameters store;
    first.defineParameters(store);
    auto a = first.setupGpuContext({0, 0, 16, 16}, &store, 2, true, false);
    auto b = second.setupGpuContext({0, 0, 16, 16}, &store, 2, true, false);
    ASSERT_TRUE(a.context() && b.context());
    EXPECT_NE(a.context(), b.context());
    EXPECT_EQ(installed.cache.size(), 2u);
    for (auto *lock : {&a, &b}) {
        EXPECT_TRUE(lock->locked());
        EXPECT_EQ(lock->context()->driver, &Vek::GPGPU::openCLDriver());
        EXPECT_FALSE(lock->context()->mutex.try_lock());
    }
    EXPECT_EQ(first.gpuContext, a.context());
    EXPECT_EQ(first.driverStateSaver.driver, &Vek::GPGPU::openCLDriver());
    EXPECT_EQ(first.driverStateSaver.host, &first.gpuHost);
}

} // namespace

namespace {

// A GPU layer whose preflight and binding the test sets, and that records GPU renders.
struct FakeGpuState {
    static inline bool driver = false, glSharing = false;
    static inline int gpuRenders = 0;
    static inline const Vek::GPGPU::Host *renderHost = nullptr;
    static inline const Driver table{};
};

template <class Plugin> struct FakeGpu : Vek::Image::Plugin::NoGpuLayer<Plugin> {
    template <class P> static Vek::Image::Plugin::GpuBinding acquireGpuContext(P &, int, bool) {
        Vek::Image::Plugin::GpuBinding b;
        b.driver = FakeGpuState::driver ? &FakeGpuState::table : nullptr;
        b.glSharing = FakeGpuState::glSharing;
        return b;
    }
    template <class P>
    static void createGpuContext(P &, const Vek::IP::Rect &, Vek::IP::GPGPUContext &context, int, int) {
        context.driver = FakeGpuState::driver ? &FakeGpuState::table : nullptr;
    }
    template <class HostT, class LayerT>
    static void renderToLayerGpu(Vek::IP::FilterBase &, HostT &, const std::shared_ptr<Vek::IP::GPGPUContext> &context,
                                 LayerT &) {
        ++FakeGpuState::gpuRenders;
        FakeGpuState::renderHost = context->host;
    }
};

struct FakePlugin : DeflickerPlugin<Vek::Test::EffectHostBridge, FakeGpu> {
    void gpuUnavailable(int) override { ++unavailable; }
    // The host's value of Use GPU.
    void defineParameters(Store &store) override {
        DeflickerPlugin::defineParameters(store);
        store.setBool(useGpu, kUseGpu);
    }
    bool useGpu = true;
    int unavailable = 0;
};

// frameSetup offers hardware rendering only when Use GPU is on and the preflight gives a
// driver that shares images with the host's OpenGL (query 1023).
TEST(GpuChoice, FrameSetupOffersHardwareOnlyWithOpenGlSharing) {
    const struct {
        bool useGpu, driver, glSharing, hardware;
    } cases[] = {
        {true, true, true, true},    {true, true, false, false}, {true, false, true, false},
        {true, false, false, false}, {false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.useGpu) + std::to_string(c.driver) + std::to_string(c.glSharing));
        FakeGpuState::driver = c.driver;
        FakeGpuState::glSharing = c.glSharing;
        FakePlugin plugin;
        plugin.useGpu = c.useGpu;
        bool hardware = false, software = false;
        plugin.frameSetup(&hardware, &software, {});
        EXPECT_EQ(hardware, c.hardware);
        EXPECT_TRUE(software);
    }
}

// A render goes to the GPU only for a texture output or a render without an output image,
// with Use GPU on and a context bound to a driver; the context then calls back through this
// render's GPU host. Otherwise the CPU renders and the effect is told the GPU was unavailable.
TEST(GpuChoice, RenderGoesToTheGpuOnlyForTexturesOrNoOutputWithADriver) {
    enum class Output { Texture, Bitmap, NoImage, None };
    const struct {
        Output output;
        bool useGpu, driver, gpu;
        const char *cpuFailure; // what the CPU render of that output says
    } cases[] = {
        {Output::Texture, true, true, true, ""},
        {Output::Bitmap, true, true, false, ""},
        {Output::Texture, false, true, false, "renderToLayer: the destination has no CPU pixel memory"},
        {Output::Texture, true, false, false, "renderToLayer: the destination has no CPU pixel memory"},
        {Output::NoImage, true, true, true, ""},
        {Output::None, true, true, true, ""},
        {Output::NoImage, false, true, false, ""},
        {Output::None, true, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.output)) + std::to_string(c.useGpu) + std::to_string(c.driver));
        FakeGpuState::driver = c.driver;
        FakeGpuState::gpuRenders = 0;
        FakeGpuState::renderHost = nullptr;
        FakePlugin plugin;
        plugin.useGpu = c.useGpu;
        Vek::Host::Param::Parameters store;
        plugin.defineParameters(store);
        store.setInt(0, kTimeRadius);
        TestHostLayer input(&plugin), output(&plugin);
        input.allocateRect({0, 0, 4, 2}, 8);
        Vek::Test::LayerStyle style;
        style.texture = c.output == Output::Texture;
        if (c.output == Output::Texture || c.output == Output::Bitmap)
            output.allocateRect({0, 0, 4, 2}, 8, style);
        // The CPU cannot write a texture of this host (it has no pixel memory): that render
        // fails cleanly, as the render wrapper reports it. Into no image it writes nothing.
        std::string failure;
        try {
            plugin.render(store, &input, c.output == Output::None ? nullptr : &output, nullptr, nullptr, nullptr);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.cpuFailure);
        EXPECT_EQ(FakeGpuState::gpuRenders, c.gpu ? 1 : 0);
        EXPECT_EQ(plugin.unavailable, c.gpu ? 0 : 1);
        if (c.gpu) {
            EXPECT_EQ(FakeGpuState::renderHost, &plugin.gpuHost);
            EXPECT_TRUE(plugin.gpuContext) << "a render shares the context it took";
        }
    }
}

} // namespace
