#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// `quellix about` in a pseudo-terminal, as a user runs it. Check for Update is pressed only
// with a proxy that refuses every connection: the maker's host is not on this machine.

namespace {

class Terminal {
public:
    // proxy: the https proxy the program is to use.
    explicit Terminal(const char *proxy = nullptr) {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (proxy) {
                for (const char *name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
                    unsetenv(name);
                setenv("https_proxy", proxy, 1);
            }
            execl(QUELLIX_BIN, "quellix", "about", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return pid_ > 0 && fd_ >= 0; }
    // Reads until the output holds text (or the program has ended).
    bool waitFor(const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return output_.find(text) != std::string::npos;
            output_.append(buffer, std::size_t(n));
        }
        return true;
    }
    void type(const std::string &text) { ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size())); }
    int exitStatus() {
        // Drain the output so the program never blocks writing it.
        waitFor("\x01never\x01");
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &output() const { return output_; }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string output_;
};

TEST(QuellixAbout, ShowsTheBoxAndEndsWithOk) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.waitFor("Choose 1-4: ")) << terminal.output();
    const std::string &out = terminal.output();
    EXPECT_NE(out.find("== Quellix =="), std::string::npos);
    EXPECT_NE(out.find("Quellix 2.2.1"), std::string::npos);
    EXPECT_NE(out.find("\nOpenCL: Enabled.\r\n"), std::string::npos);
    EXPECT_NE(out.find("1) [x] Enable OpenCL"), std::string::npos);
    EXPECT_NE(out.find("2) Feedback"), std::string::npos);
    EXPECT_NE(out.find("3) Check for Update"), std::string::npos);
    EXPECT_NE(out.find("4) OK"), std::string::npos);
    terminal.type("7\n"); // not a button: asked again
    ASSERT_TRUE(terminal.waitFor("7\r\nChoose 1-4: "));
    terminal.type("4\n");
    EXPECT_EQ(terminal.exitStatus(), 0);
    // The host's window is destroyed without its texts echoed again.
    EXPECT_EQ(terminal.output().find("quellix: Quellix"), std::string::npos) << terminal.output();
}

TEST(QuellixAbout, EndOfInputClosesTheBox) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.waitFor("Choose 1-4: "));
    terminal.type("\x04"); // end of input at the start of a line
    EXPECT_EQ(terminal.exitStatus(), 0);
}

// A check that cannot reach the site: one question after each answer, and the client's own
// words about the failure come after the boxes, not among them.
TEST(QuellixAbout, AFailedCheckKeepsTheLogOutOfTheBoxes) {
    Terminal terminal("http://127.0.0.1:1");
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.waitFor("Choose 1-4: ")) << terminal.output();
    const std::string box = terminal.output();
    terminal.type("3\n");
    ASSERT_TRUE(terminal.waitFor("Choose 1-1: ")) << terminal.output();
    terminal.type("1\n");
    ASSERT_TRUE(terminal.waitFor("1\r\n" + box)) << terminal.output();
    terminal.type("4\n");
    EXPECT_EQ(terminal.exitStatus(), 0);
    const std::string update = "\r\n== Update ==\r\nUnable to contact korvane.example\r\n  1) OK\r\nChoose 1-1: ";
    const std::string boxes = box + "3\r\nChoose 1-4: " + update + "1\r\n" + box + "4\r\n";
    const std::string &out = terminal.output();
    ASSERT_EQ(out.substr(0, boxes.size()), boxes) << out;
    const std::string log = out.substr(boxes.size());
    EXPECT_EQ(log.rfind("ERROR: Couldn't connect to server", 0), 0u) << log;
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << log;
}

TEST(QuellixAbout, InterruptClosesTheBoxWithStatus130) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.waitFor("Choose 1-4: "));
    terminal.type("\x03"); // the terminal's interrupt character
    EXPECT_EQ(terminal.exitStatus(), 130);
}

TEST(QuellixAbout, NeedsATerminal) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char arg0[] = "quellix", arg1[] = "about";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QUELLIX_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(text, "quellix: about needs a terminal\n");
}

} // namespace
