#include "fxplug/Dialogs.h"
#include "fxplug/PlugIn.h"
#include "testing/RecordingAPIManager.h"

#include <gtest/gtest.h>

// The about button of the plug-in as a host presses it: its action queues the box on the
// main loop, which shows it in a window from the host's window API.

namespace {

struct Loaded {
    Fx::PlugInLibrary library{QUELLIX_PLUGIN_PATH};
    Fx::Testing::RecordingAPIManager host;
    std::shared_ptr<Fx::FxFilter> filter;
    Loaded() { filter = library.instantiate("QuellixFxFilter", &host); }
};

TEST(AboutPlugIn, TheAboutButtonShowsTheBoxInAHostWindow) {
    Loaded p;
    auto backend = std::make_shared<Fx::ScriptedDialogBackend>();
    Fx::setDialogBackend(backend);
    backend->enqueue({"Quellix", "OK", {}});
    p.filter->performSelector(Fx::sel("doAbout:"), nullptr);
    EXPECT_TRUE(backend->shown().empty()); // queued, not run
    Fx::MainLoop::main().runUntilIdle();
    Fx::setDialogBackend(nullptr);
    const auto shown = backend->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Quellix");
    ASSERT_FALSE(shown[0].texts.empty());
    EXPECT_EQ(shown[0].texts[0].rfind("Quellix 2.2.1\nKorvane\n", 0), 0u);
    // The version a host reads from the library's bundle is the one the box shows.
    EXPECT_EQ(p.library.infoObjectForKey("CFBundleShortVersionString"), "2.2.1");
    // PoCL's device is usable: the status says so and the box offers to switch it off.
    EXPECT_NE(shown[0].texts[0].find("\n\nOpenCL: Enabled.\n"), std::string::npos) << shown[0].texts[0];
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Enable OpenCL", "Feedback", "Check for Update", "OK"}));
    EXPECT_EQ(p.host.windowsCreated.load(), 1);
    EXPECT_EQ(p.host.windowsDestroyed.load(), 1);
}

TEST(AboutPlugIn, NothingToShowIsLogged) {
    Loaded p;
    Fx::LogCapture log;
    p.filter->performSelector(Fx::sel("doAbout:"), nullptr);
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Quellix: Unable to initialize Cocoa!"});
    EXPECT_EQ(p.host.windowsCreated.load(), p.host.windowsDestroyed.load());
}

} // namespace
