// The host program end to end, through the real plug-in library: deflickering the sample
// clip, pass-through and identity, the frames a render is given, working depths, parallel
// renders, cancel, and the errors a user meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Commands.h"
#include "FlickerMeasure.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "Render.h"
#include "Settings.h"
#include "TempDir.h"

using namespace Vek::App;
using namespace Vek::App::Test;
namespace fs = std::filesystem;

namespace {

FlickerFigures flickerOf(const std::vector<Picture> &frames) {
    FlickerMeasure m;
    for (const auto &f : frames)
        m.add(f);
    return m.figures();
}

double psnr(const std::vector<Picture> &a, const std::vector<Picture> &b) {
    double sum = 0, n = 0;
    for (std::size_t f = 0; f < a.size() && f < b.size(); ++f)
        for (int y = 0; y < a[f].height; ++y) {
            const auto *p = reinterpret_cast<const float *>(a[f].row(y));
            const auto *q = reinterpret_cast<const float *>(b[f].row(y));
            for (int i = 0; i < 4 * a[f].width; ++i)
                if (i % 4 != 3) {
                    sum += double(p[i] - q[i]) * double(p[i] - q[i]);
                    n += 1;
                }
        }
    return 10.0 * std::log10(1.0 / (sum / n));
}

// One render through the plug-in library in this process; its output replaces the last.
int render(RenderOptions o, RenderStats *stats = nullptr) {
    o.plugin = pluginPath();
    o.quiet = true;
    o.overwrite = true;
    CommandLineHost host(o.threads ? o.threads : 4, o.depth.value_or(Depth::U8), o.bands);
    Instance instance(host, o.plugin);
    applySettings(host, instance, o);
    return renderClip(host, instance, o, stats);
}

// The options of a render of dir's f.mkv into out.mkv on `threads` workers, `jobs` at once.
RenderOptions sampleRender(const TempDir &dir, int threads, int jobs) {
    RenderOptions o;
    o.input = dir / "f.mkv";
    o.output = dir / "out.mkv";
    o.threads = threads;
    o.jobs = jobs;
    return o;
}

} // namespace

TEST(Quellix, SampleClipFlickersFarLessAfterwards) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv");
    const auto input = readAll(dir / "f.mkv"), clean = readAll(dir / "c.mkv");
    for (const char *preset : {"", "Rolling Bands 2"}) {
        SCOPED_TRACE(preset);
        RenderOptions o;
        o.input = dir / "f.mkv";
        o.output = dir / "out.mkv";
        o.preset = preset;
        ASSERT_EQ(render(o), 0);
        const auto output = readAll(dir / "out.mkv");
        ASSERT_EQ(output.size(), input.size());
        EXPECT_LT(flickerOf(output).flicker * 5, flickerOf(input).flicker);
        EXPECT_GT(psnr(output, clean), psnr(input, clean) + 3.0);
    }
}

TEST(Quellix, StillClipIsUnchangedAndRadiusZeroPassesThrough) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 12, "64x40");
    // A clip of one frame repeated.
    {
        const auto frames = readAll(dir / "c.mkv", Depth::U8);
        auto w = MediaWriter::create(OutputSpec{dir / "still.mkv", 64, 40, Depth::U8, Rational{25, 1}, {}});
        for (int i = 0; i < 12; ++i)
            w->write(frames[0]);
        w->commit();
    }
    RenderOptions o;
    o.input = dir / "still.mkv";
    o.output = dir / "still-out.mkv";
    ASSERT_EQ(render(o), 0);
    const auto in = readAll(dir / "still.mkv", Depth::U8), out = readAll(dir / "still-out.mkv", Depth::U8);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t f = 0; f < in.size(); ++f)
        for (std::size_t i = 0; i < in[f].pixels.size(); ++i)
            ASSERT_LE(std::abs(int(in[f].pixels[i]) - int(out[f].pixels[i])), 1) << "frame " << f << " byte " << i;

    o.input = dir / "f.mkv";
    o.output = dir / "same.mkv";
    o.sets = {{"timeRadius", "0"}};
    ASSERT_EQ(render(o), 0);
    const auto a = readAll(dir / "f.mkv", Depth::U8), b = readAll(dir / "same.mkv", Depth::U8);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t f = 0; f < a.size(); ++f)
        EXPECT_EQ(a[f].pixels, b[f].pixels) << "frame " << f;
}

// At radius 3 the window of decoded frames (11 at two jobs) is shorter than the clip and
// slides along it: a render that started too far beyond the lowest one still rendering
// would find its last neighbours already outside the window.
TEST(Quellix, EachRenderGetsExactlyItsScheduledNeighboursAndEveryFrameIsDecodedOnce) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 20, "48x32");
    struct Case {
        std::vector<std::pair<std::string, std::string>> sets;
        int radius;
    } cases[] = {
        {{{"timeRadius", "8"}}, 8}, {{{"timeRadius", "3"}}, 3}, {{{"render", "1"}}, 1}, {{{"render", "2"}}, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.radius);
        RenderOptions o;
        o.input = dir / "f.mkv";
        o.output = dir / "out.mkv";
        o.sets = c.sets;
        o.jobs = 2;
        RenderStats stats;
        ASSERT_EQ(render(o, &stats), 0);
        EXPECT_EQ(stats.decoded, 20);
        EXPECT_EQ(stats.written, 20);
        for (const auto &[frame, asked] : stats.asked) {
            std::set<double> delivered, expected;
            for (const auto &[t, got] : asked) {
                if (got) {
                    EXPECT_TRUE(delivered.insert(t).second) << "frame " << frame << " got " << t << " twice";
                }
            }
            for (int d = -c.radius; d <= c.radius; ++d)
                if (d != 0 && frame + d >= 0 && frame + d < 20)
                    expected.insert(double(frame + d));
            if (c.radius > 1) {
                EXPECT_EQ(delivered, expected) << "frame " << frame;
            } else {
                // The diagnostic modes schedule both neighbours and use what they need.
                EXPECT_FALSE(delivered.empty()) << "frame " << frame;
                for (double t : delivered)
                    EXPECT_TRUE(expected.count(t)) << "frame " << frame << " got " << t;
            }
        }
    }
}

// The same clip given to the plug-in as 8-bit, 16-bit and float frames.
TEST(Quellix, DepthsAgree) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 10, "64x40");
    std::vector<std::vector<Picture>> results;
    for (Depth d : {Depth::U8, Depth::U16, Depth::Float}) {
        RenderOptions o;
        o.input = dir / "f.mkv";
        o.output = dir / "out.mkv";
        o.depth = d;
        ASSERT_EQ(render(o), 0);
        results.push_back(readAll(dir / "out.mkv"));
    }
    for (std::size_t k = 1; k < results.size(); ++k)
        for (std::size_t f = 0; f < results[0].size(); ++f)
            for (int y = 0; y < 40; ++y)
                for (int i = 0; i < 4 * 64; ++i) {
                    const float a = reinterpret_cast<const float *>(results[0][f].row(y))[i];
                    const float b = reinterpret_cast<const float *>(results[k][f].row(y))[i];
                    ASSERT_NEAR(a, b, 2.5f / 255.0f) << "depth " << k << " frame " << f;
                }
}

// Frames rendered four at a time share the plug-in instance, the decoder's window and the
// writer: they must come out as the same bytes as one at a time. (The ThreadSanitizer
// build runs this too: see the README.)
TEST(Quellix, ParallelRendersGiveTheSameFrames) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 14, "72x40");
    RenderOptions o;
    o.input = dir / "f.mkv";
    o.output = dir / "one.mkv";
    o.sets = {{"timeRadius", "3"}};
    ASSERT_EQ(render(o), 0);
    o.output = dir / "four.mkv";
    o.jobs = 4;
    RenderStats stats;
    ASSERT_EQ(render(o, &stats), 0);
    EXPECT_EQ(stats.decoded, 14);
    const auto one = readAll(dir / "one.mkv", Depth::U8), four = readAll(dir / "four.mkv", Depth::U8);
    ASSERT_EQ(one.size(), 14u);
    ASSERT_EQ(four.size(), one.size());
    for (std::size_t f = 0; f < one.size(); ++f)
        EXPECT_EQ(one[f].pixels, four[f].pixels) << "frame " << f;
}

TEST(Quellix, ImageSequenceInVideoOutAndBack) {
    TempDir dir;
    makeSample(dir / "f_%03d.png", dir / "c_%03d.png", 6, "40x24");
    RenderOptions o;
    o.input = dir / "f_%03d.png";
    o.output = dir / "out.mkv";
    o.sets = {{"timeRadius", "2"}};
    ASSERT_EQ(render(o), 0);
    o.input = dir / "out.mkv";
    o.output = dir / "back_%03d.png";
    o.sets = {{"timeRadius", "0"}};
    ASSERT_EQ(render(o), 0);
    EXPECT_EQ(readAll(dir / "out.mkv", Depth::U8).size(), 6u);
    const auto a = readAll(dir / "out.mkv", Depth::U8), b = readAll(dir / "back_%03d.png", Depth::U8);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t f = 0; f < a.size(); ++f)
        EXPECT_EQ(a[f].pixels, b[f].pixels);
}

TEST(Quellix, BadInputGetsOneLineAndStatusTwoWithNothingWritten) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 3, "16x16");
    makeSample(dir / "s_%d.png", dir / "t_%d.png", 1, "16x16");
    makeSample(dir / "u_%d.png", dir / "v_%d.png", 1, "20x16");
    fs::rename(dir / "u_0.png", dir / "s_1.png");
    std::ofstream(dir / "text.txt") << "no video here";
    std::ofstream(dir / "keep.png") << "an old picture";
    {
        // A clip with a header and no frames.
        auto w = MediaWriter::create(OutputSpec{dir / "empty.mkv", 16, 16, Depth::U8, Rational{25, 1}, {}});
        w->commit();
    }
    const std::string q = QUELLIX_BIN;
    const std::string f = dir / "f.mkv", out = dir / "out.mkv";
    const struct {
        std::string args;
        std::string message; // names the file and says why
    } cases[] = {
        {"render " + dir / "missing.mkv" + " " + out, "the input '" + dir / "missing.mkv" + "' does not exist"},
        {"render " + dir / "text.txt" + " " + out, "cannot open '" + dir / "text.txt" + "': Invalid data"},
        {"render " + dir / "s_%d.png" + " " + out, "frame size changes from 16x16 to 20x16"},
        {"render " + dir / "empty.mkv" + " " + out, "'" + dir / "empty.mkv" + "' holds no frame"},
        {"render " + f + " " + out + " --range 7:9", "the range 7:9 holds no frame of '" + f + "'"},
        {"render " + f + " " + out + " --preset nonesuch", "unknown preset 'nonesuch'"},
        {"render " + f + " " + out + " --preset 1",
         "'--- Faster ---' (preset 1) is a heading of the preset menu, not a preset"},
        {"render " + f + " " + out + " --preset '--- Slower (camera/subject motion) ---'",
         "'--- Slower (camera/subject motion) ---' (preset 9) is a heading of the preset menu"},
        {"render " + f + " " + out + " --set nonesuch=1", "unknown parameter 'nonesuch'"},
        {"render " + f + " " + out + " --set timeRadius=99", "timeRadius must be"},
        {"render " + f + " " + out + " --set blurRadius=abc", "blurRadius must be a number"},
        {"render " + f + " " + dir / "no/such/folder.mkv",
         "cannot write '" + dir / "no/such/folder.mkv" + "': No such"},
        {"render " + f, "render takes an INPUT and an OUTPUT"},
        {"render " + f + " " + f, "cannot write '" + f + "': it is a file of the input"},
        {"render " + dir / "s_%d.png" + " " + dir / "s_%d.png",
         "cannot write '" + dir / "s_0.png" + "': it is a file of the input"},
        {"render " + f + " " + dir / "keep.png", "cannot write '" + dir / "keep.png" + "': one image holds one frame"},
        {"render " + f + " " + dir / "out.y4m",
         "cannot write '" + dir / "out.y4m" + "': raw YUV4MPEG video (.y4m) is not written; give .mkv"},
        {"render " + f + " " + dir / "x.wav", "cannot write '" + dir / "x.wav" + "': the wav format cannot hold video"},
        {"render " + f + " " + dir / "list.m3u8",
         "cannot write '" + dir / "list.m3u8" + "': the hls format writes several files"},
        {"render " + f + " " + dir / "seq_%d.mkv",
         "cannot write '" + dir / "seq_%d.mkv" + "': an image sequence needs an image extension"},
    };
    const auto before = dir.entries();
    const std::string keep = readBytes(dir / "keep.png");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto [rc, err] = run(q + " " + c.args);
        EXPECT_EQ(rc, 2);
        EXPECT_NE(err.find("quellix: " + c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Nothing written, no temporary file left, nothing replaced.
        EXPECT_EQ(dir.entries(), before);
        EXPECT_EQ(readBytes(dir / "keep.png"), keep);
    }
}

TEST(Quellix, InterruptLeavesNoOutput) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 200, "320x180");
    const std::string out = dir / "out.mkv";
    const std::string errors = dir / "stderr.txt";
    const pid_t child = startQuellix({"render", dir / "f.mkv", out, "--quiet"}, errors);
    ASSERT_GE(child, 0);
    // Wait until the render has begun writing its output, then interrupt it.
    EXPECT_TRUE(waitUntilWriting(child, fs::path(out).parent_path()));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Stopped by the interrupt, not failed at the start.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string err = readBytes(errors);
    EXPECT_NE(err.find("quellix: cancelled; nothing was written"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out));
    for (const auto &e : fs::directory_iterator(fs::path(out).parent_path()))
        EXPECT_EQ(e.path().filename().string().find("out.mkv"), std::string::npos) << e.path();
}

// A clip rendered in pieces by --range joins up exactly as the whole: frames outside the
// range but inside the clip serve as neighbours.
TEST(Quellix, PiecesJoinedEqualTheWholeBitForBit) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 14, "64x36");
    RenderOptions o;
    o.input = dir / "f.mkv";
    o.output = dir / "whole.mkv";
    o.sets = {{"timeRadius", "3"}};
    ASSERT_EQ(render(o), 0);
    const auto whole = readAll(dir / "whole.mkv", Depth::U8);
    ASSERT_EQ(whole.size(), 14u);
    std::vector<Picture> joined;
    for (const auto &[first, last] : {std::pair{0, 4}, std::pair{5, 9}, std::pair{10, 13}}) {
        o.first = first;
        o.last = last;
        o.output = dir / ("piece" + std::to_string(first) + ".mkv");
        o.jobs = 2;
        RenderStats stats;
        ASSERT_EQ(render(o, &stats), 0);
        EXPECT_EQ(stats.written, last - first + 1);
        for (auto &p : readAll(o.output, Depth::U8))
            joined.push_back(std::move(p));
    }
    ASSERT_EQ(joined.size(), whole.size());
    for (std::size_t f = 0; f < whole.size(); ++f)
        EXPECT_EQ(joined[f].pixels, whole[f].pixels) << "frame " << f;
}

// The working depth follows the source unless --depth is given; a deeper source passes
// through (Time Radius 0) with every one of its bits.
TEST(Quellix, WorkingDepthFollowsTheInput) {
    TempDir dir;
    Picture deep;
    deep.allocate(16, 8, Depth::U16);
    for (std::size_t i = 0; i < deep.pixels.size() / 2; ++i)
        reinterpret_cast<std::uint16_t *>(deep.pixels.data())[i] = std::uint16_t(i * 263 + 1);
    {
        auto w = MediaWriter::create(OutputSpec{dir / "deep_%d.png", 16, 8, Depth::U16, Rational{25, 1}, {}});
        for (int f = 0; f < 3; ++f)
            w->write(deep);
        w->commit();
    }
    ffmpeg("-f lavfi -i testsrc=size=64x36:rate=25 -frames:v 3 -pix_fmt yuv444p10le -c:v ffv1 " + dir / "ten.mkv");
    makeSample(dir / "eight.mkv", dir / "c.mkv", 3, "16x8");
    const struct {
        const char *input;
        std::optional<Depth> given;
        Depth working;
    } cases[] = {{"deep_%d.png", std::nullopt, Depth::U16},
                 {"ten.mkv", std::nullopt, Depth::U16},
                 {"eight.mkv", std::nullopt, Depth::U8},
                 {"deep_%d.png", Depth::U8, Depth::U8},
                 {"eight.mkv", Depth::Float, Depth::Float}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        RenderOptions o;
        o.input = dir / c.input;
        o.output = dir / "out_%d.png";
        o.depth = c.given;
        o.sets = {{"timeRadius", "0"}};
        RenderStats stats;
        ASSERT_EQ(render(o, &stats), 0);
        EXPECT_EQ(stats.depth, c.working);
    }
    RenderOptions o;
    o.input = dir / "deep_%d.png";
    o.output = dir / "back_%d.png";
    o.sets = {{"timeRadius", "0"}};
    ASSERT_EQ(render(o), 0);
    const auto back = readAll(dir / "back_%d.png", Depth::U16);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].pixels, deep.pixels);
}

// Each frame keeps the time it is shown at, so the sound stays with the pictures.
TEST(Quellix, VariableFrameRateKeepsEveryFramesTime) {
    TempDir dir;
    ffmpeg("-f lavfi -i testsrc=size=64x36:rate=30 -f lavfi -i sine=frequency=440:duration=1.2 -t 1.2 "
           "-vf \"settb=1/1000,setpts='if(lt(N,18),N/30,0.6+(N-18)/60)/TB'\" -fps_mode passthrough "
           "-enc_time_base:v 1:1000 -c:v ffv1 -c:a flac " +
           dir / "vfr.mkv");
    RenderOptions o;
    o.input = dir / "vfr.mkv";
    o.output = dir / "out.mkv";
    o.sets = {{"timeRadius", "2"}};
    ASSERT_EQ(render(o), 0);
    const auto in = readAll(dir / "vfr.mkv", Depth::U8), out = readAll(dir / "out.mkv", Depth::U8);
    ASSERT_EQ(out.size(), in.size());
    ASSERT_GT(in.size(), 40u);
    // The source runs at 30 frames a second, then at 60.
    EXPECT_NEAR(in[2].seconds - in[1].seconds, 1.0 / 30, 0.0015);
    EXPECT_NEAR(in[30].seconds - in[29].seconds, 1.0 / 60, 0.0015);
    for (std::size_t f = 0; f < in.size(); ++f)
        EXPECT_NEAR(out[f].seconds, in[f].seconds, 0.0005) << "frame " << f;
    EXPECT_EQ(MediaReader::open(dir / "out.mkv", Depth::U8)->audioTracks().size(), 1u);
}

// The source's pixel shape and colour description pass to the output, and sound goes into
// every container that takes it.
TEST(Quellix, OutputsCarryPixelShapeColourAndSound) {
    TempDir dir;
    ffmpeg("-f lavfi -i testsrc=size=64x36:rate=25 -f lavfi -i sine=frequency=440:duration=0.4 -t 0.4 "
           "-vf setsar=32/27 -color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:v ffv1 -c:a aac " +
           dir / "src.mkv");
    for (const char *name : {"out.mkv", "out.ts", "out.m2ts", "out.mp4"}) {
        SCOPED_TRACE(name);
        RenderOptions o;
        o.input = dir / "src.mkv";
        o.output = dir / name;
        o.sets = {{"timeRadius", "1"}};
        ASSERT_EQ(render(o), 0);
        auto r = MediaReader::open(dir / name, Depth::U8);
        EXPECT_EQ(r->audioTracks().size(), 1u);
        if (std::string(name) == "out.mkv" || std::string(name) == "out.mp4") {
            EXPECT_EQ(r->tags().sampleAspectNum, 32);
            EXPECT_EQ(r->tags().sampleAspectDen, 27);
            EXPECT_EQ(r->tags().primaries, 1); // BT.709
            EXPECT_EQ(r->tags().transfer, 1);
        }
    }
}

// A damaged clip gives every frame that can be read, a line that says how many could not,
// and a status that is not a clean run's.
TEST(Quellix, DamagedClipWritesWhatCanBeReadAndSaysSo) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 30, "64x36");
    fs::resize_file(dir / "f.mkv", fs::file_size(dir / "f.mkv") * 2 / 5);
    // H.264 with sound that starts before the pictures: the file runs longer than its video.
    ffmpeg("-f lavfi -i testsrc=size=160x96:rate=25 -f lavfi -i sine=frequency=440:duration=3 -frames:v 75 "
           "-c:v libx264 -g 10 -c:a aac " +
           dir / "h.mkv");
    {
        std::fstream damage(dir / "h.mkv", std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(std::streamoff(fs::file_size(dir / "h.mkv") / 2));
        damage << std::string(4000, '\0');
    }
    const struct {
        const char *name;
        const char *total;
    } cases[] = {{"f.mkv", "of its 30 frames"}, {"h.mkv", "of its 75 frames"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [rc, err] =
            run(std::string(QUELLIX_BIN) + " render " + dir / c.name + " " + dir / "out.mkv --quiet -y");
        EXPECT_EQ(rc, kIncompleteStatus) << err;
        EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
        EXPECT_NE(err.find(c.total), std::string::npos) << err;
        const auto out = readAll(dir / "out.mkv", Depth::U8);
        EXPECT_GT(out.size(), 5u);
        EXPECT_LT(out.size(), std::string(c.name) == "f.mkv" ? 30u : 75u);
    }
}

// What the user is told, and the status, for runs that succeed with something to say.
TEST(Quellix, WarningsSayOnlyWhatIsTrue) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 4, "64x36");
    const std::string q = std::string(QUELLIX_BIN) + " render " + dir / "f.mkv" + " ";
    const std::string longName = dir / (std::string(244, 'n') + ".mkv");
    const struct {
        std::string args;
        const char *said;    // in stderr, or null
        const char *notSaid; // never in stderr, or null
    } cases[] = {
        {dir / "o.mkv" + " --scale 0.1", "below 1/8", nullptr},
        {dir / "o.mkv" + " --scale 0.5", nullptr, "warning"},
        {dir / "o.mkv" + " --set maskRadius=0", nullptr, "warning"},
        {dir / "o.mkv" + " --set detectMotion=0 --set maskThreshold=20", "maskThreshold has no effect", nullptr},
        {dir / "one.png --range 2:2", nullptr, "warning"},
        {longName, nullptr, "warning"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto [rc, err] = run(q + c.args + " --quiet -y");
        EXPECT_EQ(rc, 0) << err;
        if (c.said) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        if (c.notSaid) {
            EXPECT_EQ(err.find(c.notSaid), std::string::npos) << err;
        }
    }
    EXPECT_EQ(readBytes(dir / "one.png").rfind("\x89PNG", 0), 0u);
    EXPECT_EQ(readAll(longName, Depth::U8).size(), 4u);
}

// Without --jobs, frames render several at once where a frame's bands leave threads idle,
// as many as the threads and a bound on the pixels rendering at once allow: never on a few
// threads, and the largest frames alone.
TEST(Quellix, DefaultJobsFollowTheThreadsAndThePixels) {
    const struct {
        int threads;
        std::int64_t pixels;
        int jobs;
    } cases[] = {{1, 1920 * 1080, 1},        {4, 1920 * 1080, 2}, {10, 1920 * 1080, 5}, {15, 1920 * 1080, 7},
                 {64, 1920 * 1080, 7},       {64, 64 * 36, 7},    {15, 2560 * 1440, 4}, {15, 3840 * 2160, 2},
                 {64, 4096 * 2160, 2},       {3, 3840 * 2160, 1}, {15, 5120 * 2880, 1}, {15, kJobPixels / 2, 2},
                 {15, kJobPixels / 2 + 1, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(defaultJobs(c.threads, c.pixels), c.jobs) << c.threads << " threads, " << c.pixels << " pixels";
}

// The frames rendered at once share one pool of threads, bounded by --threads.
TEST(Quellix, JobsShareOnePoolOfThreads) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 24, "64x36");
    auto peak = [&](int jobs) {
        RenderStats stats;
        EXPECT_EQ(render(sampleRender(dir, 4, jobs), &stats), 0);
        return stats.peakThreads;
    };
    // Seven more jobs are seven more threads, not seven more pools.
    const int one = peak(1), eight = peak(8);
    EXPECT_GT(one, 4);
    EXPECT_LE(eight, one + 7);
}

// Rendered frames go round again as later outputs, whatever the jobs: the pictures made
// anew stay as many as may be out at once, however long the clip. Each one more is a frame
// of fresh pages that the system maps and clears.
TEST(Quellix, OutputPicturesAreReusedWhateverTheJobs) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 40, "64x36");
    for (const int jobs : {0, 1, 3}) {
        SCOPED_TRACE(jobs);
        RenderStats stats;
        ASSERT_EQ(render(sampleRender(dir, 15, jobs), &stats), 0);
        EXPECT_EQ(stats.written, 40);
        // Every job's frame, as many again ahead of the writer, two waiting and the one
        // being written.
        const int running = jobs ? jobs : defaultJobs(15, 64 * 36);
        EXPECT_LE(stats.outputPictures, 2 * running + 3);
    }
}

// The demo takes its input, output and render options in every shape its usage line gives.
TEST(Quellix, DemoTakesEveryShapeOfItsArguments) {
    TempDir dir;
    makeSample(dir / "in.mkv", dir / "c.mkv", 4, "64x36");
    const std::string apps = fs::path(QUELLIX_BIN).parent_path().parent_path().string();
    const std::string demo = "cd " + dir / "" + " && QUELLIX_DEMO_BIN=" + apps + " QUELLIX_DEMO_OUT=" + dir / "demo" +
                             " " + QUELLIX_DEMO + " ";
    const struct {
        std::string args;
        std::string output;
        std::size_t frames;
    } cases[] = {
        {"in.mkv", dir / "demo/in-deflickered.mkv", 4},
        {"in.mkv named.mkv", dir / "named.mkv", 4},
        {"in.mkv -- --range 1:2", dir / "demo/in-deflickered.mkv", 2},
        {"in.mkv opts.mkv -- --range 0:0 --preset 4", dir / "opts.mkv", 1},
        {"-- --range 0:2", dir / "demo/sample-flicker-deflickered.mkv", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove_all(dir / "demo");
        const auto [rc, err] = run(demo + c.args + " >/dev/null");
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(readAll(c.output, Depth::U8).size(), c.frames);
    }
    // Its own output is made afresh each time; one the caller names is kept unless -y.
    for (int i = 0; i < 2; ++i) {
        const auto [rc, err] = run(demo + "in.mkv >/dev/null");
        EXPECT_EQ(rc, 0) << err;
    }
    const auto [kept, said] = run(demo + "in.mkv named.mkv >/dev/null");
    EXPECT_EQ(kept, 2);
    EXPECT_NE(said.find("it exists; give -y"), std::string::npos) << said;
    const auto [replaced, told] = run(demo + "in.mkv named.mkv -- -y >/dev/null");
    EXPECT_EQ(replaced, 0) << told;
    const auto [rc, err] = run(demo + "in.mkv out.mkv extra >/dev/null");
    EXPECT_EQ(rc, 2);
    EXPECT_NE(err.find("usage: scripts/demo"), std::string::npos) << err;
}

// Threads that cannot be started end the run with one line that says so.
TEST(Quellix, ThreadsThatCannotStartGiveOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 4, "64x36");
    // An address-space limit that holds the program but not 256 thread stacks.
    const auto [rc, err] = run("ulimit -v 1500000 && " + std::string(QUELLIX_BIN) + " render " + dir / "f.mkv" + " " +
                               dir / "out.mkv --threads 256 --jobs 16 --quiet");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("quellix: cannot start 256 threads"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"c.mkv", "f.mkv"}));
#endif
}

// The pictures depend on the band count alone: the threads that run the bands change
// nothing, so pieces rendered on machines of any size join bit for bit.
TEST(Quellix, TheSameBitsWhateverTheThreads) {
    TempDir dir;
    ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -vf \"eq=brightness='0.06*sin(2*PI*n/3.3)':eval=frame\" "
           "-frames:v 15 -c:v ffv1 " +
           dir / "f.mkv");
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const struct {
        const char *name;
        std::string options;
    } cases[] = {{"default preset", ""},
                 {"motion compensated", " --preset 'Rolling Bands - Motion'"},
                 {"five bands", " --bands 5"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Picture> first;
        for (const int threads : {1, 3, 8, cores}) {
            SCOPED_TRACE(threads);
            const std::string out = dir / ("out" + std::to_string(threads) + ".mkv");
            const auto [rc, err] = run(std::string(QUELLIX_BIN) + " render " + dir / "f.mkv" + " " + out +
                                       " --quiet --threads " + std::to_string(threads) + c.options);
            ASSERT_EQ(rc, 0) << err;
            auto frames = readAll(out, Depth::U8);
            fs::remove(out);
            ASSERT_EQ(frames.size(), 15u);
            if (first.empty()) {
                first = std::move(frames);
                continue;
            }
            for (std::size_t f = 0; f < first.size(); ++f)
                EXPECT_EQ(frames[f].pixels, first[f].pixels) << "frame " << f;
        }
    }
}

// A tier cap that names no tier is used as none, and said so with the names it takes.
TEST(Quellix, ATierCapThatNamesNoTierIsWarnedAbout) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 3, "32x16");
    const struct {
        const char *cap;
        bool warned;
    } cases[] = {{"bogus", true}, {"AVX2", true}, {"avx2", false}, {"portable", false}, {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        const auto [rc, err] = run(std::string("VEK_MAX_TIER='") + c.cap + "' " + QUELLIX_BIN + " render " +
                                   dir / "f.mkv" + " " + dir / "o.mkv -y --quiet");
        EXPECT_EQ(rc, 0) << err;
        if (c.warned) {
            EXPECT_NE(err.find(std::string("quellix: warning: VEK_MAX_TIER '") + c.cap +
                               "' names no tier (give avx512, avx2, sse41, sse2 or portable)"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// The program says what it is and explains each of its options; its sample tool too.
TEST(Quellix, HelpAndVersionExplainTheProgram) {
    const std::string q = QUELLIX_BIN;
    const struct {
        std::string command;
        std::vector<std::string> says;
    } cases[] = {
        {q + " --version",
         {"quellix ", " (this command-line host)\n", "\nplug-in: Quellix ", "FFmpeg libraries: libavformat"}},
        {q + " --help", {"quellix render INPUT OUTPUT [options]", "quellix params", "quellix about", "--version"}},
        {q + " render --help",
         {"--preset NAME|NUMBER", "--set KEY=VALUE", "--depth 8|16|float", "--range FIRST:LAST", "--scale S",
          "--bands N", "(default 16)", "--threads N", "--jobs N", "--textures", "--codec NAME", "--pix-fmt NAME",
          "--codec-option KEY=VALUE", "-y, --overwrite", "--quiet", "Exit status"}},
        {q + " params", {"useGPU (Use GPU) acts only with --textures"}},
        {std::string(QUELLIX_SAMPLE) + " --help", {"quellix-sample make OUTPUT", "--frames N", "(default 48)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const auto [rc, err] = run(c.command + " >/dev/null");
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(err, "");
        const std::string said = output(c.command);
        for (const auto &s : c.says)
            EXPECT_NE(said.find(s), std::string::npos) << s << " in:\n" << said;
    }
}
