/*
 * Runs windows modally on the main loop and lets one process-wide backend show and answer them. A
 * modal run pushes a session, shows its window and keeps the loop going until a stop marks the
 * innermost session; alerts build such a window and turn the pressed button into the stop code.
 * The scripted backend follows the windows shown and closed, and posts its queued steps to the
 * same loop one at a time. The session list has no lock and belongs to the main thread, while the
 * backend pointer and the script's state each have a mutex.
 */
#include "fxplug/Dialogs.h"

#include <algorithm>
#include <stdexcept>

namespace Fx {

namespace {

std::mutex gBackendMutex;
std::shared_ptr<DialogBackend> gBackend;

// Pre-order walk: a child comes before its own descendants, and the starting view is left out. The
// pointers are borrowed from the view tree.
void collect(NSView *view, std::vector<NSView *> &out) {
    for (const auto &child : view->subviews()) {
        out.push_back(child.get());
        collect(child.get(), out);
    }
}

// The buttons of an alert stop its modal run with their position's answer.
class AlertTarget final : public NSObject {
public:
    bool respondsToSelector(Selector selector) const override { return selector == sel("alertButton:"); }
    void performSelector(Selector selector, NSObject *argument) override {
        if (selector != sel("alertButton:"))
            return NSObject::performSelector(selector, argument);
        // The tag is the button's index, so the third button, tag 2, stops the run with 1002.
        if (auto *button = dynamic_cast<NSButton *>(argument))
            NSApplication::shared().stopModalWithCode(NSAlert::kFirstButtonReturn + button->tag());
    }
};

} // namespace

DialogBackend::~DialogBackend() = default;

std::shared_ptr<DialogBackend> setDialogBackend(std::shared_ptr<DialogBackend> backend) {
    std::lock_guard lock(gBackendMutex);
    // After the swap the parameter holds the previous backend, so its last reference is dropped by
    // the caller, outside the lock.
    std::swap(gBackend, backend);
    return backend;
}

std::shared_ptr<DialogBackend> dialogBackend() {
    // The copy keeps the backend alive for the caller even if another thread replaces it
    // meanwhile.
    std::lock_guard lock(gBackendMutex);
    return gBackend;
}

bool NSApplicationLoad() {
    return dialogBackend() != nullptr;
}

NSApplication &NSApplication::shared() {
    static NSApplication application;
    return application;
}

long NSApplication::runModalForWindow(NSWindow &window) {
    if (!MainLoop::main().isMainThread())
        throw std::logic_error("runModalForWindow: not on the main thread");
    Session session{&window};
    // The session lives on this stack frame and the list only borrows it. It is pushed before the
    // window is shown so that a stop arriving during the showing finds it.
    sessions_.push_back(&session);
    struct Pop {
        std::vector<Session *> &sessions;
        Session *session;
        // Runs on an exception too, so that no dangling session pointer stays in the list.
        ~Pop() { sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end()); }
    } pop{sessions_, &session};
    window.makeKeyAndOrderFront(nullptr);
    // Each run waits for its own flag: stopping a nested run leaves the outer one going.
    MainLoop::main().runModal([&] { return session.stopped; });
    window.orderOut(nullptr);
    return session.code;
}

void NSApplication::stopModal() {
    stopModalWithCode(kModalResponseStop);
}

void NSApplication::stopModalWithCode(long code) {
    // Without a modal run a stop is ignored, not remembered for the next run.
    if (sessions_.empty())
        return;
    sessions_.back()->stopped = true;
    sessions_.back()->code = code;
    // Wakes a waiting loop so that it tests the stopped flag again.
    MainLoop::main().wake();
}

NSWindow *NSApplication::modalWindow() const {
    return sessions_.empty() ? nullptr : sessions_.back()->window;
}

long NSAlert::runModal() {
    // Without a backend nobody could press a button; 0 lies outside the button answers, which
    // start at 1000.
    if (!NSApplicationLoad())
        return 0;
    const std::vector<std::string> titles = buttons_.empty() ? std::vector<std::string>{"OK"} : buttons_;
    auto window = std::make_shared<NSWindow>(NSRect{0, 0, 420, 150});
    window->setStyleMask(NSWindowStyleMaskTitled);
    window->setTitle(messageText_);
    auto text = std::make_shared<NSTextField>(NSRect{20, 60, 380, 70});
    text->setBezeled(false);
    text->setEditable(false);
    text->setSelectable(false);
    text->setStringValue(informativeText_);
    window->contentView()->addSubview(text);
    auto target = std::make_shared<AlertTarget>();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Buttons are laid out from the right edge in steps of 100: the first at x = 300, the
        // second at x = 200, each 95 wide.
        auto button = std::make_shared<NSButton>(NSRect{420 - 20 - 100 * double(i + 1), 12, 95, 32});
        button->setTitle(titles[i]);
        button->setTag(long(i));
        button->setTarget(target.get());
        button->setAction(sel("alertButton:"));
        if (i == 0)
            button->setKeyEquivalent("\r");
        window->contentView()->addSubview(button);
    }
    const long code = NSApplication::shared().runModalForWindow(*window);
    // The buttons hold the target as a raw pointer, and the target, declared after the window, is
    // destroyed before it.
    for (auto *control : controlsOf(*window))
        if (auto *button = dynamic_cast<NSButton *>(control))
            button->setTarget(nullptr);
    return code;
}

NSWorkspace &NSWorkspace::shared() {
    static NSWorkspace workspace;
    return workspace;
}

bool NSWorkspace::openURL(const std::string &url) {
    auto backend = dialogBackend();
    return backend && backend->openURL(url);
}

std::vector<NSView *> controlsOf(const NSWindow &window) {
    std::vector<NSView *> out;
    if (window.contentView())
        collect(window.contentView(), out);
    return out;
}

NSButton *buttonTitled(const NSWindow &window, const std::string &title) {
    for (auto *control : controlsOf(window))
        if (auto *button = dynamic_cast<NSButton *>(control))
            if (!button->isHidden() && button->title() == title)
                return button;
    return nullptr;
}

// ---- the scripted backend

void ScriptedDialogBackend::enqueue(Step step) {
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // A step queued from another thread is not scheduled here; it waits for a block already
    // posted, or for the next window shown or closed.
    if (MainLoop::main().isMainThread())
        schedule();
}

std::vector<ScriptedDialogBackend::Shown> ScriptedDialogBackend::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<std::string> ScriptedDialogBackend::openedUrls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::size_t ScriptedDialogBackend::stepsLeft() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
}

void ScriptedDialogBackend::windowShown(NSWindow &window) {
    Shown record{window.title(), {}, {}};
    for (auto *control : controlsOf(window)) {
        if (control->isHidden())
            continue;
        // The secure field is tested before the plain one because it is also a text field; its
        // empty entry keeps the later texts in control order.
        if (auto *button = dynamic_cast<NSButton *>(control))
            record.buttons.push_back(button->title());
        else if (dynamic_cast<NSSecureTextField *>(control))
            record.texts.emplace_back(); // a secret is never recorded
        else if (auto *field = dynamic_cast<NSTextField *>(control))
            record.texts.push_back(field->stringValue());
    }
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(record));
        front_.push_back(&window);
    }
    schedule();
}

void ScriptedDialogBackend::windowClosed(NSWindow &window) {
    {
        std::lock_guard lock(mutex_);
        // Removes every entry of the window, however often it was shown; the one shown before it
        // becomes the front again and may match the waiting step.
        front_.erase(std::remove(front_.begin(), front_.end(), &window), front_.end());
    }
    schedule();
}

bool ScriptedDialogBackend::openURL(const std::string &url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return true;
}

// The next step runs as a block of the main loop, so that it happens inside the modal run
// of the window it answers, after whatever was posted before it.
void ScriptedDialogBackend::schedule() {
    {
        std::lock_guard lock(mutex_);
        // At most one block is pending; it reads the queue only when it runs, so steps added
        // meanwhile are seen.
        if (scheduled_)
            return;
        scheduled_ = true;
    }
    // The block captures a bare this, so it locks the weak pointer first and holds that reference
    // while it works.
    std::weak_ptr<DialogBackend> weak = dialogBackend();
    MainLoop::main().post([this, weak] {
        auto alive = weak.lock();
        if (!alive || alive.get() != this)
            return;
        NSWindow *window = nullptr;
        Step step;
        {
            std::lock_guard lock(mutex_);
            // Cleared before the step runs: a press may open a nested modal window, whose own step
            // needs a new block while this one is still on the stack.
            scheduled_ = false;
            // A step for another title stays at the head of the queue and holds back those behind
            // it until its window is in front.
            if (front_.empty() || steps_.empty() || steps_.front().title != front_.back()->title())
                return;
            window = front_.back();
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        // Called without the lock, since the callback may enqueue steps or show windows, which
        // take the same mutex.
        if (step.before)
            step.before();
        std::size_t next = 0;
        for (auto *control : controlsOf(*window)) {
            auto *field = dynamic_cast<NSTextField *>(control);
            // Labels and hidden fields use up no text. With two texts and three editable fields,
            // the third keeps its content; surplus texts are dropped.
            if (field && field->isEditable() && !field->isHidden() && next < step.fields.size())
                field->setStringValue(step.fields[next++]);
        }
        // When no visible button has the title, the step is used up without a press.
        if (NSButton *button = buttonTitled(*window, step.press))
            button->performClick();
        // Goes on to the next step, which may answer the same window, such as a check box first
        // and then its closing button.
        schedule();
    });
}

} // namespace Fx
