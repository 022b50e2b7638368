#pragma once

// What the service's process tests share: a fresh private runtime folder per test, the
// loopback network fixture, a raw socket to the service, and the end of every process a
// test started, by pid.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/NetFixture.h"
#include "xpc/ServiceConnection.h"
#include "xpc/Socket.h"

namespace Vek::ServiceTest {

using Net = ::Vek::Test::NetFixture;

// A new 0700 folder made XDG_RUNTIME_DIR for the life of the object.
class RuntimeFolder {
public:
    RuntimeFolder();
    ~RuntimeFolder();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

std::string serviceExecutable();

// Runs a program to its end; answers its exit status and what it wrote to stderr.
int runProgram(const std::vector<std::string> &argv, std::string *err);

// Starts a program with every signal at its default, /dev/null on stdout and stderr to the
// file `errors` (made anew); answers its pid, 0 when it cannot be started.
pid_t startProgram(const std::vector<std::string> &argv, const std::string &errors = "/dev/null");
// Waits (bounded) for a child of this process to end: its wait status, or -1 when it did not.
int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits (bounded) until pid has gone (reaped, when it is a child of the test).
bool waitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A raw connection to the service's socket, for frames a client would never send.
class RawSocket {
public:
    explicit RawSocket(const std::string &path);
    bool connected() const { return bool(fd_); }
    bool send(const std::vector<std::uint8_t> &bytes);
    void shutdownWrite();
    // Reads one frame; false at end of file or on a malformed frame.
    bool readReply(Xpc::Reply &reply, std::uint32_t *callId = nullptr);
    // Whether the peer has closed with nothing sent (bounded wait).
    bool closedWithoutReply();
    // Whether nothing at all arrives within the time.
    bool silentFor(std::chrono::milliseconds time);
    int fd() const { return fd_.get(); }

private:
    Xpc::Fd fd_;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Xpc::ServiceStart start(std::vector<std::string> extra = {}) const;
    std::unique_ptr<Xpc::ServiceConnection> client(std::vector<std::string> extra = {}) const;
    std::string socketPath() const { return runtime_->path() + "/quellix/service.sock"; }
    // The pid of the service now listening (0 when none); it is ended at teardown.
    pid_t listeningPid();
    void endService(pid_t pid);

    // "https://localhost:<port><path>" of the fixture's TLS server (its certificate names localhost).
    std::string httpsUrl(const std::string &path) const;
    // Waits (bounded) until the fixture has logged a request or event containing needle.
    bool waitForRequest(const std::string &needle) const;
    std::string requestLog() const;

    std::unique_ptr<RuntimeFolder> runtime_;
    std::unique_ptr<Net> net_;
    std::vector<pid_t> started_;
};

} // namespace Vek::ServiceTest
