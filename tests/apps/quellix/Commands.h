#pragma once

// The host program's tests run it, its sample tool and FFmpeg's programs as a user would,
// and read what they wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "MediaReader.h"
#include "Picture.h"

namespace Vek::App::Test {

// The programs the tests start are checked for leaks at exit when built with the sanitizers.
// The libraries they load keep allocations for the process's lifetime (the OpenCL loader,
// PoCL and its compiler, Mesa's EGL, the dynamic loader, the media libraries' GLib and SRT,
// and the HEVC encoder, which keeps a block it never frees); the leak checker's walk of
// thread-local storage crashes once PoCL's compiler has loaded. The children get the same
// suppressions as the test programs, and no such walk.
class ChildLeakChecks {
public:
    ChildLeakChecks() {
        path_ = (std::filesystem::temp_directory_path() / ("quellix-lsan-" + std::to_string(::getpid()) + ".supp"))
                    .string();
        std::ofstream(path_) << "leak:libOpenCL.so\nleak:libpocl\nleak:libLLVM\nleak:libclang\nleak:libEGL_mesa\n"
                                "leak:swrast_dri\nleak:ld-linux-x86-64.so\nleak:_dlerror_run\n"
                                "leak:_dl_exception_create\nleak:libglib-2.0\nleak:libsrt\nleak:libx265\n";
        const char *given = std::getenv("LSAN_OPTIONS");
        const std::string options = std::string(given && *given ? std::string(given) + ":" : "") +
                                    "use_tls=0:print_suppressions=0:suppressions=" + path_;
        ::setenv("LSAN_OPTIONS", options.c_str(), 1);
    }
    ~ChildLeakChecks() { std::filesystem::remove(path_); }
    ChildLeakChecks(const ChildLeakChecks &) = delete;
    ChildLeakChecks &operator=(const ChildLeakChecks &) = delete;
    static void ensure() { static const ChildLeakChecks checks; }

private:
    std::string path_;
};

// Runs a command through the shell; answers its exit status and what it wrote to stderr.
inline std::pair<int, std::string> run(const std::string &command) {
    namespace fs = std::filesystem;
    ChildLeakChecks::ensure();
    const std::string err = fs::temp_directory_path() / ("quellix-e2e-err-" + std::to_string(::getpid()));
    const int rc = std::system((command + " 2>" + err).c_str());
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(err);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc), text};
}

// What a command wrote to stdout, its trailing line end removed.
inline std::string output(const std::string &command) {
    std::string text;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        ::pclose(p);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The sample clip and its clean original; no frames or size: the demo's own clip.
inline void makeSample(const std::string &flicker, const std::string &clean, int frames = 0,
                       const std::string &size = "") {
    std::string command = std::string(QUELLIX_SAMPLE) + " make " + flicker + " --clean " + clean;
    if (frames)
        command += " --frames " + std::to_string(frames) + " --size " + size;
    const auto [rc, err] = run(command);
    ASSERT_EQ(rc, 0) << err;
}

// Makes a fixture clip with the ffmpeg program.
inline void ffmpeg(const std::string &args) {
    const auto [rc, err] = run("ffmpeg -nostdin -v error -y " + args);
    ASSERT_EQ(rc, 0) << args << "\n" << err;
}

// The host program's render command, to which a test appends its files and options.
inline const std::string kQuellix = std::string(QUELLIX_BIN) + " render ";

inline std::size_t countLines(const std::string &text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// One value ffprobe reports, such as "stream=pix_fmt" of the first video stream or
// "format=duration".
inline std::string probe(const std::string &path, const std::string &entry) {
    return output("ffprobe -v error -select_streams v:0 -show_entries " + entry + " -of default=nw=1:nk=1 '" + path +
                  "'");
}

// The values ffprobe reports for every packet of the first video stream, one line each.
inline std::vector<std::string> packets(const std::string &path, const std::string &entries) {
    std::istringstream text(
        output("ffprobe -v error -select_streams v:0 -show_entries packet=" + entries + " -of csv=p=0 '" + path + "'"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

inline std::vector<Picture> readAll(const std::string &path, Depth depth = Depth::Float) {
    auto reader = MediaReader::open(path, depth);
    std::vector<Picture> frames;
    Picture p;
    while (reader->read(p))
        frames.push_back(p);
    return frames;
}

// Starts the host program with these arguments, its stderr going to `errors`.
inline pid_t startQuellix(const std::vector<std::string> &arguments, const std::string &errors) {
    ChildLeakChecks::ensure();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        std::vector<char *> argv{const_cast<char *>(QUELLIX_BIN)};
        for (const auto &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QUELLIX_BIN, argv.data());
        ::_exit(127);
    }
    return child;
}

// Waits until the process is writing its output into `folder`: a file it holds open there
// without a name, or a hidden file or folder of its own there. False after 30 seconds.
inline bool waitUntilWriting(pid_t pid, const std::string &folder) {
    namespace fs = std::filesystem;
    const std::string unnamed = fs::canonical(folder).string() + "/#";
    for (int i = 0; i < 600; ++i) {
        std::error_code ignored;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
            const std::string target = fs::read_symlink(e.path(), ignored).string();
            if (target.rfind(unnamed, 0) == 0)
                return true;
        }
        for (const auto &e : fs::directory_iterator(folder, ignored))
            if (e.path().filename().string().rfind(".", 0) == 0)
                return true;
        ::usleep(50000);
    }
    return false;
}

inline std::string readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace Vek::App::Test
