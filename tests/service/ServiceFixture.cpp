#include "ServiceFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char **environ;

namespace Vek::ServiceTest {

namespace {

std::string makeTempFolder(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    ::chmod(pattern.c_str(), 0700);
    return pattern;
}

int spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t *actions,
          const posix_spawnattr_t *attr, pid_t &pid) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, copy[0].c_str(), actions, attr, argv.data(), environ);
}

} // namespace

RuntimeFolder::RuntimeFolder() : path_(makeTempFolder("quellix-service-test")) {
    if (const char *p = std::getenv("XDG_RUNTIME_DIR")) {
        previous_ = p;
        hadPrevious_ = true;
    }
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeFolder::~RuntimeFolder() {
    if (hadPrevious_)
        ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string serviceExecutable() {
    return QUELLIX_SERVICE_EXECUTABLE;
}

int runProgram(const std::vector<std::string> &args, std::string *err) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = 0;
    const int rc = spawn(args, &actions, nullptr, pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (err)
        *err = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startProgram(const std::vector<std::string> &args, const std::string &errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = spawn(args, &actions, &attr, pid);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // A child of the test itself is gone once reaped.
        ::waitpid(pid, nullptr, WNOHANG);
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RawSocket::RawSocket(const std::string &path) : fd_(Xpc::connectTo(path)) {}

bool RawSocket::send(const std::vector<std::uint8_t> &bytes) {
    return Xpc::writeAll(fd_.get(), bytes);
}

void RawSocket::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

bool RawSocket::readReply(Xpc::Reply &reply, std::uint32_t *callId) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0)
        return false;
    Xpc::Frame frame;
    if (Xpc::readFrame(fd_.get(), Xpc::kDefaultMaxBody + Xpc::kReplyOverhead, frame) != Xpc::ReadStatus::Frame ||
        frame.type != Xpc::FrameType::Reply)
        return false;
    reply = std::get<Xpc::Reply>(frame.body);
    if (callId)
        *callId = frame.callId;
    return true;
}

bool RawSocket::closedWithoutReply() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0)
        return false;
    char byte;
    return ::recv(fd_.get(), &byte, 1, 0) <= 0;
}

bool RawSocket::silentFor(std::chrono::milliseconds time) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, int(time.count())) == 0;
}

void ServiceProcessTest::SetUp() {
    // The service inherits the environment: no proxy unless a test sets one.
    for (const char *name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    runtime_ = std::make_unique<RuntimeFolder>();
    net_ = std::make_unique<Net>();
}

void ServiceProcessTest::TearDown() {
    if (pid_t pid = listeningPid())
        started_.push_back(pid);
    for (pid_t pid : started_)
        endService(pid);
    net_.reset();
    runtime_.reset();
}

std::string ServiceProcessTest::httpsUrl(const std::string &path) const {
    return "https://localhost:" + std::to_string(net_->httpsPort()) + path;
}

bool ServiceProcessTest::waitForRequest(const std::string &needle) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        if (net_->countRequests(needle) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ServiceProcessTest::requestLog() const {
    std::string all;
    for (const std::string &line : net_->requestLog())
        all += line + "\n";
    return all;
}

Xpc::ServiceStart ServiceProcessTest::start(std::vector<std::string> extra) const {
    Xpc::ServiceStart s;
    s.executable = serviceExecutable();
    s.arguments = {"--idle", "60"};
    s.arguments.insert(s.arguments.end(), extra.begin(), extra.end());
    s.startTimeout = std::chrono::seconds(10);
    return s;
}

std::unique_ptr<Xpc::ServiceConnection> ServiceProcessTest::client(std::vector<std::string> extra) const {
    return std::make_unique<Xpc::ServiceConnection>(start(std::move(extra)));
}

pid_t ServiceProcessTest::listeningPid() {
    Xpc::Fd fd = Xpc::connectTo(socketPath());
    pid_t pid = 0;
    if (fd && Xpc::peerHasUid(fd.get(), ::geteuid(), &pid))
        return pid;
    return 0;
}

void ServiceProcessTest::endService(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitGone(pid)) << "service " << pid << " did not end";
}

} // namespace Vek::ServiceTest
