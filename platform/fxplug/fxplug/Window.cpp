/*
 * Keeps the state of windows and controls in memory and tells the dialog backend, when there is
 * one, that a window was shown, hidden or changed.
 */
#include "fxplug/Window.h"

#include <algorithm>

#include "fxplug/Dialogs.h"

namespace Fx {

NSView::~NSView() = default;

void NSTextField::sizeToFit() {
    // "ab\ncde" has two lines, the longest of three characters, and gives 24 by 32; empty text
    // still counts as one line, 0 by 16.
    std::size_t lines = 1, longest = 0, current = 0;
    for (char c : text_) {
        if (c == '\n') {
            ++lines;
            current = 0;
        } else {
            longest = std::max(longest, ++current);
        }
    }
    frame_.width = double(longest) * kCharacterWidth;
    frame_.height = double(lines) * kLineHeight;
}

void NSButton::performClick() {
    if (!enabled_ || hidden_)
        return;
    // The state flips first, so the action finds the new value in the sender.
    if (type_ == NSButtonType::Switch)
        state_ = state_ ? 0 : 1;
    if (target_ && action_)
        target_->performSelector(action_, this);
}

NSWindow::NSWindow(const NSRect &contentRect)
    : frame_{contentRect.x, contentRect.y, contentRect.width, contentRect.height + kTitleBarHeight},
      content_(std::make_shared<NSView>(NSRect{0, 0, contentRect.width, contentRect.height})) {}

NSRect NSWindow::contentRect() const {
    return NSRect{frame_.x, frame_.y, frame_.width, frame_.height - kTitleBarHeight};
}

void NSWindow::setFrame(const NSRect &frame, bool) {
    frame_ = frame;
    content_->setFrame(NSRect{0, 0, frame.width, frame.height - kTitleBarHeight});
}

void NSWindow::makeKeyAndOrderFront(NSObject *) {
    // Each call is counted, but the backend hears only of a change from hidden to shown.
    const bool shown = !visible_;
    visible_ = true;
    ++orderFrontCount_;
    if (shown)
        if (auto backend = dialogBackend())
            backend->windowShown(*this);
}

void NSWindow::orderOut(NSObject *) {
    if (!visible_)
        return;
    visible_ = false;
    if (auto backend = dialogBackend())
        backend->windowClosed(*this);
}

void NSWindow::display() {
    if (visible_)
        if (auto backend = dialogBackend())
            backend->windowChanged(*this);
}

} // namespace Fx
