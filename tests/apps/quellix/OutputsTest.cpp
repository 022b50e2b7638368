// What the host program writes and what it says when it cannot: outputs that exist, the
// names of output sequences, each frame's duration, write failures, and clips with frames
// that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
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

namespace {

double psnr8(const std::vector<Picture> &a, const std::vector<Picture> &b) {
    double sum = 0, n = 0;
    for (std::size_t f = 0; f < a.size() && f < b.size(); ++f)
        for (std::size_t i = 0; i < a[f].pixels.size(); ++i)
            if (i % 4 != 3) {
                const double d = double(a[f].pixels[i]) - b[f].pixels[i];
                sum += d * d;
                n += 1;
            }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / n));
}

} // namespace

// Lossless Matroska keeps the source's colour model and chroma layout at the working depth,
// with alpha only when the source has it; .mp4 and .mov get 4:2:0 H.264 for 8-bit sources
// and 10-bit HEVC for deeper ones, which players take.
TEST(QuellixOutputs, EachContainerGetsWhatItsUsersPlay) {
    TempDir dir;
    const std::string source = "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 6 ";
    ffmpeg(source + "-pix_fmt yuv420p -c:v libx264 " + dir / "yuv420.mp4");
    ffmpeg(source + "-pix_fmt yuv420p10le -c:v ffv1 " + dir / "yuv420p10.mkv");
    ffmpeg(source + "-pix_fmt yuv422p10le -c:v prores_ks " + dir / "yuv422p10.mov");
    ffmpeg(source + "-pix_fmt rgb24 -c:v ffv1 " + dir / "rgb.mkv");
    ffmpeg(source + "-pix_fmt yuva420p -c:v ffv1 " + dir / "yuva.mkv");
    ffmpeg(source + "-pix_fmt rgba -c:v png " + dir / "rgba.mov");
    const struct {
        const char *input, *output, *stream;
    } cases[] = {
        {"yuv420.mp4", "o.mkv", "ffv1\nyuv420p"},
        {"yuv420.mp4", "o.mp4", "h264\nyuv420p"},
        {"yuv420.mp4", "o.mov", "h264\nyuv420p"},
        {"yuv420p10.mkv", "o.mkv", "ffv1\nyuv420p16le"},
        {"yuv420p10.mkv", "o.mp4", "hevc\nyuv420p10le"},
        {"yuv422p10.mov", "o.mkv", "ffv1\nyuv422p16le"},
        {"yuv422p10.mov", "o.mov", "hevc\nyuv420p10le"},
        {"rgb.mkv", "o.mkv", "ffv1\nbgr0"},
        {"rgb.mkv", "o.mp4", "h264\nyuv420p"},
        {"yuva.mkv", "o.mkv", "ffv1\nyuva420p"},
        {"rgba.mov", "o.mkv", "ffv1\nbgra"},
        {"rgba.mov", "o.mp4", "h264\nyuv420p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        const auto [rc, err] = run(kQuellix + dir / c.input + " " + dir / c.output + " --set timeRadius=1 --quiet -y");
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(probe(dir / c.output, "stream=codec_name,pix_fmt"), c.stream);
        if (std::string(c.stream).rfind("hevc", 0) == 0) {
            EXPECT_EQ(probe(dir / c.output, "stream=codec_tag_string"), "hvc1");
        }
    }
    // The lossy choice stays close to the lossless one (4:2:0 chroma of a sharp test picture
    // included).
    for (const char *name : {"o.mkv", "o.mp4"}) {
        const auto [rc, err] = run(kQuellix + dir / "yuv420.mp4" + " " + dir / name + " --set timeRadius=1 --quiet -y");
        ASSERT_EQ(rc, 0) << err;
    }
    EXPECT_GT(psnr8(readAll(dir / "o.mkv", Depth::U8), readAll(dir / "o.mp4", Depth::U8)), 35.0);
}

// --codec, --pix-fmt and --codec-option choose otherwise; what the encoder or the container
// cannot take is refused with one line, and nothing is written.
TEST(QuellixOutputs, CodecPixelFormatAndOptionsAreTakenOrRefused) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 4, "48x32");
    const std::string in = dir / "f.mkv";
    const struct {
        std::string args;
        const char *stream;  // what the output holds when it is written
        const char *refusal; // else the line
    } cases[] = {
        {"o.mkv --codec libx264", "h264\nyuv420p", nullptr},
        {"o.mp4 --pix-fmt yuv444p", "h264\nyuv444p", nullptr},
        {"o.mp4 --codec-option crf=30 --codec-option preset=fast", "h264\nyuv420p", nullptr},
        {"o.mkv --codec ffv1 --pix-fmt gbrp16le", "ffv1\ngbrp16le", nullptr},
        {"o_%d.png --pix-fmt rgb24", "png\nrgb24", nullptr},
        {"o.mp4 --codec ffv1", nullptr, "the mp4 format cannot hold ffv1 video"},
        {"o.mp4 --codec nonesuch", nullptr, "--codec: no video encoder is named 'nonesuch'"},
        {"o.mp4 --codec aac", nullptr, "--codec: no video encoder is named 'aac'"},
        {"o.mp4 --pix-fmt rgb24", nullptr, "the libx264 encoder cannot take rgb24 (it takes yuv420p"},
        {"o.mp4 --pix-fmt nonesuch", nullptr, "--pix-fmt: no pixel format is named 'nonesuch'"},
        {"o.mp4 --codec-option nonesuch=1", nullptr, "the libx264 encoder has no option 'nonesuch'"},
        {"o.mp4 --codec-option crf=much", nullptr, "the libx264 encoder's option 'crf' cannot be 'much'"},
        {"o.mp4 --codec-option preset=nonesuch", nullptr, "the libx264 encoder refused the frames in yuv420p"},
        {"o.mp4 --codec-option crf", nullptr, "--codec-option takes KEY=VALUE, not 'crf'"},
        {"o.png --range 0:0 --codec png", nullptr, "--codec is for video files"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        fs::create_directory(dir / "out");
        const auto [rc, err] = run(kQuellix + in + " " + dir / "out/" + c.args + " --set timeRadius=1 --quiet");
        if (c.stream) {
            EXPECT_EQ(rc, 0) << err;
            const std::string name = c.args.substr(0, c.args.find(' '));
            EXPECT_EQ(probe(dir / ("out/" + (name == "o_%d.png" ? std::string("o_0.png") : name)),
                            "stream=codec_name,pix_fmt"),
                      c.stream);
        } else {
            EXPECT_EQ(rc, 2) << err;
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            EXPECT_EQ(countLines(err), 1u) << err;
            EXPECT_TRUE(fs::is_empty(dir / "out"));
        }
        fs::remove_all(dir / "out");
    }
}

// What an output cannot keep is said, one warning each: alpha that the encoder's format has
// no place for (when it is not opaque throughout), and an interlaced field order, which is
// kept where the container or the stream holds it.
TEST(QuellixOutputs, LossesAreWarnedAndTheFieldOrderKeptWhereItCanBe) {
    TempDir dir;
    const std::string source = "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 6 ";
    ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=25,format=rgba,colorchannelmixer=aa=0.5 -frames:v 6 -c:v png " +
           dir / "alpha.mov");
    ffmpeg(source + "-pix_fmt rgba -c:v png " + dir / "opaque.mov");
    ffmpeg(source + "-field_order bb -flags +ildct+ilme -c:v ffv1 " + dir / "bottom.mkv");
    ffmpeg(source + "-c:v ffv1 " + dir / "plain.mkv");
    const std::string alpha = "warning: the alpha channel is dropped: libx264 in yuv420p has none";
    const std::string order = "warning: the interlaced field order (bottom field first) is not kept";
    const struct {
        const char *input, *output;
        const char *warning;    // or none
        const char *fieldOrder; // as ffprobe reports it, or none
    } cases[] = {
        {"alpha.mov", "o.mkv", nullptr, nullptr},
        {"alpha.mov", "o.mp4", alpha.c_str(), nullptr},
        {"alpha.mov", "o.mov", alpha.c_str(), nullptr},
        {"bottom.mkv", "o.mkv", nullptr, "bb"},
        {"bottom.mkv", "o.mov", nullptr, "bb"},
        {"bottom.mkv", "o.mp4", nullptr, "bb"},
        {"bottom.mkv", "o.avi", order.c_str(), nullptr},
        {"bottom.mkv", "o_%d.png", order.c_str(), nullptr},
        {"plain.mkv", "o.mp4", nullptr, nullptr},
        // An alpha channel that is opaque throughout loses nothing.
        {"opaque.mov", "o.mp4", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        fs::create_directory(dir / "out");
        const auto [rc, err] = run(kQuellix + dir / c.input + " " + dir / ("out/" + std::string(c.output)) +
                                   " --set timeRadius=1 --quiet");
        EXPECT_EQ(rc, 0) << err;
        if (c.warning) {
            EXPECT_NE(err.find("quellix: " + std::string(c.warning)), std::string::npos) << err;
            EXPECT_EQ(countLines(err), 1u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.fieldOrder) {
            EXPECT_EQ(probe(dir / ("out/" + std::string(c.output)), "stream=field_order"), c.fieldOrder);
        }
        fs::remove_all(dir / "out");
    }
}
