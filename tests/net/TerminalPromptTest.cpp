/*
 * Plays the user of text dialogs on pseudo-terminals and compares what the terminal shows with the
 * expected text. The fixture tests turn the main loop themselves: they wait for a prompt on the
 * master end, type the answer there and wait for the callback. The modal tests block inside a
 * modal run, so a TerminalUser with a script of prompts and answers types for them, and finish()
 * returns the transcript. Escaping is checked from a table without a terminal.
 */
#include "fxplug/Dialogs.h"
#include "net/CredentialPrompt.h"
#include "support/TerminalUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The terminal backend on a pseudo-terminal: the credential prompt asks for its fields
// first, the password without echo, then the buttons by number; end of input cancels. Every
// text is shown with its control characters escaped, each answer is followed by one
// question, and log lines stay out of the dialog.

namespace {

using namespace std::chrono_literals;

class PromptTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // The stream gets its own duplicate of the slave, because fclose() closes the descriptor
        // under it. TearDown can then close out_ and slave_ without closing one descriptor twice.
        out_ = fdopen(dup(slave_), "w");
        backend_ = std::make_shared<Fx::TerminalDialogBackend>(slave_, out_);
        Fx::setDialogBackend(backend_);
    }
    void TearDown() override {
        // The global backend and the fixture's reference are given up first, before the stream and
        // the slave that the backend was built on are closed.
        Fx::setDialogBackend(nullptr);
        backend_.reset();
        std::fclose(out_);
        close(slave_);
        close(master_);
    }
    // Runs the main loop until the terminal has printed text.
    bool runUntilShown(const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        // Searches the output from the start of the test, so a text that has already been shown
        // ends the wait at once. A second wait needs a prompt that has not appeared before.
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Fx::MainLoop::main().runUntilIdle();
            pollfd p{master_, POLLIN, 0};
            // The wait is cut at 10 ms because the text may depend on main loop work still to
            // come, which a blocking read would hold up. Pieces are joined in output_, so a prompt
            // split between two reads is still found.
            if (poll(&p, 1, 10) > 0) {
                char buffer[256];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0)
                    output_.append(buffer, std::size_t(n));
            }
        }
        return true;
    }
    bool runUntil(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Fx::MainLoop::main().runUntilIdle();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Bytes written to the master arrive as keyboard input. A failed assertion in this helper
    // marks the test as failed but returns only from the helper.
    void type(const std::string &text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    bool echoing() const {
        termios settings;
        tcgetattr(slave_, &settings);
        return (settings.c_lflag & ECHO) != 0;
    }

    int master_ = -1, slave_ = -1;
    std::FILE *out_ = nullptr;
    std::shared_ptr<Fx::TerminalDialogBackend> backend_;
    std::string output_;
};

TEST_F(PromptTerminal, AsksForTheFieldsWithoutEchoingThePassword) {
    Vek::CredentialPrompt prompt(nullptr);
    Vek::fillCredentialPrompt(prompt, "Connect to 127.0.0.1 as", "Realm", "Quellix Test");
    int answers = 0;
    bool answer = false;
    std::string name, password;
    prompt.setAnswer([&](bool ok) {
        ++answers;
        answer = ok;
        name = prompt.name();
        password = prompt.password();
    });
    ASSERT_TRUE(echoing());
    prompt.window().makeKeyAndOrderFront(nullptr);
    ASSERT_TRUE(runUntilShown("Name: ")) << output_;
    EXPECT_NE(output_.find("== Connect to 127.0.0.1 as =="), std::string::npos);
    EXPECT_NE(output_.find("Quellix Test"), std::string::npos);
    type("alice\n");
    ASSERT_TRUE(runUntilShown("Password: ")) << output_;
    EXPECT_FALSE(echoing());
    type("pa55word\n");
    ASSERT_TRUE(runUntilShown("Choose 1-2: ")) << output_;
    EXPECT_TRUE(echoing());
    EXPECT_NE(output_.find("1) Authorize"), std::string::npos);
    type("1\n");
    ASSERT_TRUE(runUntil([&] { return answers > 0; }));
    EXPECT_TRUE(answer);
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(password, "pa55word");
    EXPECT_EQ(output_.find("pa55word"), std::string::npos) << output_;
}

TEST_F(PromptTerminal, EndOfInputCancelsAndRestoresEcho) {
    Vek::CredentialPrompt prompt(nullptr);
    Vek::fillCredentialPrompt(prompt, "Connect to proxy 127.0.0.1 as", "Domain", "");
    int answers = 0;
    bool answer = true;
    prompt.setAnswer([&](bool ok) {
        ++answers;
        answer = ok;
    });
    prompt.window().makeKeyAndOrderFront(nullptr);
    ASSERT_TRUE(runUntilShown("Name: "));
    type("bob\n");
    ASSERT_TRUE(runUntilShown("Password: "));
    EXPECT_FALSE(echoing());
    // Byte 4 is the terminal's usual end-of-file character. On an empty line it makes the pending
    // read return no bytes, which a program sees as end of input.
    type("\x04");
    ASSERT_TRUE(runUntil([&] { return answers > 0; }));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(echoing());
}

TEST(TerminalText, EscapesControlCharactersOnly) {
    struct Case {
        const char *name;
        // An empty shown means that text comes back unchanged. The NUL case gives its length of 6,
        // as a plain literal would end at the NUL after three characters.
        std::string text, shown;
    } cases[] = {
        {"plain text and line breaks", "Latest version: 2.2.2\nCurrent version: 2.2.1", ""},
        {"CR LF is a line break", "one\r\ntwo", "one\ntwo"},
        {"a lone CR", "one\rtwo", "one\\x0Dtwo"},
        {"clear screen and colour", "\x1b[2J\x1b[31mALERT\x1b[0m", "\\x1B[2J\\x1B[31mALERT\\x1B[0m"},
        {"window title", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\x09b\\x00c\\x7F"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "31m",
         "\\u009B31m"},
        {"C1 range ends", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009F\xc2\xa0"},
        {"a raw C1 byte",
         "\x9b"
         "31m",
         "\\x9B31m"},
        {"UTF-8 passes", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x9e", ""},
        {"broken UTF-8", "\xc3(\xe2\x80\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf",
         "\\xC3(\\xE2\\x80\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\\xC0\\xAF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fx::terminalText(c.text), c.shown.empty() ? c.text : c.shown);
    }
}

// Presses the button with this title's answer: a modal alert over the window, or the end of
// the window's own modal run.
class ButtonActions final : public Fx::NSObject {
public:
    bool respondsToSelector(Fx::Selector selector) const override { return selector == Fx::sel("press:"); }
    void performSelector(Fx::Selector selector, Fx::NSObject *argument) override {
        if (selector != Fx::sel("press:"))
            return Fx::NSObject::performSelector(selector, argument);
        auto *button = dynamic_cast<Fx::NSButton *>(argument);
        if (button && button->title() == "Ask") {
            Fx::NSAlert alert;
            alert.setMessageText("Question\x1b[2J");
            alert.setInformativeText("Sure?\x1b]0;pwned\x07");
            alert.addButtonWithTitle("Yes");
            alert.addButtonWithTitle("No");
            // This runs a second modal loop inside the press handler and returns once the alert is
            // answered, so the outer window asks again only afterwards.
            answers.push_back(alert.runModal());
        } else {
            Fx::NSApplication::shared().stopModal();
        }
    }
    std::vector<long> answers;
};

// The window, its label and its buttons show escaped; one question follows each answer,
// also when the answer opens a modal alert (whose own press ends its run before its window
// goes) or ends the window's run.
TEST(TerminalDialog, OneQuestionPerAnswerAndEscapedTexts) {
    // The four entries are used in order: 1 presses Ask in the window, 1 answers Yes in the alert,
    // 9 is out of range and brings the question again, and 2 presses Done, which ends the run.
    Vek::Test::TerminalUser user(
        {{"Choose 1-2: ", "1\n"}, {"Choose 1-2: ", "1\n"}, {"Choose 1-2: ", "9\n"}, {"Choose 1-2: ", "2\n"}});
    ASSERT_TRUE(user.ok());
    ButtonActions actions;
    auto window = std::make_shared<Fx::NSWindow>(Fx::NSRect{0, 0, 300, 100});
    window->setTitle("Main\x1b]0;pwned\x07");
    auto label = std::make_shared<Fx::NSTextField>(Fx::NSRect{20, 60, 260, 20});
    label->setEditable(false);
    label->setStringValue("Hello\r\x1b[1A\x1b[31mALERT");
    window->contentView()->addSubview(label);
    // The order of adding gives the menu numbers that the script relies on. The target is a plain
    // pointer to actions, which is declared before the window and so destroyed after it.
    for (const char *title : {"Ask", "Done\x9b"}) {
        auto button = std::make_shared<Fx::NSButton>(Fx::NSRect{20, 12, 95, 32});
        button->setTitle(title);
        button->setTarget(&actions);
        button->setAction(Fx::sel("press:"));
        window->contentView()->addSubview(button);
    }
    Fx::NSApplication::shared().runModalForWindow(*window);
    const std::string output = user.finish();
    EXPECT_EQ(user.answersLeft(), 0u) << output;
    EXPECT_EQ(actions.answers, std::vector<long>{Fx::NSAlert::kFirstButtonReturn});
    const std::string main = "\r\n== Main\\x1B]0;pwned\\x07 ==\r\nHello\\x0D\\x1B[1A\\x1B[31mALERT\r\n"
                             "  1) Ask\r\n  2) Done\\x9B\r\nChoose 1-2: ";
    const std::string alert = "\r\n== Question\\x1B[2J ==\r\nSure?\\x1B]0;pwned\\x07\r\n"
                              "  1) Yes\r\n  2) No\r\nChoose 1-2: ";
    // The transcript holds the echoed answers too. After 9 the question alone is repeated, without
    // title, text or menu.
    EXPECT_EQ(output, main + "1\r\n" + alert + "1\r\n" + main + "9\r\nChoose 1-2: 2\r\n");
}

// Log lines wait while the dialog is on the log's own terminal, and come after it, escaped;
// a log elsewhere gets them at once, and a sink installed before the backend keeps them.
TEST(TerminalDialog, LogLinesStayOutOfTheDialog) {
    {
        Vek::Test::TerminalUser user({{"Choose 1-1: ", "1\n"}});
        ASSERT_TRUE(user.ok());
        Fx::NSAlert alert;
        alert.setMessageText("Update");
        alert.setInformativeText("Unable to contact korvane.example");
        // Posted before the modal run starts, so the line is logged from the main loop while the
        // alert waits; the transcript must still have it after the answer.
        Fx::MainLoop::main().post([] { Fx::NSLog("ERROR: %s", "Couldn't resolve host name (\x1b[2J)"); });
        alert.runModal();
        const std::string output = user.finish();
        EXPECT_EQ(output, "\r\n== Update ==\r\nUnable to contact korvane.example\r\n  1) OK\r\nChoose 1-1: 1\r\n"
                          "ERROR: Couldn't resolve host name (\\x1B[2J)\r\n");
    }
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    std::FILE *out = fdopen(dup(terminal), "w");
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::FILE *log = fdopen(pipeEnds[1], "w");
    {
        Fx::TerminalDialogBackend backend(terminal, out, {}, log);
        Fx::NSLog("ERROR: %s", "to the log file");
        char buffer[64] = {};
        pollfd ready{pipeEnds[0], POLLIN, 0};
        // The line has to arrive while the backend still exists. The 10 s limit turns a line held
        // back into a failure, where read() alone would block.
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        ASSERT_GT(read(pipeEnds[0], buffer, sizeof buffer - 1), 0);
        EXPECT_STREQ(buffer, "ERROR: to the log file\n");
    }
    {
        Fx::LogCapture capture;
        {
            // Here the log stream is the dialog's own terminal, yet the capture, which was
            // installed first, must receive the line.
            Fx::TerminalDialogBackend backend(terminal, out, {}, out);
            Fx::NSLog("ERROR: %s", "to the capture");
        }
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR: to the capture"});
    }
    std::fclose(log);
    close(pipeEnds[0]);
    std::fclose(out);
    close(terminal);
    close(master);
}

} // namespace
