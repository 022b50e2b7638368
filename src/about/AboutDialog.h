#pragma once

// The about box: the about text, an optional "Enable OpenCL" (and "Enable Metal") check
// box, and the buttons "OK", "Feedback" and "Check for Update", run as a modal window on
// the main thread. Derived classes supply what the buttons do.

#include <memory>
#include <string>

#include "fxplug/Dialogs.h"

namespace Vek::About {
class Dialog;
}

// Forwards the buttons' actions to the dialog; detached when the dialog closes.
class Vek_Common_AboutDialog_v3 final : public Fx::NSObject {
public:
    explicit Vek_Common_AboutDialog_v3(Vek::About::Dialog *dialog) : dialog(dialog) {}
    bool respondsToSelector(Fx::Selector selector) const override;
    void performSelector(Fx::Selector selector, Fx::NSObject *argument) override;
    Vek::About::Dialog *dialog;
};

namespace Vek::About {

class Dialog {
public:
    static constexpr double kWidth = 446, kHeight = 244;

    Dialog();
    virtual ~Dialog();
    Dialog(const Dialog &) = delete;
    Dialog &operator=(const Dialog &) = delete;

    // Ends the modal run; from another thread, through the main loop.
    virtual void requestClose();
    virtual void openFeedback() {}
    virtual void checkForUpdate() {}
    virtual void checkboxChanged() {}
    virtual void checkbox2Changed() {}
    virtual void showResults() {}

    // Shows the box in window (or a window of its own) and returns when it has been closed.
    // Main thread only. Throws the text "Unable to initialize Cocoa!" when nothing can be
    // shown.
    void runModal(Fx::NSWindow *window, const char *text, const char *title);
    bool openClEnabled();
    bool metalEnabled();
    void setOpenClEnabled(bool enabled);
    void setText(const std::string &text);
    // Has showResults run on the main loop; callable from any thread.
    void postResults();
    // Detaches the buttons and closes a window of the dialog's own.
    void close();

    Fx::NSWindow *window = nullptr;
    std::shared_ptr<Fx::NSWindow> ownWindow;
    std::shared_ptr<Vek_Common_AboutDialog_v3> target;
    std::shared_ptr<Fx::NSTextField> textField;
    std::shared_ptr<Fx::NSButton> okButton, openClCheckbox, metalCheckbox, feedbackButton, updateButton;
    bool running = false;
    bool showOpenCl = false, showMetal = false, showFeedback = false, showUpdate = false;
    bool openClChecked = true, metalChecked = true;

protected:
    void buildWindow(Fx::NSWindow *window, const char *text, const char *title);
    // Called by close: a derived class lets go of work that could still report to the box.
    virtual void detach() {}
    bool isClosed() const { return closed_; }
    // Blocks posted to the main loop reach the dialog through this; it expires with the dialog.
    std::weak_ptr<Dialog *> liveness() const { return self_; }

private:
    std::shared_ptr<Dialog *> self_;
    bool closed_ = false;
};

} // namespace Vek::About
