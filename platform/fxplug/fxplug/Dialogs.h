#pragma once

// Dialogs: the application object with its modal runs, alerts, the workspace that opens
// addresses in the browser, and the backend that puts windows in front of a user.
//
// Windows are records (fxplug/Window.h); a dialog backend shows them and presses their
// buttons. Two backends exist: a terminal one for the command-line host, and a scripted one
// for tests (queued presses, recorded texts). Without a backend the application
// environment does not load (NSApplicationLoad answers false) and nothing can be shown.
// The backend is one per process: it lives in the shared FxPlug library so that a host and
// the plug-ins it loads see the same one.

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fxplug/Window.h"

namespace Fx {

class DialogBackend {
public:
    virtual ~DialogBackend();
    // A window came to the front (ordered front, or a modal run began). Main thread.
    virtual void windowShown(NSWindow &window) = 0;
    // A window was ordered out or closed, or its modal run ended. Main thread.
    virtual void windowClosed(NSWindow &window) = 0;
    // A shown window's texts or states changed. Main thread.
    virtual void windowChanged(NSWindow &window) {}
    // Opens an address (already checked by the caller) in the browser.
    virtual bool openURL(const std::string &url) = 0;
};

// Installs the process's backend (null removes it) and answers the previous one.
std::shared_ptr<DialogBackend> setDialogBackend(std::shared_ptr<DialogBackend> backend);
std::shared_ptr<DialogBackend> dialogBackend();

// Whether the application environment can be used: a backend is set.
bool NSApplicationLoad();

class NSApplication {
public:
    static NSApplication &shared();
    // Shows the window and runs the main loop until stopModal; answers the stop code
    // (NSModalResponseStop, -1000, for stopModal). Main thread only; runs nest.
    long runModalForWindow(NSWindow &window);
    // Ends the innermost modal run.
    void stopModal();
    void stopModalWithCode(long code);
    // The window of the innermost modal run, or null.
    NSWindow *modalWindow() const;
    static constexpr long kModalResponseStop = -1000;

private:
    struct Session {
        NSWindow *window;
        bool stopped = false;
        long code = 0;
    };
    std::vector<Session *> sessions_;
};

enum class NSAlertStyle { Warning = 0, Informational = 1, Critical = 2 };

// A modal alert: a window titled by the message text, with the informative text and the
// added buttons (right to left on screen, first added is the default). runModal answers
// 1000 + the index of the pressed button; an alert without added buttons shows one "OK".
class NSAlert {
public:
    static constexpr long kFirstButtonReturn = 1000;
    void setMessageText(const std::string &text) { messageText_ = text; }
    void setInformativeText(const std::string &text) { informativeText_ = text; }
    void setAlertStyle(NSAlertStyle style) { style_ = style; }
    NSAlertStyle alertStyle() const { return style_; }
    void addButtonWithTitle(const std::string &title) { buttons_.push_back(title); }
    long runModal();

private:
    std::string messageText_, informativeText_;
    NSAlertStyle style_ = NSAlertStyle::Warning;
    std::vector<std::string> buttons_;
};

class NSWorkspace {
public:
    static NSWorkspace &shared();
    // Hands the address to the backend; false without one.
    bool openURL(const std::string &url);
};

// Every control of a window, depth first.
std::vector<NSView *> controlsOf(const NSWindow &window);
// The shown button with this title, or null.
NSButton *buttonTitled(const NSWindow &window, const std::string &title);

// Tests: presses buttons from a queue and records what each shown window said.
class ScriptedDialogBackend : public DialogBackend {
public:
    struct Shown {
        std::string title;
        std::vector<std::string> texts; // labels and fields, in control order
        std::vector<std::string> buttons;
    };
    // One step: when the front window's title is `title`, run `before` (when set), fill the
    // editable fields in order with `fields`, then press the button titled `press` (a check
    // box too).
    struct Step {
        std::string title;
        std::string press;
        std::vector<std::string> fields;
        std::function<void()> before;
    };

    void enqueue(Step step);
    std::vector<Shown> shown() const;
    std::vector<std::string> openedUrls() const;
    std::size_t stepsLeft() const;

    void windowShown(NSWindow &window) override;
    void windowClosed(NSWindow &window) override;
    bool openURL(const std::string &url) override;

private:
    void schedule();
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<Shown> shown_;
    std::vector<std::string> urls_;
    std::vector<NSWindow *> front_;
    bool scheduled_ = false;
};

// Text as the terminal backend writes it: control characters (C0 but the line break, DEL and
// C1) and bytes that are not UTF-8 become visible escapes (\x1B, \u009B), so that text from
// a server can never move the cursor, clear the screen or retitle the window. CR LF is a
// line break.
std::string terminalText(std::string_view text);

// The command-line host: each shown window is printed (title, texts, check boxes as
// "[x] Title", buttons numbered from 1), and the user answers by number. Editable fields are
// asked for first, a secure one without echo. Input is read on a thread of its own, which
// posts each answer to the main loop, so the loop keeps running while a window waits. At
// the end of input every window is answered with its "OK", "No" or "Cancel" button.
// Addresses are printed and handed to xdg-open (no shell; the child is reaped). Every text
// goes out through terminalText, and each answer is followed by one question.
//
// While the backend lives it takes the process log (NSLog): on the dialog's own terminal the
// lines (the first 200, then a count of the rest) wait until the backend goes, so that none
// lands among the windows; on any other log they go out at once; a sink installed before the
// backend keeps getting them.
class TerminalDialogBackend : public DialogBackend {
public:
    // in: the terminal to read, out: where windows are printed. interrupted, when set, is
    // polled by the reader: a true answer counts as the end of input. log: where log lines
    // go (stderr when null).
    TerminalDialogBackend(int in, std::FILE *out, std::function<bool()> interrupted = {}, std::FILE *log = stderr);
    ~TerminalDialogBackend() override;

    void windowShown(NSWindow &window) override;
    void windowClosed(NSWindow &window) override;
    void windowChanged(NSWindow &window) override;
    bool openURL(const std::string &url) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Fx
