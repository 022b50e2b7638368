/*
 * Drives the host object through the calls a host makes on an effect: identifying the application,
 * choosing hardware or software, creating parameters, reporting changes, scheduling frames and
 * rendering. Most tests fill a Bound with records or requests, make one call, and compare the
 * answer with the call log of the recording host. The main bundle and the system release are
 * process-wide, so tests that set them put them back at the end. The last test makes a new plug-in
 * object for each call, to show what is carried over between calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/Exception.h"
#include "host/HostFixtures.h"
#include "host/fxplug/HostFrameList.h"

using namespace Vek::Test;
using Vek::IP::Rect;

namespace {
// The host's log without the store's version probe.
std::vector<std::string> creationCalls(const Fx::Testing::RecordingAPIManager &host) {
    std::vector<std::string> out;
    for (const auto &c : host.calls())
        if (c != "versionAtCreation")
            out.push_back(c);
    return out;
}
} // namespace

TEST(HostApp, IdentifiesTheHostFromItsCapabilitiesOrItsBundle) {
    struct Case {
        const char *name;
        bool caps, fcp, fce, motion;
        const char *bundle;
        const char *shortVersion;
        // The Final Cut Pro rows set 7, a value that must not come out: their version is read from
        // the bundle. The other rows with capabilities expect this number unchanged.
        std::uint32_t capsVersion;
        // The kind puts both Final Cut editions together as 1, while the application code tells
        // them apart as 1 and 2. Motion is 0 in both, and any other host is kind 2, code 3.
        std::int32_t kind, app;
        // The parts of a short version are packed from the top byte down: 10.4.6 gives 0x0A460000
        // and 10.1 gives 0x0A100000. Text that does not parse falls back to 10.0. Without
        // capabilities the version stays 0, even when the bundle names one.
        std::uint32_t version;
    } cases[] = {
        {"FCP on the Motion engine", true, false, false, true, "com.apple.FinalCut", "10.4.6", 7, 1, 1,
         10u << 24 | 4u << 20 | 6u << 16},
        {"FCP on Motion, short version 10.1", true, false, false, true, "com.apple.finalcut", "10.1", 7, 1, 1,
         10u << 24 | 1u << 20},
        {"FCP on Motion, unparsable version", true, false, false, true, "com.apple.finalcut", "ten", 7, 1, 1,
         0x0A000000},
        {"Motion", true, false, false, true, "com.apple.motionapp", "5.0", 0x5000000, 0, 0, 0x5000000},
        {"FCE", true, false, true, false, nullptr, nullptr, 0x4000000, 1, 2, 0x4000000},
        {"other host", true, false, false, false, nullptr, nullptr, 0x1000000, 2, 3, 0x1000000},
        {"Motion by bundle", false, false, false, false, "com.apple.motion", "2.0", 0, 0, 0, 0},
        {"FCE by bundle", false, false, false, false, "com.apple.FinalCutExpress", nullptr, 0, 1, 2, 0},
        {"other by bundle", false, false, false, false, "org.example.editor", nullptr, 0, 2, 3, 0},
        {"no bundle", false, false, false, false, nullptr, nullptr, 0, 2, 3, 0},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> infoEntries;
        if (c.shortVersion)
            infoEntries["CFBundleShortVersionString"] = c.shortVersion;
        // Set before the plug-in exists, because identification reads the main bundle.
        Fx::NSBundle::setMainBundle(c.bundle ? std::make_shared<Fx::NSBundle>(c.bundle, "/", infoEntries) : nullptr);
        Bound b;
        b.host.capabilities.fcp = c.fcp;
        b.host.capabilities.fce = c.fce;
        b.host.capabilities.motion = c.motion;
        b.host.capabilities.version = c.capsVersion;
        if (!c.caps)
            b.host.withhold("FxHostCapabilitiesFactory");
        // The constructor has already bound once with the capabilities on offer. Dropping what
        // that bind stored makes the next one ask again, so the rows without capabilities really
        // go by the bundle.
        b.plugin.capabilities.reset();
        b.rebind();
        EXPECT_EQ(b.plugin.identify(), c.kind) << c.name;
        EXPECT_EQ(b.plugin.appCode, c.app) << c.name;
        EXPECT_EQ(b.plugin.version, c.version) << c.name;
    }
    // The main bundle is shared by the whole process, and later tests expect none.
    Fx::NSBundle::setMainBundle(nullptr);
}

TEST(HostApp, TemporalBitmapsWithoutCapabilitiesNeedMotionThree) {
    Fx::NSBundle::setMainBundle(std::make_shared<Fx::NSBundle>("com.apple.motionapp", "/"));
    for (auto [version, expected] : {std::pair{0x02000000u, false}, std::pair{0x03000000u, true}}) {
        FX::HostApp app;
        // Identification has to come first: the version set afterwards then stays for the query
        // below.
        EXPECT_EQ(app.identify(), FX::HostApp::kMotion);
        app.version = version; // identification by bundle runs once; the version stays
        EXPECT_EQ(app.supportsTemporalBitmaps(), expected) << version;
    }
    Fx::NSBundle::setMainBundle(std::make_shared<Fx::NSBundle>("org.example.editor", "/"));
    FX::HostApp other;
    // The version matters only for Motion; here none is set and the answer is still yes.
    EXPECT_TRUE(other.supportsTemporalBitmaps());
    Fx::NSBundle::setMainBundle(nullptr);
}

// The system release the host code reads: this system's own, unless a test names one.
namespace {
const char *gSystemRelease = nullptr;
} // namespace

// Defined in the test program, this is found ahead of the C library's function of the same name,
// so the host code's version check reads the release a test has chosen.
extern "C" int uname(struct utsname *names) noexcept {
    // Goes straight to the kernel, as calling uname here would only call this function again.
    const long rc = ::syscall(SYS_uname, names);
    if (rc == 0 && gSystemRelease) {
        std::strncpy(names->release, gSystemRelease, sizeof names->release - 1);
        // strncpy writes no terminator when the text fills the space it was given.
        names->release[sizeof names->release - 1] = '\0';
    }
    // On failure syscall returns -1 and sets errno, just as uname does, so callers see no
    // difference.
    return int(rc);
}

// Releases before "14.0" (compared byte-wise) render frames wider or higher than 4096
// pixels on the hardware path; everything else renders in software.
TEST(HostObject, FrameSetupAnswersSoftwareOnThisSystem) {
    const struct {
        // Comparing bytes puts "10.15" before "14.0", as '0' is less than '4', but "6.1.0" after
        // it, as '6' is greater than '1'. That is why 6.1.0 gets software.
        const char *release;
        // 4096 is still within the limit; one pixel more in either direction is enough to exceed
        // it.
        unsigned width, height;
        bool hardware;
    } cases[] = {
        {"13.6.1", 4096, 4096, false}, {"13.6.1", 4097, 64, true},   {"13.6.1", 64, 4097, true},
        {"10.15", 8192, 8192, true},   {"14.0", 8192, 8192, false},  {"14.2", 4097, 4097, false},
        {"6.1.0", 8192, 8192, false},  {nullptr, 1920, 1080, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.release ? c.release : "this system");
        gSystemRelease = c.release;
        Bound b;
        // Both flags start as the opposite of the expected answer, so the call must write both of
        // them.
        bool hw = !c.hardware, sw = c.hardware;
        b.plugin.frameSetup(&hw, &sw, FX::Host::FrameInfo({}, Fx::FxImageInfo{c.width, c.height, 8}));
        EXPECT_EQ(hw, c.hardware) << c.width << "x" << c.height;
        EXPECT_EQ(sw, !c.hardware) << c.width << "x" << c.height;
    }
    // The default frame (1920x1080) renders in software whatever the release.
    for (const char *release : {"13.0", "14.0"}) {
        gSystemRelease = release;
        Bound b;
        bool hw = true, sw = false;
        b.plugin.frameSetupDefault(&hw, &sw);
        EXPECT_TRUE(sw) << release;
        EXPECT_FALSE(hw) << release;
    }
    // Later tests get the real release again.
    gSystemRelease = nullptr;
}

TEST(HostObject, AddParametersTurnsRecordsIntoCreationCalls) {
    Bound b;
    auto &r = b.plugin.records;
    r.push_back(intRecord(P::kIntSlider, "Int", 8, 0, 10, 0x30));
    // The record's flags are translated for the host: 0x40 alone becomes 1 for the toggle below,
    // and 0x4040 becomes 17 here, so 0x4000 adds 16.
    r.push_back(floatRecord("Float", 3, 0, 200, 0, 100, 0x4040));
    // The angle flag turns a float record into an angle slider. Its range of 0 to 360 is not
    // passed on: the host gets the largest negative and positive float, so the dial can turn past
    // a full circle.
    r.push_back(floatRecord("Angle", 45, 0, 360, 0, 360, P::kFlagAngle));
    r.push_back(record(P::kToggle, "Toggle", 0x40));
    r.back().defaultValue.setBool(true);
    r.push_back(record(P::kText, "Text"));
    r.back().defaultValue.s = "abc";
    r.push_back(intRecord(P::kPopup, "Popup", 1, 0, 1, 0x10));
    r.back().addPopupItem("Best");
    r.back().addPopupItem("Fast");
    r.push_back(record(P::kColour, "Colour", 0x100));
    r.back().defaultValue.d[0] = 0.25, r.back().defaultValue.d[1] = 0.5, r.back().defaultValue.d[2] = 1;
    r.push_back(record(P::kPoint, "Point"));
    r.back().defaultValue.d[0] = 0.5, r.back().defaultValue.d[1] = 0.75;
    r.push_back(record(P::kGroupStart, "Group", 0x100));
    r.push_back(record(P::kGroupEnd, ""));
    r.push_back(record(P::kImageReference, "Image"));
    // A local record lives in the parameter store alone and makes no call to the host, but it
    // still uses up an id.
    r.push_back(record(P::kLocal, "Local"));
    // Its record has no flags, yet the host is given 17, so the host object adds these for push
    // buttons itself.
    r.push_back(record(P::kPushButton, "Button"));
    r.push_back(record(P::kHistogram, "Histogram"));
    r.push_back(record(P::kGradient, "Gradient"));
    // Pairs a record's index, counted from 0, with the selector its button sends: index 12 is the
    // button that the host knows as 13. The entry with a null selector ends the table, which is
    // handed over without a length.
    const FX::ParameterAction actions[] = {{12, "pressed:"}, {0, nullptr}};
    b.plugin.actionTable = actions;
    EXPECT_TRUE(b.plugin.addParameters());
    // The ids are the records' positions counted from 1. The group end and the local record count
    // as 10 and 12 although neither id shows up in a call, so the image is 11 and the button 13.
    const std::vector<std::string> expected = {
        "addIntSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Int\" 1 8 0 10 0 10 1 38",
        "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Float\" 2 3 0 200 0 100 0.01 17",
        "addAngleSliderWithName:parmId:defaultValue:parameterMin:parameterMax:parmFlags: \"Angle\" 3 45 "
        "-3.4028234663852886e+38 3.4028234663852886e+38 256",
        "addToggleButtonWithName:parmId:defaultValue:parmFlags: \"Toggle\" 4 YES 1",
        "addStringParameterWithName:parmId:defaultValue:parmFlags: \"Text\" 5 \"abc\" 0",
        "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Popup\" 6 1 [\"Best\", \"Fast\"] 4",
        "addColorParameterWithName:parmId:defaultRed:defaultGreen:defaultBlue:parmFlags: \"Colour\" 7 0.25 0.5 1 8",
        "addPointParameterWithName:parmId:defaultX:defaultY:parmFlags: \"Point\" 8 0.5 0.75 0",
        "startParameterSubGroup:parmId:parmFlags: \"Group\" 9 8",
        "endParameterSubGroup",
        "addImageReferenceWithName:parmId:parmFlags: \"Image\" 11 0",
        "addPushButtonWithName:parmId:selector:parmFlags: \"Button\" 13 @selector(pressed:) 17",
        "addHistogramWithName:parmId:parmFlags: \"Histogram\" 14 0",
        "addGradientWithName:parmId:parmFlags: \"Gradient\" 15 0",
    };
    EXPECT_EQ(creationCalls(b.host), expected);
}

TEST(HostObject, AddParametersOnOlderHosts) {
    {
        // Only the first creation API: strings and push buttons are skipped.
        Bound b;
        b.host.withhold("FxParameterCreationAPI_v2");
        // The toggle keeps id 3 although the two records before it were skipped; ids must not
        // shift with what a host supports.
        b.plugin.records = {record(P::kText, "Text"), record(P::kPushButton, "Button"), record(P::kToggle, "T")};
        EXPECT_TRUE(b.plugin.addParameters());
        EXPECT_EQ(creationCalls(b.host),
                  std::vector<std::string>{"addToggleButtonWithName:parmId:defaultValue:parmFlags: \"T\" 3 NO 0"});
    }
    {
        // The last answer counts, push buttons not at all.
        Bound b;
        b.host.failSelector("addToggleButton");
        // The toggle fails, but the group end after it succeeds, and that is the answer returned.
        // The button at the end does not change it.
        b.plugin.records = {record(P::kToggle, "T"), record(P::kGroupEnd, ""), record(P::kPushButton, "B")};
        EXPECT_TRUE(b.plugin.addParameters());
        // Now the failing toggle is the last record that counts, so the result is false even with
        // a button behind it.
        b.plugin.records = {record(P::kGroupEnd, ""), record(P::kToggle, "T"), record(P::kPushButton, "B")};
        EXPECT_FALSE(b.plugin.addParameters());
        b.plugin.records = {record(P::kLocal, "L")};
        EXPECT_TRUE(b.plugin.addParameters()); // no call at all
    }
    {
        Bound b;
        // With neither creation API there is nothing to create parameters with: the answer is
        // false, and the host is not even asked for its version.
        b.host.withhold("FxParameterCreationAPI_v2");
        b.host.withhold("FxParameterCreationAPI");
        b.plugin.records = {record(P::kToggle, "T")};
        EXPECT_FALSE(b.plugin.addParameters());
        EXPECT_TRUE(b.host.calls().empty());
    }
}

TEST(HostObject, ParameterChangesReachTheEffectByIndex) {
    // Maps host ids to record indexes by position, with 0 as the end mark: id 9 is index 0, id 2
    // is index 2. Id 2000 maps to index 3, which has no record, and 77 is not in the table.
    const std::uint32_t ids[] = {9, 1, 2, 2000, 0};
    Bound b;
    b.plugin.records = {record(P::kToggle, "a"), record(P::kPushButton, "b"), record(P::kToggle, "c")};
    b.plugin.idTable = ids;
    for (std::uint32_t id : {9u, 1u, 2u, 2000u, 77u})
        b.plugin.onParameterChanged(id);
    EXPECT_EQ(b.plugin.changed, (std::vector<int>{0, 2})); // button and unknown ids ignored
    b.plugin.idTable = nullptr;
    b.plugin.changed.clear();
    // Without a table the index is the id less 1, so 3 is the toggle "c". Ids 0 and 4 fall just
    // outside the three records and are dropped.
    b.plugin.onParameterChanged(3);
    b.plugin.onParameterChanged(0);
    b.plugin.onParameterChanged(4);
    EXPECT_EQ(b.plugin.changed, (std::vector<int>{2}));
    // With the gate closed the same id no longer gets through, and the list keeps its one entry.
    b.plugin.gate = false;
    b.plugin.onParameterChanged(3);
    EXPECT_EQ(b.plugin.changed.size(), 1u);

    b.plugin.gate = true;
    b.plugin.changed.clear();
    bool answer = false;
    // Joined before the answer is read, as the lambda writes it through a reference.
    std::thread([&] { answer = b.plugin.finishInitialSetup(); }).join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(b.plugin.changed.empty()); // not on the main thread: nothing done
    EXPECT_TRUE(b.plugin.finishInitialSetup());
    // One call with index -1 stands for the setup as a whole; the effect is not called once for
    // every parameter.
    EXPECT_EQ(b.plugin.changed, std::vector<int>{-1});
}

TEST(HostObject, SchedulingFollowsTheFrameListOfAnInput) {
    Bound b;
    b.plugin.records = {record(P::kImageReference, "Matte"), record(P::kToggle, "t"),
                        record(P::kImageReference, "Other")};
    // Each request names an input and an offset from the frame's time. Four of the five are for
    // input 0, in the order in which they must come out again.
    b.plugin.needed = {{0, {}, -2}, {1, {}, 0.5}, {0, {}, -1}, {0, {}, 1}, {0, {}, 2}};
    EXPECT_EQ(b.plugin.framesToSchedule(10, 0), 4u);
    double times[8] = {};
    b.plugin.scheduleFrames(4, times, 0, 10);
    // Time 10 plus the offsets -2, -1, 1 and 2; the request for input 1 is left out.
    EXPECT_EQ((std::vector<double>(times, times + 4)), (std::vector<double>{8, 9, 11, 12}));
    b.plugin.scheduleFrames(2, times + 4, 0, 10); // never more than asked
    // Two times went to places 4 and 5, so the next one still has its initial zero although four
    // frames were available.
    EXPECT_EQ(times[6], 0);
    EXPECT_EQ(b.plugin.framesToSchedule(10, 1), 1u);
    std::unique_ptr<FX::Host::Store> store(b.plugin.newParameters());
    b.plugin.defineParameters(*store);
    // Takes a parameter id and gives its input number: 0 is the effect's own input, and image
    // parameters are numbered from 1 in record order. Id 3 is therefore input 2, as the toggle
    // between the images does not count.
    EXPECT_EQ(b.plugin.inputNumberOfParameter(*store, 0), 0u);
    EXPECT_EQ(b.plugin.inputNumberOfParameter(*store, 1), 1u);
    EXPECT_EQ(b.plugin.inputNumberOfParameter(*store, 3), 2u);
    // A try block instead of EXPECT_THROW, because the message is checked as well.
    try {
        b.plugin.inputNumberOfParameter(*store, 2);
        ADD_FAILURE();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Invalid layer parameter");
    }
}

TEST(HostObject, TheRenderWrapperLogsFailuresAndIsSilentOnACancel) {
    struct Case {
        const char *name;
        // Thrown from inside the render callback, so it passes through the same wrapper as a
        // failure of a real effect.
        std::function<void()> raise;
        std::vector<std::string> log;
    };
    std::vector<Case> cases = {
        {"ok", [] {}, {}},
        {"memory", [] { throw std::bad_alloc(); }, {"Out of memory!"}},
        {"text", [] { throw std::string("plain text"); }, {"plain text"}},
        {"exception", [] { throw Vek::Exception("where", "what"); }, {"where: what"}},
        {"invalid", [] { throw std::invalid_argument("Invalid layer"); }, {"Invalid layer"}},
        {"cancel", [] { throw Vek::Interrupted(); }, {}},
    };
    for (const Case &c : cases) {
        Bound b;
        b.plugin.onRender = [&](FX::Host::Store &, FX::Layer *, FX::Layer *, FX::Layer **) { c.raise(); };
        Fx::FxRenderInfo info;
        Fx::LogCapture capture;
        // Only the first case succeeds. A cancelled render also answers false; it differs from a
        // failure just in what is logged.
        EXPECT_EQ(b.plugin.renderOutput(nullptr, nullptr, info), std::string(c.name) == "ok") << c.name;
        EXPECT_EQ(capture.lines(), c.log) << c.name;
    }
}

TEST(HostObject, FramesAreFetchedOnceAndFailuresStay) {
    Bound b;
    b.plugin.records = {record(P::kImageReference, "Matte")};
    // Rendering at time 5, these ask for the input at 4 and 6, the image parameter at 5, and an
    // input 2 that does not exist.
    b.plugin.needed = {{0, {}, -1}, {0, {}, 1}, {1, {}, 0}, {2, {}, 0}};
    auto frame = Fx::FxBitmap::withStorage(Fx::FxImageInfo{4, 2, 8, 4, 1, 0, 0, true, 1});
    // The host has the input at 4 but not at 6, so the second request fails while the render goes
    // on.
    b.host.setInputBitmap(4.0, frame);
    b.host.setParameterBitmap(1, 5.0, frame);
    int ran = 0;
    b.plugin.onRender = [&](FX::Host::Store &store, FX::Layer *, FX::Layer *output, FX::Layer **frames) {
        ++ran;
        auto *list = dynamic_cast<FX::HostFrameList *>(b.plugin.frameList);
        // A failed ASSERT leaves just this lambda, not the test; the count of runs is checked
        // outside for the same reason.
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 3u);
        // The base's fetchAndRender fetched every entry before the render.
        EXPECT_EQ(b.host.callsOf("getInputBitmap").size(), 2u);
        ASSERT_NE(frames[0], nullptr);
        EXPECT_EQ(frames[0]->imageData(), frame->dataPtr());
        EXPECT_EQ(frames[0]->dataRect, (Rect{0, 0, 4, 2}));
        // A failed fetch still leaves a layer in the list, without an image, so an effect has to
        // test hasImage before it reads pixels.
        EXPECT_FALSE(frames[1]->hasImage()); // the host has no frame at 6
        EXPECT_FALSE(list->bitmapFrame(1)->ok);
        EXPECT_EQ(frames[2]->imageData(), frame->dataPtr());
        EXPECT_EQ(b.host.callsOf("getBitmap:"),
                  std::vector<std::string>{"getBitmap:layerOffsetX:layerOffsetY:requestInfo:fromParm:atTime: 1 5"});
        // Fetching again asks the host nothing; a failed frame is not retried.
        list->fetch(0);
        list->fetch(1);
        EXPECT_EQ(b.host.callsOf("getInputBitmap").size(), 2u);
        // Releasing forgets the frame, so the next fetch does ask the host again, which makes the
        // third call.
        list->release(0);
        EXPECT_EQ(list->frame(0), nullptr);
        list->fetch(0);
        EXPECT_EQ(b.host.callsOf("getInputBitmap").size(), 3u);
        EXPECT_THROW(list->fetch(9), std::out_of_range);
    };
    Fx::FxRenderInfo info;
    info.time = 5;
    Fx::LogCapture capture;
    // Input 2 names no image parameter: the render fails with "Invalid layer" when it is
    // fetched.
    b.plugin.bindRender(&b.host, &b.principal, info, {});
    EXPECT_FALSE(b.plugin.renderOutput(nullptr, nullptr, info));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Invalid layer"});
    // The error came while the frames were being fetched, so the effect's own render was never
    // reached.
    EXPECT_EQ(ran, 0);
    b.plugin.needed.pop_back();
    // The failed render may have fetched frames before it stopped, and the callback counts fetches
    // from zero.
    b.host.clearCalls();
    EXPECT_TRUE(b.plugin.renderOutput(nullptr, nullptr, info));
    EXPECT_EQ(ran, 1);
}

// An instance's parameter store is built (defined, and the creation version asked of the
// host) by the first call that needs one; the calls after it, each on a new plug-in object
// as the principal makes them, take copies. A copy reads at its own call's time, and what
// one call writes into a record kept in the store stays with that call.
TEST(HostObject, AnInstanceBuildsItsParameterStoreOnce) {
    struct Counting : TestPlugin {
        // Points to a counter outside the object, since a new object is made for each call.
        int *defined = nullptr;
        void defineParameters(Store &store) override {
            ++*defined;
            TestPlugin::defineParameters(store);
        }
    };
    Fx::Testing::RecordingAPIManager host;
    TestPrincipal principal;
    // Differs from the record's default of 1, so reading 5 proves that the value came from the
    // host.
    host.parameter(1).value[0] = 5;
    int defined = 0;
    std::vector<std::string> seen;
    // Runs one operation on a new plug-in object. Only the host and the principal live on between
    // calls, so a store that is built once must be reached through one of them.
    const auto call = [&](const std::function<void(Counting &)> &operation) {
        Counting object;
        object.defined = &defined;
        object.records = {floatRecord("Amount", 1, 0, 100, 0, 100), record(P::kLocal, "Scratch")};
        object.needed = {{0, {}, -1}, {0, {}, 1}};
        object.onRender = [&](FX::Host::Store &store, FX::Layer *, FX::Layer *, FX::Layer **) {
            EXPECT_EQ(store.getFloat(0), 5.0);
            // Read before the write below: if the calls shared one store instead of taking copies,
            // the second render would find "written" here.
            seen.push_back(store.getString(1));
            store.setString("written", 1);
        };
        object.bind(&host, &principal);
        operation(object);
    };
    // Two times, so that a copy still holding the first call's time would show in the host's log.
    for (const double time : {20.0, 21.0}) {
        call([&](Counting &o) { EXPECT_EQ(o.framesToSchedule(time, 0), 2u); });
        call([&](Counting &o) {
            double times[2] = {};
            o.scheduleFrames(2, times, 0, time);
            EXPECT_EQ(times[1], time + 1);
        });
        call([&](Counting &o) {
            Fx::FxRenderInfo info;
            info.time = time;
            EXPECT_TRUE(o.renderOutput(nullptr, nullptr, info));
        });
    }
    call([&](Counting &o) { o.onParameterChanged(1); });
    // Seven plug-in objects were made, three for each time and one for the parameter change, and
    // the records were defined just once.
    EXPECT_EQ(defined, 1);
    EXPECT_EQ(host.callsOf("versionAtCreation").size(), 1u);
    // One read for each render, at that render's own time; the scheduling calls read no values.
    EXPECT_EQ(host.callsOf("getFloatValue"),
              (std::vector<std::string>{"getFloatValue:fromParm:atTime: 1 20", "getFloatValue:fromParm:atTime: 1 21"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"", ""}));
}
