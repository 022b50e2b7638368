// What the host program writes and what it says when it cannot: outputs that exist, the
// names of output sequences, each frame's duration, write failures, and clips with frames
// that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "Commands.h"
#include "MediaReader.h"
#include "Render.h"
#include "TempDir.h"

using namespace Vek::App;
using namespace Vek::App::Test;
namespace fs = std::filesystem;

namespace {

const std::string kQuellix = std::string(QUELLIX_BIN) + " render ";

mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::size_t countLines(const std::string &text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

// An output that exists is kept and the render refused, as media tools do, unless -y or
// --overwrite is given; a file replaced keeps its mode.
TEST(QuellixOutputs, AnExistingOutputIsKeptUnlessReplacingIsAskedFor) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 4, "32x16");
    const struct {
        const char *name;   // the file there before
        std::string output; // what the render writes
        std::string range;
        mode_t mode;
    } cases[] = {
        {"old.mkv", dir / "old.mkv", "", 0444},
        {"one.png", dir / "one.png", " --range 1:1", 0600},
        {"seq_0002.png", dir / "seq_%04d.png", "", 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old = dir / c.name;
        std::ofstream(old) << "kept";
        ::chmod(old.c_str(), c.mode);
        const auto before = dir.entries();
        const auto [rc, err] = run(kQuellix + dir / "f.mkv" + " " + c.output + c.range + " --quiet");
        EXPECT_EQ(rc, 2) << err;
        EXPECT_NE(err.find("quellix: cannot write '" + old + "': it exists; give -y (or --overwrite) to replace it"),
                  std::string::npos)
            << err;
        EXPECT_EQ(countLines(err), 1u) << err;
        EXPECT_EQ(readBytes(old), "kept");
        EXPECT_EQ(dir.entries(), before);
        for (const char *flag : {" -y", " --overwrite"}) {
            SCOPED_TRACE(flag);
            const auto [again, said] = run(kQuellix + dir / "f.mkv" + " " + c.output + c.range + " --quiet" + flag);
            EXPECT_EQ(again, 0) << said;
            EXPECT_EQ(readBytes(old).rfind("kept", 0), std::string::npos);
            EXPECT_EQ(modeOf(old), c.mode);
        }
    }
}

// An output sequence numbers each frame as the clip does (and as the input sequence's names
// do), so that pieces rendered apart land beside one another.
TEST(QuellixOutputs, OutputSequencesNumberFramesAsTheClipDoes) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 8, "32x16");
    fs::create_directory(dir / "in");
    makeSample(dir / "in/s_%03d.png", dir / "t_%03d.png", 5, "32x16");
    for (int i = 4; i >= 0; --i)
        fs::rename(dir / ("in/s_00" + std::to_string(i) + ".png"), dir / ("in/s_" + std::to_string(120 + i) + ".png"));
    const struct {
        std::string input, output;
        std::vector<std::string> ranges;
        std::vector<std::string> names;
    } cases[] = {
        {dir / "f.mkv", "v_%04d.png", {"2:4"}, {"v_0002.png", "v_0003.png", "v_0004.png"}},
        {dir / "f.mkv",
         "w_%d.png",
         {"0:2", "3:7"},
         {"w_0.png", "w_1.png", "w_2.png", "w_3.png", "w_4.png", "w_5.png", "w_6.png", "w_7.png"}},
        {dir / "in/s_%03d.png", "x_%03d.png", {"1:2"}, {"x_121.png", "x_122.png"}},
        {dir / "in", "y_%03d.png", {"3:"}, {"y_123.png", "y_124.png"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        fs::create_directory(dir / "out");
        for (const auto &r : c.ranges) {
            const auto [rc, err] =
                run(kQuellix + c.input + " " + dir / ("out/" + c.output) + " --range " + r + " --quiet");
            ASSERT_EQ(rc, 0) << err;
        }
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir / "out"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        fs::remove_all(dir / "out");
    }
}

// Each frame of a clip of varying frame rate lasts as long as in the source, the last one
// too: the output runs exactly as long as the input, and a piece ends where the next begins.
TEST(QuellixOutputs, EachFrameLastsAsLongAsItsOwn) {
    TempDir dir;
    // 30 frames a second for 0.6 s, then 60; the last frame lasts 1/30 s.
    ffmpeg("-f lavfi -i testsrc=size=64x36:rate=30 -t 1.2 "
           "-vf \"settb=1/1000,setpts='if(lt(N,18),N/30,0.6+(N-18)/60)/TB'\" -fps_mode passthrough "
           "-enc_time_base:v 1:1000 -c:v libx264 -bf 0 " +
           dir / "vfr.mp4");
    const double length = std::stod(probe(dir / "vfr.mp4", "format=duration"));
    for (const char *name : {"out.mkv", "out.mp4"}) {
        SCOPED_TRACE(name);
        const auto [rc, err] = run(kQuellix + dir / "vfr.mp4" + " " + dir / name + " --set timeRadius=2 --quiet");
        ASSERT_EQ(rc, 0) << err;
        EXPECT_NEAR(std::stod(probe(dir / name, "format=duration")), length, 0.0015);
    }
    // Frame 30 is shown at 0.8 s.
    const auto [rc, err] = run(kQuellix + dir / "vfr.mp4" + " " + dir / "piece.mkv --range 0:29 --quiet");
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NEAR(std::stod(probe(dir / "piece.mkv", "format=duration")), 0.8, 0.0015);
}

// A write that fails part-way (here a file size limit) fails the render: status 1, one line
// that says why, and nothing left of the output.
TEST(QuellixOutputs, AWriteFailurePartWayFailsTheRenderAndLeavesNothing) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 12, "160x96");
    for (const char *name : {"out.mkv", "out_%02d.png"}) {
        SCOPED_TRACE(name);
        const auto before = dir.entries();
        const auto [rc, err] =
            run("ulimit -f 16 && " + kQuellix + dir / "f.mkv" + " " + dir / name + " --set timeRadius=1 --quiet");
        EXPECT_EQ(rc, 1) << err;
        EXPECT_NE(err.find("File too large; nothing was written"), std::string::npos) << err;
        EXPECT_EQ(countLines(err), 1u) << err;
        EXPECT_EQ(dir.entries(), before);
    }
}

// A sequence with a file cut short and a number missing: every good frame is written, the
// line names each frame that could not be read, and the status says the input is damaged.
TEST(QuellixOutputs, ASequenceWithHolesWritesEveryGoodFrameAndNamesTheOthers) {
    TempDir dir;
    fs::create_directory(dir / "in");
    makeSample(dir / "in/f_%04d.png", dir / "in/c_%04d.png", 12, "48x32");
    fs::resize_file(dir / "in/f_0004.png", fs::file_size(dir / "in/f_0004.png") / 2);
    fs::remove(dir / "in/f_0007.png");
    const std::string input = dir / "in/f_%04d.png";
    for (const char *name : {"out.mkv", "out_%04d.png"}) {
        SCOPED_TRACE(name);
        fs::create_directory(dir / "out");
        const auto [rc, err] = run(kQuellix + input + " " + dir / (std::string("out/") + name) + " --quiet");
        EXPECT_EQ(rc, kIncompleteStatus) << err;
        EXPECT_NE(err.find("quellix: '" + input + "' is damaged: 2 of its 12 frames could not be read (" +
                           dir / "in/f_0004.png cannot be read, " +
                           dir / "in/f_0007.png is missing); the 10 that could "
                                 "are written"),
                  std::string::npos)
            << err;
        EXPECT_EQ(countLines(err), 1u) << err;
        EXPECT_EQ(readAll(dir / (std::string("out/") + name), Depth::U8).size(), 10u);
        if (std::string(name) == "out_%04d.png") {
            EXPECT_FALSE(fs::exists(dir / "out/out_0004.png"));
            EXPECT_FALSE(fs::exists(dir / "out/out_0007.png"));
            EXPECT_TRUE(fs::exists(dir / "out/out_0011.png"));
        }
        fs::remove_all(dir / "out");
    }
}

// A run that dies leaves nothing of its output that a user could see: a video file is
// written without a name until it is complete, and the fatal signals the process can catch
// remove an image sequence's hidden folder before the signal ends the process.
TEST(QuellixOutputs, ARunThatDiesLeavesNothing) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 200, "320x180");
    fs::create_directory(dir / "out");
    const struct {
        const char *output;
        int signal;
    } cases[] = {
        {"out.mkv", SIGABRT},     {"out.mkv", SIGKILL},     {"out_%03d.png", SIGABRT}, {"out_%03d.png", SIGSEGV},
        {"out_%03d.png", SIGBUS}, {"out_%03d.png", SIGHUP}, {"out_%03d.png", SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + strsignal(c.signal));
        const pid_t child =
            startQuellix({"render", dir / "f.mkv", dir / ("out/" + std::string(c.output)), "--quiet"}, dir / "err");
        ASSERT_GT(child, 0);
        EXPECT_TRUE(waitUntilWriting(child, dir / "out"));
        ::kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.signal == SIGTERM) {
            // Asked to end, the render stops as for an interrupt.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir / "out"))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}
