#include "fxplug/Dialogs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace Fx {

namespace {

// The terminal's settings before a password was asked for, restored on every way out.
std::mutex gTerminalMutex;
bool gSaved = false;
int gSavedFd = -1;
termios gSavedSettings;

void restoreTerminal() {
    std::lock_guard lock(gTerminalMutex);
    if (gSaved) {
        tcsetattr(gSavedFd, TCSANOW, &gSavedSettings);
        gSaved = false;
    }
}

void setEcho(int fd, bool echo) {
    if (!isatty(fd))
        return;
    if (echo) {
        restoreTerminal();
        return;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(restoreTerminal); });
    std::lock_guard lock(gTerminalMutex);
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return;
    if (!gSaved) {
        gSavedSettings = settings;
        gSavedFd = fd;
        gSaved = true;
    }
    settings.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fd, TCSANOW, &settings);
}

std::vector<NSButton *> buttonsOf(const NSWindow &window) {
    std::vector<NSButton *> buttons;
    for (auto *control : controlsOf(window))
        if (auto *button = dynamic_cast<NSButton *>(control))
            if (!button->isHidden())
                buttons.push_back(button);
    return buttons;
}

std::vector<NSTextField *> editableFieldsOf(const NSWindow &window) {
    std::vector<NSTextField *> fields;
    for (auto *control : controlsOf(window))
        if (auto *field = dynamic_cast<NSTextField *>(control))
            if (field->isEditable() && !field->isHidden() && field->isEnabled())
                fields.push_back(field);
    return fields;
}

} // namespace

struct TerminalDialogBackend::State : std::enable_shared_from_this<State> {
    int in;
    std::FILE *out;
    std::function<bool()> interrupted;
    std::thread reader;
    std::atomic<bool> stopping{false};

    // Main thread only.
    std::vector<NSWindow *> front;
    std::size_t nextField = 0;
    bool ended = false;

    void print(NSWindow &window) {
        std::fprintf(out, "\n== %s ==\n", window.title().c_str());
        const auto buttons = buttonsOf(window);
        const auto fields = editableFieldsOf(window);
        for (auto *control : controlsOf(window)) {
            auto *field = dynamic_cast<NSTextField *>(control);
            if (!field || field->isHidden() || std::find(fields.begin(), fields.end(), field) != fields.end())
                continue;
            if (!field->stringValue().empty())
                std::fprintf(out, "%s\n", field->stringValue().c_str());
        }
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i]->buttonType() == NSButtonType::Switch)
                std::fprintf(out, "  %zu) [%c] %s\n", i + 1, buttons[i]->state() ? 'x' : ' ',
                             buttons[i]->title().c_str());
            else
                std::fprintf(out, "  %zu) %s\n", i + 1, buttons[i]->title().c_str());
        }
        std::fflush(out);
    }

    void prompt() {
        if (front.empty() || ended)
            return;
        NSWindow &window = *front.back();
        const auto fields = editableFieldsOf(window);
        if (nextField < fields.size()) {
            NSTextField *field = fields[nextField];
            const bool secure = dynamic_cast<NSSecureTextField *>(field) != nullptr;
            // The label left of a field names it.
            std::string name = "Text";
            for (auto *control : controlsOf(window))
                if (auto *label = dynamic_cast<NSTextField *>(control))
                    if (!label->isEditable() && !label->isHidden() && label->frame().y == field->frame().y &&
                        label->frame().x < field->frame().x)
                        name = label->stringValue();
            // Echo goes off before the question, so nothing typed after it is shown.
            setEcho(in, !secure);
            std::fprintf(out, "%s: ", name.c_str());
            std::fflush(out);
            return;
        }
        const auto buttons = buttonsOf(window);
        std::fprintf(out, "Choose 1-%zu: ", buttons.size());
        std::fflush(out);
    }

    void onLine(const std::string &line) {
        if (front.empty() || ended)
            return;
        NSWindow &window = *front.back();
        const auto fields = editableFieldsOf(window);
        if (nextField < fields.size()) {
            if (dynamic_cast<NSSecureTextField *>(fields[nextField])) {
                setEcho(in, true);
                std::fprintf(out, "\n");
            }
            fields[nextField++]->setStringValue(line);
            prompt();
            return;
        }
        const auto buttons = buttonsOf(window);
        char *end = nullptr;
        const long choice = std::strtol(line.c_str(), &end, 10);
        if (end == line.c_str() || choice < 1 || std::size_t(choice) > buttons.size()) {
            prompt();
            return;
        }
        NSButton *button = buttons[std::size_t(choice - 1)];
        // The window may go away with the press; a window still in front is asked again.
        button->performClick();
        if (!front.empty() && front.back() == &window && button->buttonType() == NSButtonType::Switch)
            return; // windowChanged printed it again
        if (!front.empty() && front.back() == &window)
            prompt();
    }

    // At the end of input every window is answered as a user closing it would.
    void answerFront() {
        if (front.empty())
            return;
        for (const char *title : {"OK", "No", "Cancel"})
            if (NSButton *button = buttonTitled(*front.back(), title)) {
                button->performClick();
                return;
            }
    }

    void onEnd() {
        setEcho(in, true);
        if (ended)
            return;
        ended = true;
        std::fprintf(out, "\n");
        std::fflush(out);
        answerFront();
    }

    void postLine(std::string line) {
        std::weak_ptr<State> weak = weak_from_this();
        MainLoop::main().post([weak, line = std::move(line)] {
            if (auto state = weak.lock())
                state->onLine(line);
        });
    }
    void postEnd() {
        std::weak_ptr<State> weak = weak_from_this();
        MainLoop::main().post([weak] {
            if (auto state = weak.lock())
                state->onEnd();
        });
    }

    void read() {
        std::string pending;
        char buffer[256];
        while (!stopping) {
            if (interrupted && interrupted())
                break;
            pollfd fd{in, POLLIN, 0};
            const int ready = poll(&fd, 1, 100);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, std::size_t(n));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, at);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                pending.erase(0, at + 1);
                postLine(std::move(line));
            }
        }
        if (!stopping)
            postEnd();
    }
};

TerminalDialogBackend::TerminalDialogBackend(int in, std::FILE *out, std::function<bool()> interrupted)
    : state_(std::make_shared<State>()) {
    state_->in = in;
    state_->out = out;
    state_->interrupted = std::move(interrupted);
    state_->reader = std::thread([state = state_.get()] { state->read(); });
}

TerminalDialogBackend::~TerminalDialogBackend() {
    state_->stopping = true;
    if (state_->reader.joinable())
        state_->reader.join();
    restoreTerminal();
}

void TerminalDialogBackend::windowShown(NSWindow &window) {
    state_->front.push_back(&window);
    state_->nextField = 0;
    state_->print(window);
    if (state_->ended) {
        std::weak_ptr<State> weak = state_;
        MainLoop::main().post([weak] {
            if (auto state = weak.lock())
                state->answerFront();
        });
        return;
    }
    state_->prompt();
}

void TerminalDialogBackend::windowClosed(NSWindow &window) {
    auto &front = state_->front;
    const bool wasFront = !front.empty() && front.back() == &window;
    front.erase(std::remove(front.begin(), front.end(), &window), front.end());
    if (!wasFront || front.empty())
        return;
    state_->nextField = editableFieldsOf(*front.back()).size();
    if (state_->ended) {
        std::weak_ptr<State> weak = state_;
        MainLoop::main().post([weak] {
            if (auto state = weak.lock())
                state->answerFront();
        });
        return;
    }
    state_->print(*front.back());
    state_->prompt();
}

void TerminalDialogBackend::windowChanged(NSWindow &window) {
    if (state_->front.empty() || state_->front.back() != &window)
        return;
    state_->print(window);
    state_->prompt();
}

bool TerminalDialogBackend::openURL(const std::string &url) {
    std::fprintf(state_->out, "Opening %s\n", url.c_str());
    std::fflush(state_->out);
    std::string program = "xdg-open";
    std::string argument = url;
    char *argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // Reaped on a thread of its own: the browser may take its time.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace Fx
