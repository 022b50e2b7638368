/*
 * Runs a Python script as a child process and talks to it through two pipes: its first output line
 * is JSON with the ports and paths that the other methods use, and closing its input tells it to
 * end. Pages and the request log pass through files in the temporary folder.
 */
#include "support/NetFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Vek::Test {

namespace {

// The quotes around the key keep "http" from matching "https" or "wrong_https".
int jsonInt(const std::string &json, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": *([0-9]+)")))
        throw std::runtime_error("net fixture: no " + key);
    return std::stoi(match[1]);
}

std::string jsonText(const std::string &json, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": *\"([^\"]*)\"")))
        throw std::runtime_error("net fixture: no " + key);
    return match[1];
}

} // namespace

NetFixture::NetFixture() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quellix-net-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("net fixture: mkdtemp failed");
    folder_ = pattern;

    int in[2], out[2];
    // Close-on-exec keeps the spare ends out of the child. If it held a copy of in[1], its input
    // would never end and stop() would have to kill it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("net fixture: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = QUELLIX_PYTHON, script = QUELLIX_NET_FIXTURE, dirFlag = "--dir";
    char *argv[] = {python.data(), script.data(), dirFlag.data(), folder_.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, so that reading sees the end of output if the child dies.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    if (spawned != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("net fixture: cannot start python");
    }
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        // Reads byte by byte up to the line break. The 60 seconds apply to each byte, not to the
        // whole line.
        if (poll(&fd, 1, 60000) <= 0 || read(out[0], &c, 1) != 1)
            break;
        line += c;
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
        // Called by hand, since a constructor that throws does not run its destructor.
        stop();
        throw std::runtime_error("net fixture: the servers did not start");
    }
    http_ = jsonInt(line, "http");
    https_ = jsonInt(line, "https");
    wrongHttps_ = jsonInt(line, "wrong_https");
    proxy_ = jsonInt(line, "proxy");
    authProxy_ = jsonInt(line, "auth_proxy");
    ca_ = jsonText(line, "ca");
    log_ = jsonText(line, "log");
    docroot_ = jsonText(line, "docroot");
}

NetFixture::~NetFixture() {
    // The servers go first, so that they no longer use the folder when it is removed.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// May be called repeatedly: both members return to -1 once dealt with.
void NetFixture::stop() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        // The servers end when their input closes; a stuck one is killed.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            // 100 waits of 50 ms give the child about 5 seconds.
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        // Collects the killed child, which would otherwise stay as a zombie.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string NetFixture::httpUrl(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
}

std::string NetFixture::connectTo(const std::string &host) const {
    return host + ":443:127.0.0.1:" + std::to_string(https_);
}

std::string NetFixture::proxyUrl(bool withAuth) const {
    return "http://127.0.0.1:" + std::to_string(withAuth ? authProxy_ : proxy_);
}

void NetFixture::writePage(const std::string &path, const std::string &content) const {
    // relative_path drops the leading slash; joined as it is, "/a.txt" would replace docroot_.
    const std::filesystem::path file = std::filesystem::path(docroot_) / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    const std::string temporary = file.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary) << content;
    // Renaming a finished file means a server never reads a half-written page.
    std::filesystem::rename(temporary, file);
}

void NetFixture::removePage(const std::string &path) const {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(docroot_) / std::filesystem::path(path).relative_path(), ignored);
}

std::vector<std::string> NetFixture::requestLog() const {
    std::vector<std::string> lines;
    // Read afresh on each call; a missing log gives an empty list.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

int NetFixture::countRequests(const std::string &needle) const {
    int count = 0;
    for (const auto &line : requestLog())
        count += line.find(needle) != std::string::npos;
    return count;
}

} // namespace Vek::Test
