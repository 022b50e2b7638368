/*
 * Runs dialog windows as text: it prints a window's labels and numbered buttons, asks for its
 * editable fields in turn and then for a button, and turns typed lines into field values and
 * clicks. A reader thread splits the input into lines and posts them to the main loop, which must
 * run for anything to be answered; the window state belongs to the main thread. The last window in
 * the front list is the one being asked about. Log lines that would land on the same terminal are
 * held until the backend is destroyed, unless an earlier sink takes them.
 */
#include "fxplug/Dialogs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace Fx {

namespace {

// The terminal's settings before a password was asked for, restored on every way out.
std::mutex gTerminalMutex;
// True while saved settings are waiting to be put back; the descriptor and settings below mean
// nothing while it is false.
bool gSaved = false;
int gSavedFd = -1;
termios gSavedSettings;

// Does nothing when no settings are saved, so the echo switch, the destructor and the exit handler
// can all call it in any order.
void restoreTerminal() {
    std::lock_guard lock(gTerminalMutex);
    if (gSaved) {
        tcsetattr(gSavedFd, TCSANOW, &gSavedSettings);
        gSaved = false;
    }
}

// Turns echo off or puts the saved settings back; input that is not a terminal is left alone. The
// mutex is not recursive, so restoreTerminal is called before this function takes it.
void setEcho(int fd, bool echo) {
    if (!isatty(fd))
        return;
    if (echo) {
        restoreTerminal();
        return;
    }
    static std::once_flag registered;
    // Registered before echo is first turned off, so a normal exit in the middle of a password
    // still restores the terminal.
    std::call_once(registered, [] { std::atexit(restoreTerminal); });
    std::lock_guard lock(gTerminalMutex);
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return;
    // Two secure fields in a row turn echo off twice. Saving again would record the silent
    // settings as the ones to restore.
    if (!gSaved) {
        gSavedSettings = settings;
        gSavedFd = fd;
        gSaved = true;
    }
    settings.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fd, TCSANOW, &settings);
}

// The length of the UTF-8 sequence at text[at], or 0 when none starts there (overlong
// forms, surrogates and code points past U+10FFFF are none).
std::size_t utf8Length(std::string_view text, std::size_t at) {
    // Past the end this gives 0, which fails the range tests below, so a sequence cut short counts
    // as none.
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong: E0 9F BF spells U+07FF, which
        // fits in two bytes. After 0xED a second byte above 0x9F would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same idea for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at
        // most 0x8F to stay within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void appendEscape(std::string &out, const char *form, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, form, value);
    out += escape;
}

// The order here gives buttons their typed numbers. print, prompt and onLine each build the list
// afresh, so all three must go through this function to agree on what a number means.
std::vector<NSButton *> buttonsOf(const NSWindow &window) {
    std::vector<NSButton *> buttons;
    for (auto *control : controlsOf(window))
        if (auto *button = dynamic_cast<NSButton *>(control))
            if (!button->isHidden())
                buttons.push_back(button);
    return buttons;
}

// nextField is an index into this list, so a change in which fields qualify also shifts which one
// is asked next.
std::vector<NSTextField *> editableFieldsOf(const NSWindow &window) {
    std::vector<NSTextField *> fields;
    for (auto *control : controlsOf(window))
        if (auto *field = dynamic_cast<NSTextField *>(control))
            if (field->isEditable() && !field->isHidden() && field->isEnabled())
                fields.push_back(field);
    return fields;
}

} // namespace

// Makes text fit to print on a terminal: control characters come out as visible escapes, so a
// title holding ESC shows \x1B and does not steer the terminal. Line feeds and valid UTF-8 pass
// through. Backslashes are not escaped, so the result is for display and cannot be decoded back.
std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Only the carriage return is skipped; the next round writes the line feed. A lone
            // carriage return falls through and shows as \x0D.
            ++i; // a line break written the other way
        } else if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += char(c);
            ++i;
        } else if (c < 0x80) {
            appendEscape(out, "\\x%02X", c);
            ++i;
        } else if (const std::size_t length = utf8Length(text, i); length == 0) {
            appendEscape(out, "\\x%02X", c); // not UTF-8: a terminal could take it for a C1 control
            // Moving on by a single byte lets a valid sequence right after a bad byte still be
            // recognised.
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            appendEscape(out, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

namespace {

// Whether two descriptors are the same terminal.
bool sameTerminal(int a, int b) {
    struct stat first, second;
    // The device numbers are compared, so separately opened descriptors of one terminal match. The
    // isatty tests come first because the device number tells nothing for ordinary files.
    return isatty(a) && isatty(b) && fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}

// The process log while the backend lives. On the dialog's own terminal a log line would land
// in a window's texts or on the line of a question, so the lines wait until the backend goes;
// another log gets them at once. A sink installed before the backend keeps getting them.
struct TerminalLog {
    static constexpr std::size_t kHeldLines = 200;
    std::mutex mutex;
    std::FILE *stream = nullptr;
    bool sharesTerminal = false;
    bool holding = true;
    std::vector<std::string> held;
    // Lines beyond the first 200 are counted, not kept: of 205 lines, the last 5 show up only in
    // the closing note of release().
    std::size_t dropped = 0;
    LogSink previous;

    void write(const std::string &line) {
        const std::string text = sharesTerminal ? terminalText(line) : line;
        std::fprintf(stream, "%s\n", text.c_str());
        std::fflush(stream);
    }
    void add(const std::string &line) {
        std::unique_lock lock(mutex);
        if (previous) {
            const LogSink sink = previous;
            // The earlier sink runs without the lock, so it may log or take its time without
            // blocking other threads here.
            lock.unlock();
            sink(line);
        } else if (holding && sharesTerminal) {
            if (held.size() < kHeldLines)
                held.push_back(line);
            else
                ++dropped;
        } else {
            write(line);
        }
    }
    void release() {
        std::lock_guard lock(mutex);
        // From here on add() writes straight to the stream. The lock is held throughout, so held
        // lines come out before newer ones.
        holding = false;
        for (const auto &line : held)
            write(line);
        if (dropped)
            write(std::to_string(dropped) + " more log lines were left out");
        held.clear();
        dropped = 0;
    }
};

} // namespace

struct TerminalDialogBackend::State : std::enable_shared_from_this<State> {
    int in;
    std::FILE *out;
    std::function<bool()> interrupted;
    std::shared_ptr<TerminalLog> log = std::make_shared<TerminalLog>();
    std::thread reader;
    std::atomic<bool> stopping{false};

    // Main thread only.
    std::vector<NSWindow *> front;
    // Index of the editable field the next line goes to; once it reaches the number of fields, a
    // line is read as a button choice.
    std::size_t nextField = 0;
    bool ended = false;
    std::uint64_t prompts = 0; // questions asked so far

    // Editable fields are left out, since prompt() asks for them by name.
    void print(NSWindow &window) {
        std::fprintf(out, "\n== %s ==\n", terminalText(window.title()).c_str());
        const auto buttons = buttonsOf(window);
        const auto fields = editableFieldsOf(window);
        for (auto *control : controlsOf(window)) {
            auto *field = dynamic_cast<NSTextField *>(control);
            if (!field || field->isHidden() || std::find(fields.begin(), fields.end(), field) != fields.end())
                continue;
            if (!field->stringValue().empty())
                std::fprintf(out, "%s\n", terminalText(field->stringValue()).c_str());
        }
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const std::string title = terminalText(buttons[i]->title());
            if (buttons[i]->buttonType() == NSButtonType::Switch)
                std::fprintf(out, "  %zu) [%c] %s\n", i + 1, buttons[i]->state() ? 'x' : ' ', title.c_str());
            else
                std::fprintf(out, "  %zu) %s\n", i + 1, title.c_str());
        }
        std::fflush(out);
    }

    void prompt() {
        if (front.empty() || ended)
            return;
        // Counted before anything is printed, so promptAfterPress can tell that a newer question
        // has been asked.
        ++prompts;
        NSWindow &window = *front.back();
        const auto fields = editableFieldsOf(window);
        if (nextField < fields.size()) {
            NSTextField *field = fields[nextField];
            const bool secure = dynamic_cast<NSSecureTextField *>(field) != nullptr;
            // The label left of a field names it.
            std::string name = "Text";
            // A label counts when it is at exactly the field's height and further left. Several
            // may qualify, and then the last in control order wins; with none the name stays
            // "Text".
            for (auto *control : controlsOf(window))
                if (auto *label = dynamic_cast<NSTextField *>(control))
                    if (!label->isEditable() && !label->isHidden() && label->frame().y == field->frame().y &&
                        label->frame().x < field->frame().x)
                        name = label->stringValue();
            // Echo goes off before the question, so nothing typed after it is shown.
            setEcho(in, !secure);
            std::fprintf(out, "%s: ", terminalText(name).c_str());
            std::fflush(out);
            return;
        }
        const auto buttons = buttonsOf(window);
        std::fprintf(out, "Choose 1-%zu: ", buttons.size());
        std::fflush(out);
    }

    // Asks again after a press, once the main loop has done what the press set going: a
    // press that ends a modal run closes its window only when that run has returned, and a
    // window that comes, goes or changes meanwhile (even within the press) asks for itself.
    // asked: the count of questions before the press.
    void promptAfterPress(NSWindow *window, std::uint64_t asked) {
        // The block may run after the backend is gone, so it holds only a weak reference.
        std::weak_ptr<State> weak = weak_from_this();
        MainLoop::main().post([weak, window, asked] {
            auto state = weak.lock();
            // The window pointer is only compared, never followed, so a window closed meanwhile
            // does no harm. If asked was 4 and the press opened another window, that window's
            // question made the count 5 and this block stays quiet.
            if (state && state->prompts == asked && !state->front.empty() && state->front.back() == window)
                state->prompt();
        });
    }

    void onLine(const std::string &line) {
        if (front.empty() || ended)
            return;
        NSWindow &window = *front.back();
        const auto fields = editableFieldsOf(window);
        if (nextField < fields.size()) {
            if (dynamic_cast<NSSecureTextField *>(fields[nextField])) {
                setEcho(in, true);
                // The user's Enter was not echoed, so the line break is written here.
                std::fprintf(out, "\n");
            }
            fields[nextField++]->setStringValue(line);
            prompt();
            return;
        }
        const auto buttons = buttonsOf(window);
        char *end = nullptr;
        const long choice = std::strtol(line.c_str(), &end, 10);
        // Anything without a number in range asks again, an empty line included. With three
        // buttons "2" presses the second and "4" is refused; text after the digits is ignored.
        if (end == line.c_str() || choice < 1 || std::size_t(choice) > buttons.size()) {
            prompt();
            return;
        }
        // Read before the click, because the click itself may show, close or change a window and
        // so ask a question.
        const std::uint64_t asked = prompts;
        buttons[std::size_t(choice - 1)]->performClick();
        promptAfterPress(&window, asked);
    }

    // At the end of input every window is answered as a user closing it would.
    void answerFront() {
        if (front.empty())
            return;
        // The first title found wins: a window with OK and Cancel gets OK, one with Yes and No
        // gets No. A window with none of the three is left as it is.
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
        // Set before the click, so that windows shown or uncovered by it are answered too and no
        // further question is printed.
        ended = true;
        std::fprintf(out, "\n");
        std::fflush(out);
        answerFront();
    }

    // Called on the reader thread; the line is handled later on the main thread. A block still
    // queued when the backend goes finds the weak reference empty and does nothing.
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
            // The 100 ms timeout makes the loop look at stopping and interrupted again even when
            // nothing is typed; it also bounds how long the destructor waits for an idle reader.
            const int ready = poll(&fd, 1, 100);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is the end of input; other read errors are treated the same way.
            if (n <= 0)
                break;
            pending.append(buffer, std::size_t(n));
            // One read may bring several lines or part of one: "yes\n2\nab" posts "yes" and "2"
            // and keeps "ab" until its line feed arrives.
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, at);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                pending.erase(0, at + 1);
                postLine(std::move(line));
            }
        }
        // End of input and interruption both answer the open windows; when the destructor asked
        // for the stop there is nothing left to answer.
        if (!stopping)
            postEnd();
    }
};

TerminalDialogBackend::TerminalDialogBackend(int in, std::FILE *out, std::function<bool()> interrupted, std::FILE *log)
    : state_(std::make_shared<State>()) {
    state_->in = in;
    state_->out = out;
    state_->interrupted = std::move(interrupted);
    state_->log->stream = log ? log : stderr;
    const int logFd = fileno(state_->log->stream);
    state_->log->sharesTerminal = sameTerminal(logFd, in) || sameTerminal(logFd, fileno(out));
    {
        // The new sink can be called before previous is assigned. Holding the mutex makes such a
        // line wait in add() until it can see the earlier sink.
        std::lock_guard lock(state_->log->mutex);
        state_->log->previous = setLogSink([log = std::weak_ptr<TerminalLog>(state_->log)](const std::string &line) {
            if (auto held = log.lock())
                held->add(line);
            else
                std::fprintf(stderr, "%s\n", line.c_str());
        });
    }
    // Started last, since the thread reads the members set above. It gets a plain pointer, which
    // is valid because the destructor joins it before releasing the state.
    state_->reader = std::thread([state = state_.get()] { state->read(); });
}

TerminalDialogBackend::~TerminalDialogBackend() {
    // The reader must be finished first. Then the terminal and the earlier sink are put back, and
    // the held lines are written last, when no more questions can appear among them.
    state_->stopping = true;
    if (state_->reader.joinable())
        state_->reader.join();
    restoreTerminal();
    LogSink previous;
    {
        std::lock_guard lock(state_->log->mutex);
        previous = state_->log->previous;
    }
    setLogSink(std::move(previous));
    state_->log->release();
}

void TerminalDialogBackend::windowShown(NSWindow &window) {
    state_->front.push_back(&window);
    state_->nextField = 0;
    state_->print(window);
    if (state_->ended) {
        // Input is over, so the window answers itself, but from the main loop and not inside this
        // call, so the code showing it can carry on first.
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
    // Noted before the removal, because closing a window further back must not repeat the question
    // of the one in front.
    const bool wasFront = !front.empty() && front.back() == &window;
    front.erase(std::remove(front.begin(), front.end(), &window), front.end());
    if (!wasFront || front.empty())
        return;
    // The uncovered window goes straight to its button question: with two editable fields this is
    // 2, so neither is asked for again.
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

// A window further back is not printed now; it is printed with its current contents once it comes
// to the front. nextField stays, so the same question is asked again.
void TerminalDialogBackend::windowChanged(NSWindow &window) {
    if (state_->front.empty() || state_->front.back() != &window)
        return;
    state_->print(window);
    state_->prompt();
}

bool TerminalDialogBackend::openURL(const std::string &url) {
    std::fprintf(state_->out, "Opening %s\n", terminalText(url).c_str());
    std::fflush(state_->out);
    std::string program = "xdg-open";
    std::string argument = url;
    // The arguments need writable strings, hence the local copies. No shell is involved, so the
    // URL reaches the program unaltered as a single argument.
    char *argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // True means only that the program was started, not that it opened the page.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // Reaped on a thread of its own: the browser may take its time.
    std::thread([pid] {
        int status = 0;
        // An interrupted wait is retried; giving up would leave the ended child as a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace Fx
