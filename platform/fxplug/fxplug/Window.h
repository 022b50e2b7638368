#pragma once

// Windows and their controls: labels, text and secure fields, push buttons and check
// boxes. Nothing is drawn on this platform: a window is a record of its frame, style,
// controls and state, which a dialog backend (fxplug/Dialogs.h) shows in its own way and a
// test can inspect. Windows belong to the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fxplug/Runtime.h"

namespace Fx {

struct NSRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const NSRect &, const NSRect &) = default;
};

enum : std::uint32_t {
    NSWindowStyleMaskTitled = 0x1,
    NSWindowStyleMaskClosable = 0x2,
    NSWindowStyleMaskMiniaturizable = 0x4,
    NSWindowStyleMaskResizable = 0x8,
};

class NSView : public NSObject {
public:
    explicit NSView(const NSRect &frame) : frame_(frame) {}
    ~NSView() override;
    const NSRect &frame() const { return frame_; }
    void setFrame(const NSRect &frame) { frame_ = frame; }
    void addSubview(std::shared_ptr<NSView> view) { subviews_.push_back(std::move(view)); }
    const std::vector<std::shared_ptr<NSView>> &subviews() const { return subviews_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    bool isHidden() const { return hidden_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }

protected:
    NSRect frame_;
    bool hidden_ = false;
    bool enabled_ = true;
    std::vector<std::shared_ptr<NSView>> subviews_;
};

// A text label or field. sizeToFit measures with the system font: 8 points per character
// of the longest line, 16 points per line.
class NSTextField : public NSView {
public:
    explicit NSTextField(const NSRect &frame) : NSView(frame) {}
    static constexpr double kCharacterWidth = 8;
    static constexpr double kLineHeight = 16;

    void setBezeled(bool bezeled) { bezeled_ = bezeled; }
    void setEditable(bool editable) { editable_ = editable; }
    void setSelectable(bool selectable) { selectable_ = selectable; }
    void setBackgroundColor(std::uint32_t rgba) { background_ = rgba; }
    void setStringValue(const std::string &text) { text_ = text; }
    const std::string &stringValue() const { return text_; }
    void sizeToFit();
    bool isBezeled() const { return bezeled_; }
    bool isEditable() const { return editable_; }
    bool isSelectable() const { return selectable_; }

private:
    std::string text_;
    bool bezeled_ = true, editable_ = true, selectable_ = true;
    std::uint32_t background_ = 0xFFFFFFFF;
};

// A text field whose text is never shown (a password).
class NSSecureTextField final : public NSTextField {
public:
    explicit NSSecureTextField(const NSRect &frame) : NSTextField(frame) {}
};

enum class NSButtonType { MomentaryPushIn, Switch };

// A push button or check box; performClick (of an enabled, shown button) flips a check
// box's state, then sends the action to the target with the button as sender.
class NSButton final : public NSView {
public:
    explicit NSButton(const NSRect &frame) : NSView(frame) {}
    void setButtonType(NSButtonType type) { type_ = type; }
    NSButtonType buttonType() const { return type_; }
    // 1 on, 0 off (check boxes).
    void setState(int state) { state_ = state; }
    int state() const { return state_; }
    void setTag(long tag) { tag_ = tag; }
    long tag() const { return tag_; }
    // "\r" marks the default button.
    void setKeyEquivalent(const std::string &key) { keyEquivalent_ = key; }
    const std::string &keyEquivalent() const { return keyEquivalent_; }
    // A title drawn in white, for dark window backgrounds.
    void setWhiteTitle(bool white) { whiteTitle_ = white; }
    bool hasWhiteTitle() const { return whiteTitle_; }
    void setTitle(const std::string &title) { title_ = title; }
    const std::string &title() const { return title_; }
    void setAction(Selector action) { action_ = action; }
    Selector action() const { return action_; }
    // The target is not retained.
    void setTarget(NSObject *target) { target_ = target; }
    NSObject *target() const { return target_; }
    void setBezelStyle(int style) { bezelStyle_ = style; }
    int bezelStyle() const { return bezelStyle_; }
    void performClick();

private:
    std::string title_;
    Selector action_;
    NSObject *target_ = nullptr;
    int bezelStyle_ = 0;
    NSButtonType type_ = NSButtonType::MomentaryPushIn;
    int state_ = 0;
    long tag_ = 0;
    std::string keyEquivalent_;
    bool whiteTitle_ = false;
};

class NSWindow final : public NSObject {
public:
    // The title bar adds this many points to the frame above the content.
    static constexpr double kTitleBarHeight = 22;

    explicit NSWindow(const NSRect &contentRect);
    const NSRect &frame() const { return frame_; }
    NSRect contentRect() const;
    void setFrame(const NSRect &frame, bool display);
    NSView *contentView() const { return content_.get(); }
    std::uint32_t backgroundColor() const { return 0xECECECFF; }
    std::uint32_t styleMask() const { return styleMask_; }
    void setStyleMask(std::uint32_t mask) { styleMask_ = mask; }
    void center() { centered_ = true; }
    void setTitle(const std::string &title) { title_ = title; }
    const std::string &title() const { return title_; }
    // Showing and hiding tell the dialog backend (fxplug/Dialogs.h).
    void makeKeyAndOrderFront(NSObject *sender);
    void orderOut(NSObject *sender);
    bool isVisible() const { return visible_; }
    bool isCentered() const { return centered_; }
    int orderFrontCount() const { return orderFrontCount_; }
    void close() { orderOut(nullptr); }
    // Asks the backend to show the window's controls again (a text or state changed).
    void display();

private:
    NSRect frame_;
    std::string title_;
    std::shared_ptr<NSView> content_;
    std::uint32_t styleMask_ = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                               NSWindowStyleMaskResizable;
    bool visible_ = false;
    bool centered_ = false;
    int orderFrontCount_ = 0;
};

} // namespace Fx
