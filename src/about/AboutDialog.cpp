/*
 * Builds the about box, runs it modally and takes it apart again. Button actions reach the dialog
 * through a target object that holds a plain pointer back to it, and blocks from other threads
 * reach it through a weak token; both links are cut at the end, so late events find nothing to
 * call. The check-box states are copied into plain fields on closing, so they can be read before,
 * during and after a run.
 */
#include "about/AboutDialog.h"

#include <algorithm>

namespace Vek::About {

namespace {

std::shared_ptr<Fx::NSButton> pushButton(const Fx::NSRect &frame, const char *title, const char *action,
                                         Fx::NSObject *target) {
    auto button = std::make_shared<Fx::NSButton>(frame);
    button->setTitle(title);
    button->setBezelStyle(1);
    button->setAction(Fx::sel(action));
    button->setTarget(target);
    return button;
}

} // namespace

Dialog::Dialog() : self_(std::make_shared<Dialog *>(this)) {}

Dialog::~Dialog() {
    *self_ = nullptr;
    close();
}

void Dialog::requestClose() {
    if (!Fx::isMainThread()) {
        // The block may run after the dialog is gone, so it carries a weak token instead of this.
        std::weak_ptr<Dialog *> weak = self_;
        Fx::MainLoop::main().post([weak] {
            if (auto self = weak.lock(); self && *self)
                (*self)->requestClose();
        });
        Fx::MainLoop::main().wake();
        return;
    }
    // A second request, or one outside a run, stops here, so it cannot stop a modal run that is
    // not this dialog's.
    if (!running)
        return;
    running = false;
    Fx::NSApplication::shared().stopModal();
}

void Dialog::runModal(Fx::NSWindow *given, const char *text, const char *title) {
    if (!Fx::NSApplicationLoad())
        throw std::string("Unable to initialize Cocoa!");
    // Closes the box on every way out, including an exception thrown while the window is being
    // built.
    struct Closing {
        Dialog *dialog;
        ~Closing() { dialog->close(); }
    } closing{this};
    buildWindow(given, text, title);
    running = true;
    Fx::NSApplication::shared().runModalForWindow(*window);
    running = false;
}

void Dialog::buildWindow(Fx::NSWindow *given, const char *text, const char *title) {
    closed_ = false;
    // With an update button, the text and check boxes move up 28 to leave the bottom row to it.
    const double base = showUpdate ? 28 : 0;
    target = std::make_shared<Vek_Common_AboutDialog_v3>(this);
    if (!given) {
        ownWindow = std::make_shared<Fx::NSWindow>(Fx::NSRect{0, 0, kWidth, kHeight});
        ownWindow->setStyleMask(Fx::NSWindowStyleMaskTitled);
        given = ownWindow.get();
    }
    window = given;
    window->setTitle(title ? title : "");

    textField = std::make_shared<Fx::NSTextField>(Fx::NSRect{24, base + 72, 402, 67});
    textField->setBezeled(false);
    textField->setEditable(false);
    textField->setSelectable(false);
    textField->setBackgroundColor(0);
    textField->setStringValue(text ? text : "");
    textField->sizeToFit();
    const double w = textField->frame().width, h = textField->frame().height;
    window->contentView()->addSubview(textField);

    const Fx::NSRect old = window->frame();
    // Fits the window to the text, keeping whatever its frame has beyond kWidth by kHeight. For a
    // 446 by 244 frame, base 0 and text of 300 by 50, the width is 446 + 348 - 446 = 348 and the
    // height 244 + 134 - 244 = 134. Text wider than 398 leaves the width unchanged.
    window->setFrame(
        Fx::NSRect{0, 0, old.width + std::min(w + 48, kWidth) - kWidth, old.height + (base + 84 + h) - kHeight}, false);
    // Read after the resize, so that the right-hand buttons line up with the new edge.
    const double W = window->frame().width;

    const std::uint32_t background = window->backgroundColor();
    // One of the upper three bytes above 127 is enough to count as light: 0x00008000 does,
    // 0x7F7F7FFF does not, as the lowest byte is ignored.
    const bool light =
        ((background >> 24) & 0xFF) > 127 || ((background >> 16) & 0xFF) > 127 || ((background >> 8) & 0xFF) > 127;
    const auto checkbox = [&](double y, const char *title, const char *action, bool state) {
        auto box = std::make_shared<Fx::NSButton>(Fx::NSRect{24, y, 120, 32});
        box->setButtonType(Fx::NSButtonType::Switch);
        box->setTitle(title);
        box->setAction(Fx::sel(action));
        box->setTarget(target.get());
        box->setState(state ? 1 : 0);
        box->setWhiteTitle(!light);
        window->contentView()->addSubview(box);
        return box;
    };
    if (showOpenCl)
        openClCheckbox = checkbox(base + 12, "Enable OpenCL", "onCheckbox:", openClChecked);
    if (showMetal)
        metalCheckbox = checkbox(base + 32, "Enable Metal", "onCheckbox2:", metalChecked);
    if (showFeedback) {
        feedbackButton = pushButton({W - 115, base + 12, 95, 32}, "Feedback", "onFeedback:", target.get());
        window->contentView()->addSubview(feedbackButton);
    }
    if (showUpdate) {
        updateButton = pushButton({20, 12, 140, 32}, "Check for Update", "onUpdate:", target.get());
        window->contentView()->addSubview(updateButton);
    }
    okButton = pushButton({W - 115, 12, 95, 32}, "OK", "onClose:", target.get());
    okButton->setKeyEquivalent("\r");
    window->contentView()->addSubview(okButton);
    window->setStyleMask(window->styleMask() &
                         ~std::uint32_t(Fx::NSWindowStyleMaskClosable | Fx::NSWindowStyleMaskMiniaturizable |
                                        Fx::NSWindowStyleMaskResizable));
}

bool Dialog::openClEnabled() {
    // While the box exists its state wins and refreshes the field; afterwards the field keeps the
    // last state read.
    if (openClCheckbox)
        openClChecked = openClCheckbox->state() != 0;
    return openClChecked;
}

bool Dialog::metalEnabled() {
    if (metalCheckbox)
        metalChecked = metalCheckbox->state() != 0;
    return metalChecked;
}

void Dialog::setOpenClEnabled(bool enabled) {
    if (openClCheckbox)
        openClCheckbox->setState(enabled ? 1 : 0);
    openClChecked = enabled;
}

void Dialog::setText(const std::string &text) {
    // Before the box is built and after it closes there is no field, and the text is dropped.
    if (!textField)
        return;
    textField->setStringValue(text);
    if (window)
        window->display();
}

void Dialog::postResults() {
    std::weak_ptr<Dialog *> weak = self_;
    Fx::MainLoop::main().post([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->showResults();
    });
    Fx::MainLoop::main().wake();
}

void Dialog::close() {
    // Only the first close after a build calls detach; repeated closes, such as the destructor's
    // after a modal run, find nothing left to release.
    if (!closed_ && *self_)
        detach();
    closed_ = true;
    // The check-box states stay readable after the window is gone.
    openClEnabled();
    metalEnabled();
    for (auto *button : {&openClCheckbox, &metalCheckbox, &feedbackButton, &updateButton, &okButton})
        if (*button) {
            (*button)->setTarget(nullptr);
            button->reset();
        }
    textField.reset();
    // Only a window made here is closed; one passed in stays open and belongs to the caller.
    if (ownWindow) {
        ownWindow->close();
        ownWindow.reset();
        window = nullptr;
    }
    if (target) {
        target->dialog = nullptr;
        target.reset();
    }
}

} // namespace Vek::About

bool Vek_Common_AboutDialog_v3::respondsToSelector(Fx::Selector selector) const {
    for (const char *name : {"onClose:", "onFeedback:", "onUpdate:", "onCheckbox:", "onCheckbox2:"})
        if (selector == Fx::sel(name))
            return true;
    return NSObject::respondsToSelector(selector);
}

void Vek_Common_AboutDialog_v3::performSelector(Fx::Selector selector, Fx::NSObject *argument) {
    if (!respondsToSelector(selector))
        return NSObject::performSelector(selector, argument);
    // After closing, the known actions are still recognised but do nothing.
    if (!dialog)
        return;
    if (selector == Fx::sel("onClose:"))
        dialog->requestClose();
    else if (selector == Fx::sel("onFeedback:"))
        dialog->openFeedback();
    else if (selector == Fx::sel("onUpdate:"))
        dialog->checkForUpdate();
    else if (selector == Fx::sel("onCheckbox:"))
        dialog->checkboxChanged();
    else if (selector == Fx::sel("onCheckbox2:"))
        dialog->checkbox2Changed();
}
