/*
 * Runs the about dialog, the message box, URL opening and the plug-in's OpenCL choice against a
 * scripted backend, so no test waits for a person. A test queues the button presses first, makes
 * the call that blocks on them, then reads what the backend recorded. The backend is process-wide,
 * so it is installed for one scope at a time, and tests of the "nothing can be shown" paths rely
 * on none being left behind. The OpenCL tests replace the plug-in's GPU layer with a fake whose
 * static state they set again for each case.
 */
#include "about/AboutDialog.h"
#include "about/MessageBox.h"

#include "effect/EffectTestHost.h"
#include "fxplug/Dialogs.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Shown = Fx::ScriptedDialogBackend::Shown;
using Step = Fx::ScriptedDialogBackend::Step;

// Installs a fresh backend for its scope. The table tests make one per case, so a step left unused
// by one case cannot answer the next.
class Scripted {
public:
    Scripted() : backend(std::make_shared<Fx::ScriptedDialogBackend>()) { Fx::setDialogBackend(backend); }
    ~Scripted() {
        // Work still queued on the main loop runs while the backend is in place; once it is
        // removed, that work would find nothing to show a box with.
        Fx::MainLoop::main().runUntilIdle();
        Fx::setDialogBackend(nullptr);
    }
    std::shared_ptr<Fx::ScriptedDialogBackend> backend;
};

// A dialog with the controls chosen by its flags and no actions of its own.
class PlainDialog : public Vek::About::Dialog {
public:
    PlainDialog(bool update, bool feedback, bool openCl) {
        showUpdate = update;
        showFeedback = feedback;
        showOpenCl = openCl;
    }
};

// Null when the window has no button of that title, which the tests use to check that a control
// was left out.
Fx::NSButton *button(Fx::NSWindow &window, const std::string &title) {
    return Fx::buttonTitled(window, title);
}

TEST(AboutDialog, LaysOutItsControlsByTextSizeAndButtons) {
    const std::string shortText = "Quellix 2.2.1\nKorvane"; // 13 characters wide, two lines
    const std::string longText(80, 'x');                    // wider than the box
    struct Case {
        std::string text;
        bool update, feedback, openCl;
        // The width is 8 per character of the longest line plus 48: 13 characters give 152, while
        // 80 would give 688 and stay at 446. The height is 84 plus 16 per line, and 28 more for
        // the update row: two lines with that row make 28 + 84 + 32 = 144.
        double width, height; // of the content
    } cases[] = {
        {shortText, true, true, true, 13 * 8 + 48, 28 + 84 + 32},
        {shortText, false, true, false, 13 * 8 + 48, 84 + 32},
        {longText, true, true, false, 446, 28 + 84 + 16},
        {longText, false, false, true, 446, 84 + 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + (c.update ? " update" : "") + (c.openCl ? " openCl" : ""));
        Scripted scripted;
        scripted.backend->enqueue({"About", "OK", {}});
        // A host window, as the effect gets it: it stays with its controls after the run.
        Fx::NSWindow window(Fx::NSRect{0, 0, 446, 244});
        PlainDialog dialog(c.update, c.feedback, c.openCl);
        dialog.runModal(&window, c.text.c_str(), "About");
        // The update button takes a row of 28 at y 12, and the text, Feedback and the OpenCL box
        // move up by that much; OK stays at 12.
        const double base = c.update ? 28 : 0;
        EXPECT_EQ(window.contentRect().width, c.width);
        EXPECT_EQ(window.contentRect().height, c.height);
        EXPECT_EQ(window.styleMask(), std::uint32_t(Fx::NSWindowStyleMaskTitled));
        EXPECT_EQ(window.title(), "About");
        const double W = c.width;
        // The text has to be the first control. With the update row its y is 28 + 72 = 100, which
        // leaves 44 of the 144 height: 32 for two lines and 12 over.
        auto *text = dynamic_cast<Fx::NSTextField *>(Fx::controlsOf(window).at(0));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->frame().x, 24);
        EXPECT_EQ(text->frame().y, base + 72);
        EXPECT_FALSE(text->isEditable());
        EXPECT_EQ(button(window, "OK")->frame(), (Fx::NSRect{W - 115, 12, 95, 32}));
        if (c.feedback)
            EXPECT_EQ(button(window, "Feedback")->frame(), (Fx::NSRect{W - 115, base + 12, 95, 32}));
        else
            EXPECT_EQ(button(window, "Feedback"), nullptr);
        if (c.update)
            EXPECT_EQ(button(window, "Check for Update")->frame(), (Fx::NSRect{20, 12, 140, 32}));
        else
            EXPECT_EQ(button(window, "Check for Update"), nullptr);
        if (c.openCl) {
            Fx::NSButton *box = button(window, "Enable OpenCL");
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->frame(), (Fx::NSRect{24, base + 12, 120, 32}));
            EXPECT_EQ(box->buttonType(), Fx::NSButtonType::Switch);
        } else {
            EXPECT_EQ(button(window, "Enable OpenCL"), nullptr);
        }
        // Closed: the buttons reach nothing any more.
        EXPECT_EQ(button(window, "OK")->target(), nullptr);
        EXPECT_FALSE(window.isVisible());
    }
}

TEST(AboutDialog, RequestCloseWorksFromAnyThreadAndOnlyWhileRunning) {
    Scripted scripted;
    PlainDialog dialog(false, false, false);
    // Queued before the run, so the modal loop picks it up. No button press is scripted, which
    // leaves this request as what ends the run. The join blocks the main loop until requestClose
    // returns, so requestClose must never wait for that loop.
    Fx::MainLoop::main().post([&] { std::thread([&] { dialog.requestClose(); }).join(); });
    dialog.runModal(nullptr, "text", "About");
    EXPECT_FALSE(dialog.running);
    dialog.requestClose(); // after the run: nothing to stop
    EXPECT_EQ(scripted.backend->shown().size(), 1u);
    EXPECT_EQ(scripted.backend->shown()[0].title, "About");
}

// No Scripted here: the missing backend is the condition under test. The exception is a plain
// std::string, so a handler for std::exception would not catch it.
TEST(AboutDialog, ThrowsItsTextWhenNothingCanBeShown) {
    PlainDialog dialog(false, false, false);
    try {
        dialog.runModal(nullptr, "text", "About");
        FAIL() << "no exception";
    } catch (const std::string &text) {
        EXPECT_EQ(text, "Unable to initialize Cocoa!");
    }
}

TEST(MessageBox, ButtonsAndAnswersFollowTheFlags) {
    struct Case {
        unsigned flags;
        const char *press;
        // The answer goes by the button's role: 1 for Yes, Save or Revert, 2 for OK or Cancel, 3
        // for No or Don't Save. Flags 0x0 show nothing and still answer 2.
        int answer;
        std::vector<std::string> buttons; // empty: nothing shown
    } cases[] = {
        {0x2, "Yes", 1, {"Yes", "No"}},
        {0x2, "No", 3, {"Yes", "No"}},
        {0x1, "OK", 2, {"OK"}},
        {0x0, "OK", 2, {}},
        {0x6, "Cancel", 2, {"Yes", "Cancel", "No"}},
        {0x6, "No", 3, {"Yes", "Cancel", "No"}},
        {0x81, "Don't Save", 3, {"Save", "Don't Save"}},
        {0x81, "Save", 1, {"Save", "Don't Save"}},
        {0x101, "Revert", 1, {"Revert"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.press);
        Scripted scripted;
        scripted.backend->enqueue({"Title", c.press, {}});
        EXPECT_EQ(Vek::About::messageBox(nullptr, "Message", "Title", c.flags), c.answer);
        const auto shown = scripted.backend->shown();
        if (c.buttons.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].buttons, c.buttons);
            EXPECT_EQ(shown[0].texts, std::vector<std::string>{"Message"});
        }
    }
    // The loop's last backend is gone by now. Flags 0x2 offer just Yes (1) and No (3), so 2 tells
    // the caller that neither was pressed.
    EXPECT_EQ(Vek::About::messageBox(nullptr, "Message", "Title", 0x2), 2); // no backend
}

TEST(OpenUrl, OpensOnlyWebAddresses) {
    Scripted scripted;
    // A web scheme is not enough: a line break or a NUL in the address refuses it too. The NUL
    // case gives its length, 11, because a string built from the bare literal would end before the
    // NUL and be an ordinary address.
    struct Case {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://www.korvane.example/", true},
        {"http://korvane.example/support", true},
        {"file:///etc/passwd", false},
        {"-https://x", false},
        {"javascript:alert(1)", false},
        {"https://x/\nrm", false},
        {std::string("https://x/\0y", 11), false},
        {"", false},
    };
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        EXPECT_EQ(Vek::About::openUrl(c.url), c.opened) << c.url;
        if (c.opened)
            expected.push_back(c.url);
    }
    // Compares the whole list in order, so a refused address that still reached the backend fails
    // here even if openUrl returned false.
    EXPECT_EQ(scripted.backend->openedUrls(), expected);
}

// A GPU layer whose OpenCL state the test sets, with a cache that counts its resets.
struct FakeGpuState {
    // Static, so the values outlive each plug-in and each test; a test sets or clears what it
    // reads before it builds its plug-in.
    static inline bool openClOn = true;
    static inline std::vector<int> requests;
    static inline int resets = 0, rearms = 0;
};

// Inherits the layer without a GPU and hides just the cache's methods and the status text that
// these tests observe.
template <class Plugin> struct FakeGpu : Vek::Image::Plugin::NoGpuLayer<Plugin> {
    struct Cache : Vek::Image::Plugin::NoGpuLayer<Plugin>::Cache {
        bool openClOff() const { return !FakeGpuState::openClOn; }
        void reset(Plugin &) { ++FakeGpuState::resets; }
        void rearm() { ++FakeGpuState::rearms; }
    };
    static std::string openClStatus(Plugin &, int request) {
        FakeGpuState::requests.push_back(request);
        // A positive request reads as on and a negative one as off, whatever openClOn says; 0
        // reports openClOn. The request does not change openClOn, so a toggle shows in the text
        // alone.
        const bool on = request > 0 || (request == 0 && FakeGpuState::openClOn);
        return on ? "\n\nOpenCL: Enabled.\nTest Device"
                  : "\n\nOpenCL: Disabled OpenCL device: See Vek_OpenCL_Devices.txt";
    }
};

using GpuPlugin = Vek::Effect::DeflickerPlugin<Vek::Test::EffectHostBridge, FakeGpu>;

// Each toggle asks for the text again with 1 for ticked or -1 for unticked. Starting off and
// toggling twice gives 0, 1, -1: the 0 comes from the aboutText call before the box opens, and
// closing asks nothing more.
TEST(AboutBox, OpenClBoxFollowsTheTextAndReRendersIt) {
    struct Case {
        bool openClOn;
        int toggles;
        bool ticked;            // when the box closes
        std::vector<int> asked; // OpenCL requests of the about texts
    } cases[] = {
        {true, 0, true, {0}},
        {true, 1, false, {0, -1}},
        {false, 0, false, {0}},
        {false, 2, false, {0, 1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.openClOn) + " " + std::to_string(c.toggles));
        Scripted scripted;
        FakeGpuState::openClOn = c.openClOn;
        FakeGpuState::requests.clear();
        // One step per press, all taken by the same box in order; the final OK closes it.
        for (int i = 0; i < c.toggles; ++i)
            scripted.backend->enqueue({"Quellix", "Enable OpenCL", {}});
        scripted.backend->enqueue({"Quellix", "OK", {}});
        GpuPlugin plugin;
        const std::string text = plugin.aboutText(0);
        // Metal is never shown and keeps its default: ticked.
        EXPECT_EQ(plugin.runAboutDialog(text.c_str(), "Quellix"), (c.ticked ? 2 : 1) + 2);
        EXPECT_EQ(FakeGpuState::requests, c.asked);
        const auto shown = scripted.backend->shown();
        // One box despite the toggles: the text is replaced in place, not shown in a new window.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Enable OpenCL", "Feedback", "Check for Update", "OK"}));
    }
    // Without an OpenCL line there is no box, and the answer counts OpenCL as ticked.
    Scripted scripted;
    scripted.backend->enqueue({"Quellix", "OK", {}});
    Vek::Test::TestPlugin plain;
    EXPECT_EQ(plain.runAboutDialog(plain.aboutText(0).c_str(), "Quellix"), 4);
    EXPECT_EQ(scripted.backend->shown().at(0).buttons,
              (std::vector<std::string>{"Feedback", "Check for Update", "OK"}));
}

// The cache is reset when the box closes with a choice that differs from the cache's state. With
// OpenCL on, one toggle closes it unticked, which gives one reset and one rearm; with no toggle
// both stay 0.
TEST(AboutBox, AChangedOpenClChoiceResetsTheCache) {
    struct Case {
        bool openClOn;
        int toggles;
        int resets;
    } cases[] = {{true, 0, 0}, {true, 1, 1}, {false, 0, 0}, {false, 1, 1}};
    using Globals = GpuPlugin::Globals;
    // Declared outside the loop because the global below holds its address while a box runs.
    typename GpuPlugin::Cache cache;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.openClOn) + " " + std::to_string(c.toggles));
        Scripted scripted;
        FakeGpuState::openClOn = c.openClOn;
        FakeGpuState::resets = FakeGpuState::rearms = 0;
        for (int i = 0; i < c.toggles; ++i)
            scripted.backend->enqueue({"Quellix", "Enable OpenCL", {}});
        scripted.backend->enqueue({"Quellix", "OK", {}});
        // A new plug-in per case, so storesMade counts this case's box alone.
        GpuPlugin plugin;
        Globals::gContextCache = &cache;
        plugin.showAbout();
        // The global would otherwise outlive the local cache, and the run without a cache below
        // needs it null.
        Globals::gContextCache = nullptr;
        EXPECT_EQ(FakeGpuState::resets, c.resets);
        EXPECT_EQ(FakeGpuState::rearms, c.resets);
        EXPECT_EQ(plugin.storesMade, 1); // Use GPU is evaluated again either way
    }
    // Without a cache nothing changes after the box.
    Scripted scripted;
    scripted.backend->enqueue({"Quellix", "OK", {}});
    GpuPlugin plugin;
    plugin.showAbout();
    EXPECT_EQ(plugin.storesMade, 0);
}

} // namespace
