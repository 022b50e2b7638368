#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/Digest.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/OpenCLDevices.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace {

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::kDeviceFileName;
using Vek::GPGPU::openCLDriver;
namespace Q = Vek::GPGPU::DriverQuery;

std::string deviceFile() {
    auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config);
    return folder ? Vek::GPGPU::readSettingsFile(*folder, kDeviceFileName).value_or("") : "";
}
void removeDeviceFile() {
    if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
        folder->removeFile(kDeviceFileName);
}

// A driver context made and destroyed through the table.
struct TableContext {
    explicit TableContext(const char *options, const void *object = nullptr, int kind = 0)
        : context(openCLDriver().createContext(nullptr, nullptr, nullptr, object, kind, options)) {}
    ~TableContext() { openCLDriver().destroyContext(nullptr, context); }
    CLDriverContext &record() const { return *static_cast<CLDriverContext *>(context); }
    int query(int number, void *arg = nullptr) const { return openCLDriver().query(nullptr, context, number, arg); }
    void *context;
};

std::string failureOf(const char *options, const void *object = nullptr, int kind = 0) {
    try {
        TableContext c(options, object, kind);
        return "made";
    } catch (const Vek::Exception &e) {
        return e.what();
    }
}

class OpenCLDriverTest : public ::testing::Test {
protected:
    void SetUp() override { removeDeviceFile(); }
    void TearDown() override { removeDeviceFile(); }
};

// The default options choose PoCL's CPU device, describe it, leave no crash guard and
// record the device in the device file.
TEST_F(OpenCLDriverTest, DefaultContextRunsOnThePoclCpuDevice) {
    TableContext c(nullptr);
    const CLDriverContext &r = c.record();
    EXPECT_NE(r.context, nullptr);
    EXPECT_NE(r.queue, nullptr);
    EXPECT_NE(r.platform, nullptr);
    EXPECT_FALSE(r.name.empty());
    EXPECT_EQ(r.deviceType & CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_CPU);
    EXPECT_TRUE(r.ImageSupport);
    EXPECT_TRUE(r.hostUnifiedMemory);
    EXPECT_FALSE(r.allDevicesGpu);
    EXPECT_GT(r.maxWorkGroupSize, 0u);
    EXPECT_FALSE(r.Async);
    EXPECT_TRUE(Vek::GPGPU::openCLEnabledGlobally());
    const std::string file = deviceFile();
    EXPECT_NE(file.find("Name = \"" + r.name + "\""), std::string::npos) << file;
    EXPECT_NE(file.find("Async = On"), std::string::npos) << file;
    // PoCL has no sharing extension; the GL copy layer shares its images instead.
    EXPECT_NE(file.find("OpenGLSharing = On"), std::string::npos) << file;
}

TEST_F(OpenCLDriverTest, QueriesAnswerFromTheDevice) {
    TableContext c("async=1");
    const CLDriverContext &r = c.record();
    EXPECT_EQ(c.query(Q::BuffersOnly), 0);
    EXPECT_GT(c.query(Q::MaxImageWidth), 0);
    EXPECT_EQ(c.query(Q::MaxImageWidth), c.query(Q::MaxImageHeight));
    std::uint64_t global = 0;
    const int capped = c.query(Q::GlobalMemory, &global);
    EXPECT_GT(global, 0u);
    EXPECT_EQ(capped, global < 2147483647u ? static_cast<int>(global) : 2147483647);
    const char *text = nullptr;
    EXPECT_EQ(c.query(Q::DeviceName, &text), 1);
    EXPECT_EQ(text, r.name);
    EXPECT_EQ(c.query(Q::HasExtension, const_cast<char *>("cl_khr_icd")), 1);
    EXPECT_EQ(c.query(Q::HasExtension, const_cast<char *>("cl_khr")), 0);
    std::int32_t kind = 0;
    EXPECT_GE(c.query(Q::DeviceCount, &kind), 1);
    EXPECT_EQ(c.query(Q::GlSharing), 0);
    EXPECT_EQ(c.query(Q::Asynchronous), r.Async ? 1 : 0);
    EXPECT_EQ(c.query(Q::ThreadSafe), 1);
    std::uint64_t sizes[3] = {};
    EXPECT_EQ(c.query(Q::MaxWorkGroup, sizes), static_cast<int>(r.maxWorkGroupSize));
    EXPECT_GT(sizes[0], 0u);
    std::int32_t words[5] = {};
    EXPECT_EQ(c.query(Q::DeviceDescription, words), 1);
    EXPECT_EQ(words[0], r.versionMajor);
    EXPECT_EQ(words[4], 1); // not a GPU
    std::int32_t eventKinds[] = {0, 1, 2, 3, 4, 5, 6};
    const int eventAnswers[] = {1, 0, 0, 1, 1, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(c.query(Q::EventWait, &eventKinds[i]), eventAnswers[i]) << i;
    EXPECT_EQ(c.query(Q::IsObfuscated, const_cast<char *>("//OBFUSCATE x")), 1);
    EXPECT_EQ(c.query(Q::IsObfuscated, const_cast<char *>("// OBFUSCATE x")), 0);
    char identifier[40] = "gain";
    EXPECT_EQ(c.query(Q::ObfuscateIdentifier, identifier), 1);
    EXPECT_EQ(std::string(identifier), Vek::GPGPU::obfuscateIdentifier("gain"));
    for (int number :
         {int{Q::DeviceDescription}, int{Q::IsObfuscated}, int{Q::ObfuscateIdentifier}, 999, int{Q::Unassigned}, 1071})
        EXPECT_EQ(c.query(number), -1) << number;
    EXPECT_EQ(c.query(Q::CreateUserEvent), 0);
    EXPECT_EQ(c.query(Q::QueueMarker), 0);
}

// Each way a context cannot be had, with its text.
TEST_F(OpenCLDriverTest, RefusedContextsSayWhy) {
    const std::uint64_t identity = 42;
    const struct {
        const char *options;
        const void *object;
        int kind;
        const char *text;
    } cases[] = {
        {"device=gpu", nullptr, 0, "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=accelerator", nullptr, 0, "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=7", nullptr, 0, "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"", &identity, 12, "OpenCL error: CL_DEVICE_NOT_FOUND"},
        // Sharing kinds look for GPU devices only.
        {"device=cpu", &identity, 3, "OpenCL error: CL_DEVICE_NOT_FOUND"},
        {"device=cpu", &identity, 5, "OpenCL error: CL_DEVICE_NOT_FOUND"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf(c.options, c.object, c.kind), c.text) << c.options << " kind " << c.kind;
    EXPECT_EQ(failureOf("device=0 device=cpu"), "made");
    // A host without a GPU device offers no OpenGL context to share: the kind counts as none.
    EXPECT_EQ(failureOf("", nullptr, 5), "made");
    EXPECT_EQ(failureOf("enable=no"), "Disabled OpenCL device: See Vek_OpenCL_Devices.txt");
}

// An existing OpenCL context and queue are adopted, with a reference of their own.
TEST_F(OpenCLDriverTest, AnExistingPairingIsAdopted) {
    TableContext owner("config=test");
    Vek::GPGPU::ClPairing pairing{owner.record().context, owner.record().queue, nullptr, nullptr};
    {
        TableContext adopted("config=test", &pairing, 7);
        EXPECT_EQ(adopted.record().context, pairing.context);
        EXPECT_EQ(adopted.record().queue, pairing.queue);
        EXPECT_EQ(adopted.record().platform, owner.record().platform);
        EXPECT_EQ(adopted.record().name, owner.record().name);
    }
    cl_uint references = 0;
    ASSERT_EQ(Vek::GPGPU::OpenCL::cl().getContextInfo(pairing.context, CL_CONTEXT_REFERENCE_COUNT, sizeof(references),
                                                      &references, nullptr),
              CL_SUCCESS);
    EXPECT_GE(references, 1u);
    EXPECT_EQ(owner.query(Q::ThreadSafe), 1);
}

// "enable=no" switches the device off in its block; later contexts are refused until
// "enable=yes" switches it on again.
TEST_F(OpenCLDriverTest, EnableWordsRewriteTheDeviceBlock) {
    EXPECT_EQ(failureOf(""), "made"); // writes the block
    EXPECT_EQ(failureOf("enable=no"), "Disabled OpenCL device: See Vek_OpenCL_Devices.txt");
    EXPECT_EQ(deviceFile().find("Enabled = On"), std::string::npos) << deviceFile();
    EXPECT_EQ(failureOf(""), "Disabled OpenCL device: See Vek_OpenCL_Devices.txt");
    // Without the file's say the device is usable.
    EXPECT_EQ(failureOf("config=no"), "made");
    EXPECT_EQ(failureOf("enable=yes"), "made");
    EXPECT_NE(deviceFile().find("Enabled = On"), std::string::npos) << deviceFile();
    EXPECT_EQ(failureOf(""), "made");
}

TEST_F(OpenCLDriverTest, TheGlobalBlockSwitchesOpenClOffAndTestConfigWritesNothing) {
    EXPECT_EQ(failureOf("config=test"), "made");
    EXPECT_EQ(deviceFile(), "");
    bool off = false;
    Vek::GPGPU::Config global(kDeviceFileName, 6);
    global.addTextMatch("Name", "*");
    global.addTextMatch("Vendor", "*");
    global.addTextMatch("Driver", "*");
    global.addBool("Enabled", &off);
    ASSERT_TRUE(global.write());
    EXPECT_EQ(failureOf(""), "Disabled OpenCL: See Vek_OpenCL_Devices.txt");
    std::int32_t kind = 0;
    EXPECT_EQ(openCLDriver().query(nullptr, nullptr, Q::DeviceCount, &kind), 0);
}

TEST_F(OpenCLDriverTest, NullContextQueriesUseATemporaryContext) {
    const auto &d = openCLDriver();
    std::int32_t kind = 0;
    EXPECT_GE(d.query(nullptr, nullptr, Q::DeviceCount, &kind), 1);
    EXPECT_EQ(d.query(nullptr, nullptr, Q::DeviceCount, nullptr), 0);
    EXPECT_EQ(d.query(nullptr, nullptr, Q::CacheNotification, nullptr), 1);
    // The temporary context does not require images: on the processor device it keeps them
    // in buffers, whose kernel limits need no OpenCL context.
    EXPECT_EQ(d.query(nullptr, nullptr, Q::BuffersOnly, nullptr), 1);
    EXPECT_EQ(d.query(nullptr, nullptr, Q::ThreadSafe, nullptr), 1);
    EXPECT_EQ(d.query(nullptr, nullptr, Q::MaxKernelImages, nullptr), 128);
    EXPECT_GT(d.query(nullptr, nullptr, Q::MaxImageWidth, nullptr), 0);
    // A text would outlive its temporary context.
    const char *text = nullptr;
    EXPECT_EQ(d.query(nullptr, nullptr, Q::DeviceName, &text), -1);
    EXPECT_EQ(d.query(nullptr, nullptr, 999, nullptr), -1);
}

// A processor device runs image objects in software: a context that does not require them
// keeps its images in pitched buffers, one that requires them gets image objects, and the
// device file goes on recording the device's own image support.
TEST_F(OpenCLDriverTest, ImagesStayInBuffersWhereTheDeviceEmulatesThem) {
    const struct {
        const char *options;
        bool images;
    } cases[] = {{"", true}, {"image=1", true}, {"image=0", false}, {"image=0 async=1", false}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.options);
        TableContext c(t.options);
        ASSERT_EQ(c.record().deviceType & CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_CPU);
        EXPECT_EQ(c.record().ImageSupport, t.images);
        EXPECT_EQ(c.query(Q::BuffersOnly), t.images ? 0 : 1);
        EXPECT_EQ(c.query(Q::ImageSupport), t.images ? 1 : 0);
        const std::string file = deviceFile();
        EXPECT_NE(file.find("ImageSupport = On"), std::string::npos) << file;
    }
}

// A deferred wait that fails is reported by the next flush, once.
TEST_F(OpenCLDriverTest, FailedDeferredWaitsAreLatchedUntilTheNextFlush) {
    TableContext c("config=test");
    const auto &d = openCLDriver();
    cl_event first = nullptr, second = nullptr;
    ASSERT_EQ(c.query(Q::CreateUserEvent, &first), 1);
    ASSERT_EQ(c.query(Q::CreateUserEvent, &second), 1);
    ASSERT_EQ(Vek::GPGPU::OpenCL::cl().setUserEventStatus(first, -5), CL_SUCCESS);
    d.control(nullptr, c.context, Q::HostWaitEvent, 0, &first);
    d.control(nullptr, c.context, Q::CompleteUserEvent, 0, &first); // fails too, not kept
    d.control(nullptr, c.context, Q::CompleteUserEvent, 0, &second);
    d.control(nullptr, c.context, Q::HostWaitEvent, 0, &second);
    try {
        d.flush(nullptr, c.context);
        FAIL() << "no throw";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST");
    }
    EXPECT_NO_THROW(d.flush(nullptr, c.context));
    EXPECT_EQ(c.query(Q::ReleaseEvent, &first), 1);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(c.query(Q::ReleaseEvent, &second), 1);
    EXPECT_EQ(c.query(Q::ReleaseEvent, &second), 1);
}

// In asynchronous mode an event to wait for is held once until a marker takes it.
TEST_F(OpenCLDriverTest, AsyncDeviceWaitsAreHeldOnceUntilAMarker) {
    TableContext c("async=1 config=test");
    const auto &d = openCLDriver();
    ASSERT_TRUE(c.record().Async);
    cl_event e = nullptr;
    ASSERT_EQ(c.query(Q::CreateUserEvent, &e), 1);
    Vek::GPGPU::EventRecord rec{e, nullptr};
    d.control(nullptr, c.context, Q::EventWait, Vek::GPGPU::EventKind::ClEvent, &rec);
    d.control(nullptr, c.context, Q::DeviceWaitEvent, 0, &e);
    EXPECT_EQ(c.record().pendingEvents.size(), 1u);
    d.control(nullptr, c.context, Q::CompleteUserEvent, 0, &e);
    cl_event marker = nullptr;
    EXPECT_EQ(c.query(Q::QueueMarker, &marker), 1);
    EXPECT_TRUE(c.record().pendingEvents.empty());
    d.control(nullptr, c.context, Q::HostWaitEvent, 0, &marker);
    EXPECT_NO_THROW(d.flush(nullptr, c.context));
    c.query(Q::ReleaseEvent, &marker);
    c.query(Q::ReleaseEvent, &e);
    std::uint64_t limit = 12345, back = 0;
    d.control(nullptr, c.context, Q::PoolLimit, 0, &limit);
    EXPECT_EQ(c.query(Q::PoolLimit, &back), 1);
    EXPECT_EQ(back, 12345u);
}

// ---- OpenCL events from OpenGL sync objects ------------------------------------------------------

// The platform's side of the GL event extension, scripted in the process's table of entry
// points: the extension look-ups answer the scripted entry point (or none), which makes its
// events as user events of the context and keeps a reference of its own to each.
struct GlEventScript {
    bool answer = true;                              // the look-ups find the entry point
    cl_int failure = CL_SUCCESS;                     // what making an event answers
    std::vector<std::string> lookups;                // "platform NAME" or "loader NAME"
    cl_platform_id platform = nullptr;               // the platform the last look-up named
    std::vector<std::pair<cl_context, void *>> made; // the context and sync of each event
    std::vector<cl_event> events;
};
GlEventScript *script = nullptr;

cl_event CL_API_CALL scriptedEventFromGlSync(cl_context context, cl_GLsync sync, cl_int *status) {
    script->made.emplace_back(context, static_cast<void *>(sync));
    if (script->failure != CL_SUCCESS) {
        *status = script->failure;
        return nullptr;
    }
    cl_event e = Vek::GPGPU::OpenCL::cl().createUserEvent(context, status);
    Vek::GPGPU::OpenCL::cl().retainEvent(e);
    script->events.push_back(e);
    return e;
}

void *lookUp(const char *name) {
    return script->answer && std::string(name) == "clCreateEventFromGLsyncKHR"
               ? reinterpret_cast<void *>(&scriptedEventFromGlSync)
               : nullptr;
}
void *CL_API_CALL scriptedLookupForPlatform(cl_platform_id platform, const char *name) {
    script->lookups.push_back(std::string("platform ") + name);
    script->platform = platform;
    return lookUp(name);
}
void *CL_API_CALL scriptedLookup(const char *name) {
    script->lookups.push_back(std::string("loader ") + name);
    return lookUp(name);
}
// PoCL leaves the OpenCL 1.1 wait unimplemented: the script counts it and waits as 1.2 does.
cl_int CL_API_CALL scriptedWaitForEvents(cl_command_queue queue, cl_uint count, const cl_event *events) {
    script->lookups.push_back("wait");
    return Vek::GPGPU::OpenCL::cl().enqueueBarrierWithWaitList(queue, count, events, nullptr);
}

// Installs the script for its lifetime.
struct GlEventScope {
    GlEventScope() {
        auto &api = const_cast<Vek::GPGPU::OpenCL::Api &>(Vek::GPGPU::OpenCL::cl());
        forPlatform = api.getExtensionFunctionAddressForPlatform;
        plain = api.getExtensionFunctionAddress;
        api.getExtensionFunctionAddressForPlatform = scriptedLookupForPlatform;
        api.getExtensionFunctionAddress = scriptedLookup;
        waitForEvents = api.enqueueWaitForEvents;
        api.enqueueWaitForEvents = scriptedWaitForEvents;
        script = &state;
    }
    ~GlEventScope() {
        auto &api = const_cast<Vek::GPGPU::OpenCL::Api &>(Vek::GPGPU::OpenCL::cl());
        api.getExtensionFunctionAddressForPlatform = forPlatform;
        api.getExtensionFunctionAddress = plain;
        api.enqueueWaitForEvents = waitForEvents;
        for (cl_event e : state.events)
            Vek::GPGPU::OpenCL::cl().releaseEvent(e);
        script = nullptr;
    }
    GlEventScript state;
    decltype(&::clGetExtensionFunctionAddressForPlatform) forPlatform;
    decltype(&::clGetExtensionFunctionAddress) plain;
    decltype(&::clEnqueueWaitForEvents) waitForEvents;
};

std::string controlFailure(void *context, void *sync) {
    try {
        openCLDriver().control(nullptr, context, Q::EventWait, Vek::GPGPU::EventKind::GlSync, sync);
        return "";
    } catch (const Vek::Exception &e) {
        return e.what();
    }
}

cl_int statusOf(cl_event e) {
    cl_int status = 0;
    Vek::GPGPU::OpenCL::cl().getEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr);
    return status;
}

// A wait for an OpenGL sync object. Without the platform's GL event extension it fails as
// before, and no entry point is looked up; with it the driver makes an OpenCL event of the
// sync object through the entry point it looks up for the platform (for the loader on a
// device below OpenCL 1.2), and the queue waits for that event; a failure to make it throws.
TEST_F(OpenCLDriverTest, GlSyncObjectsBecomeEventsTheQueueWaitsFor) {
    TableContext c("config=test");
    CLDriverContext &r = c.record();
    ASSERT_FALSE(r.hasExtension("cl_khr_gl_event")) << "PoCL grew GL events: the scripted platform stands in for it";
    void *const sync = reinterpret_cast<void *>(std::uintptr_t(0x5EC));
    {
        GlEventScope scope;
        EXPECT_EQ(controlFailure(c.context, sync), "OpenCL error: CL_INVALID_VALUE");
        EXPECT_TRUE(scope.state.lookups.empty());
    }
    const std::string extensions = r.extensions;
    r.extensions += " cl_khr_gl_event";
    int eventKind = Vek::GPGPU::EventKind::GlSync;
    EXPECT_EQ(c.query(Q::EventWait, &eventKind), 1);
    {
        GlEventScope scope;
        scope.state.answer = false;
        EXPECT_EQ(controlFailure(c.context, sync), "OpenCL error: CL_INVALID_VALUE");
        EXPECT_TRUE(scope.state.made.empty());
    }
    {
        GlEventScope scope;
        scope.state.failure = CL_INVALID_GL_OBJECT;
        EXPECT_EQ(controlFailure(c.context, sync), "OpenCL error: CL_INVALID_GL_OBJECT");
        EXPECT_EQ(scope.state.made.size(), 1u);
    }
    for (const bool below12 : {false, true}) {
        SCOPED_TRACE(below12 ? "OpenCL 1.1" : "OpenCL 1.2 or later");
        const auto major = r.versionMajor, minor = r.versionMinor;
        if (below12) {
            r.versionMajor = 1;
            r.versionMinor = 1;
        }
        GlEventScope scope;
        r.glFinishPending = true;
        EXPECT_EQ(controlFailure(c.context, sync), "");
        r.versionMajor = major;
        r.versionMinor = minor;
        if (below12) {
            EXPECT_EQ(scope.state.lookups, (std::vector<std::string>{"loader clCreateEventFromGLsyncKHR", "wait"}));
        } else {
            EXPECT_EQ(scope.state.lookups, std::vector<std::string>{"platform clCreateEventFromGLsyncKHR"});
            EXPECT_EQ(scope.state.platform, r.platform);
        }
        ASSERT_EQ(scope.state.made.size(), 1u);
        EXPECT_EQ(scope.state.made[0].first, r.context);
        EXPECT_EQ(scope.state.made[0].second, sync);
        EXPECT_FALSE(r.glFinishPending);
        EXPECT_EQ(r.pendingGlEvent, nullptr);
        // Work queued after the wait runs only once the OpenGL side has signalled.
        cl_event marker = nullptr;
        ASSERT_EQ(c.query(Q::QueueMarker, &marker), 1);
        Vek::GPGPU::OpenCL::cl().flush(r.queue);
        EXPECT_NE(statusOf(marker), CL_COMPLETE);
        ASSERT_EQ(Vek::GPGPU::OpenCL::cl().setUserEventStatus(scope.state.events[0], CL_COMPLETE), CL_SUCCESS);
        ASSERT_EQ(Vek::GPGPU::OpenCL::cl().waitForEvents(1, &marker), CL_SUCCESS);
        c.query(Q::ReleaseEvent, &marker);
    }
    r.extensions = extensions;
}

// In asynchronous mode the event is held as the pending OpenGL event, replacing (and
// releasing) an earlier one, until the next flush lets it go.
TEST_F(OpenCLDriverTest, AsyncGlSyncEventsArePendingUntilTheFlush) {
    TableContext c("async=1 config=test");
    CLDriverContext &r = c.record();
    ASSERT_TRUE(r.Async);
    r.extensions += " cl_khr_gl_event";
    GlEventScope scope;
    const auto references = [](cl_event e) {
        cl_uint count = 0;
        Vek::GPGPU::OpenCL::cl().getEventInfo(e, CL_EVENT_REFERENCE_COUNT, sizeof(count), &count, nullptr);
        return count;
    };
    void *const first = reinterpret_cast<void *>(std::uintptr_t(0x100)),
                *second = reinterpret_cast<void *>(std::uintptr_t(0x200));
    r.glFlushPending = false;
    ASSERT_EQ(controlFailure(c.context, first), "");
    ASSERT_EQ(scope.state.events.size(), 1u);
    EXPECT_EQ(r.pendingGlEvent, scope.state.events[0]);
    EXPECT_TRUE(r.glFlushPending);
    EXPECT_FALSE(r.glFinishPending);
    EXPECT_EQ(references(scope.state.events[0]), 2u);
    ASSERT_EQ(controlFailure(c.context, second), "");
    ASSERT_EQ(scope.state.events.size(), 2u);
    EXPECT_EQ(r.pendingGlEvent, scope.state.events[1]);
    EXPECT_EQ(references(scope.state.events[0]), 1u) << "the earlier event was kept";
    EXPECT_TRUE(r.pendingEvents.empty()) << "the GL event is not a device wait";
    openCLDriver().flush(nullptr, c.context);
    EXPECT_EQ(r.pendingGlEvent, nullptr);
    EXPECT_EQ(references(scope.state.events[1]), 1u);
    EXPECT_TRUE(r.glFinishPending);
    for (cl_event e : scope.state.events)
        Vek::GPGPU::OpenCL::cl().setUserEventStatus(e, CL_COMPLETE);
}

// Without a vendor file the loader finds no platform: no devices, and a context is refused
// as having none. The loader reads its vendor folder once, so this runs in a fresh process.
TEST(OpenCLWithoutVendors, NoPlatformMeansNoDevices) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string empty = Vek::Test::openClTestRoot() + "/no-vendors";
    std::filesystem::create_directories(empty);
    setenv("OCL_ICD_VENDORS", empty.c_str(), 1);
    EXPECT_EXIT(
        {
            std::int32_t kind = 0;
            const int count = openCLDriver().query(nullptr, nullptr, Q::DeviceCount, &kind);
            const std::string text = failureOf("");
            std::exit(count == 0 && text == "OpenCL error: CL_DEVICE_NOT_FOUND" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("OCL_ICD_VENDORS");
}

} // namespace
