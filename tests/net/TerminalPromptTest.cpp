#include "fxplug/Dialogs.h"
#include "net/CredentialPrompt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The credential prompt in the terminal backend, on a pseudo-terminal: fields first, the
// password without echo, then the buttons by number; end of input cancels.

namespace {

using namespace std::chrono_literals;

class PromptTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        out_ = fdopen(dup(slave_), "w");
        backend_ = std::make_shared<Fx::TerminalDialogBackend>(slave_, out_);
        Fx::setDialogBackend(backend_);
    }
    void TearDown() override {
        Fx::setDialogBackend(nullptr);
        backend_.reset();
        std::fclose(out_);
        close(slave_);
        close(master_);
    }
    // Runs the main loop until the terminal has printed text.
    bool runUntilShown(const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Fx::MainLoop::main().runUntilIdle();
            pollfd p{master_, POLLIN, 0};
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
    type("\x04");
    ASSERT_TRUE(runUntil([&] { return answers > 0; }));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(echoing());
}

} // namespace
