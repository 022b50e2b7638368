// The sample-clip tool as a user runs it: what it refuses, what a long clip costs, and the
// pixels it makes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Commands.h"
#include "TempDir.h"

namespace {

using namespace Vek::App::Test;
namespace fs = std::filesystem;

const std::string kSample = QUELLIX_SAMPLE;

TEST(SampleTool, RefusesBadValuesByNameWithWhatIsAllowed) {
    TempDir dir;
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"make OUT --depth 12", "--depth takes 8 or 16, not '12'"},
        {"make OUT --size 10x10x10", "--size takes WIDTHxHEIGHT, each 1 to 16384, not '10x10x10'"},
        {"make OUT --size 0x0", "--size takes WIDTHxHEIGHT, each 1 to 16384, not '0x0'"},
        {"make OUT --size 16385x8", "--size takes WIDTHxHEIGHT, each 1 to 16384, not '16385x8'"},
        {"make OUT --size 640", "--size takes WIDTHxHEIGHT, each 1 to 16384, not '640'"},
        {"make OUT --frames 0", "--frames takes a whole number from 1 to 100000, not '0'"},
        {"make OUT --frames 100001", "--frames takes a whole number from 1 to 100000, not '100001'"},
        {"make OUT --frames 1e3", "--frames takes a whole number from 1 to 100000, not '1e3'"},
        {"make OUT --frames", "--frames needs a value"},
        {"make OUT --fps 30", "unknown option '--fps'"},
        {"mix OUT", "unknown command 'mix' (make or measure)"},
    };
    const std::string out = dir / "out.mkv";
    for (const auto &c : cases) {
        std::string arguments = c.arguments;
        arguments.replace(arguments.find("OUT"), 3, out);
        SCOPED_TRACE(arguments);
        const auto [rc, err] = run(kSample + " " + arguments);
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(err, "quellix-sample: " + c.line + "\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The most frames the tool takes, in a clip whose frames are small: the first frame comes at
// once, and the scene sampled for the pan costs what a few frames do, not what the whole
// pan would (9 GB).
TEST(SampleTool, ALongClipStartsAtOnceInLittleMemory) {
    TempDir dir;
    ChildLeakChecks::ensure();
    const std::string pattern = dir / "f_%06d.png";
    const pid_t child = ::fork();
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        // A cap keeps a tool that would still take the memory from taking the machine's;
        // the sanitizer's own reservations would not fit under it.
        const rlimit cap{rlim_t(2) << 30, rlim_t(2) << 30};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        ::execl(kSample.c_str(), kSample.c_str(), "make", pattern.c_str(), "--frames", "100000", "--size", "16x16",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    auto framesWritten = [&] {
        int files = 0;
        std::error_code ignored;
        for (const auto &e : fs::recursive_directory_iterator(dir / "", ignored))
            files += e.is_regular_file(ignored) ? 1 : 0;
        return files;
    };
    int status = 0;
    bool exited = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (framesWritten() == 0 && std::chrono::steady_clock::now() < until) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int written = framesWritten();
    rusage usage{};
    if (!exited) {
        ::kill(child, SIGKILL);
        ::wait4(child, &status, 0, &usage);
    }
    EXPECT_FALSE(exited) << "the tool ended before its first frame, status " << status;
    EXPECT_GT(written, 0) << "no frame within 30 seconds";
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "kilobytes at most";
}

// The clip's pixels as the tool made them when it sampled the whole pan at once, over a
// clip long enough that the pan's samples are taken in several pieces.
TEST(SampleTool, ThePixelsStayAsPinned) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(makeSample(dir / "f.mkv", dir / "c.mkv", 1000, "33x17"));
    EXPECT_EQ(output("ffmpeg -v error -i " + dir / "f.mkv" + " -f md5 -"), "MD5=515b561c31a2b70f8719717d2a898aae");
    EXPECT_EQ(output("ffmpeg -v error -i " + dir / "c.mkv" + " -f md5 -"), "MD5=2376dfddcba807a7c35f66547b4b8d30");
}

} // namespace
