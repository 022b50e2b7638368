// The host program end to end, through the real plug-in library: deflickering the sample
// clip, pass-through and identity, the frames a render is given, working depths, parallel
// renders, cancel, and the errors a user meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FlickerMeasure.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "TempDir.h"
#include "Render.h"

using namespace Vek::App;
using Vek::App::Test::TempDir;
namespace fs = std::filesystem;

namespace {


// Runs a command through the shell; answers its exit status and what it wrote to stderr.
std::pair<int, std::string> run(const std::string &command) {
    const std::string err = fs::temp_directory_path() / ("quellix-e2e-err-" + std::to_string(::getpid()));
    const int rc = std::system((command + " 2>" + err).c_str());
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(err);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc), text};
}

// The sample clip and its clean original; no frames or size: the demo's own clip.
void makeSample(const std::string &flicker, const std::string &clean, int frames = 0, const std::string &size = "") {
    std::string command = std::string(QUELLIX_SAMPLE) + " make " + flicker + " --clean " + clean;
    if (frames)
        command += " --frames " + std::to_string(frames) + " --size " + size;
    const auto [rc, err] = run(command);
    ASSERT_EQ(rc, 0) << err;
}

std::vector<Picture> readAll(const std::string &path, Depth depth = Depth::Float) {
    auto reader = MediaReader::open(path, depth);
    std::vector<Picture> frames;
    Picture p;
    while (reader->read(p))
        frames.push_back(p);
    return frames;
}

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

// One render through the plug-in library in this process.
int render(RenderOptions o, RenderStats *stats = nullptr) {
    o.plugin = pluginPath();
    o.quiet = true;
    Host host(o.threads ? o.threads : 4, o.depth);
    Instance instance(host, o.plugin);
    applySettings(host, instance, o);
    return renderClip(host, instance, o, stats);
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

TEST(Quellix, EachRenderGetsExactlyItsScheduledNeighboursAndEveryFrameIsDecodedOnce) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 20, "48x32");
    struct Case {
        std::vector<std::pair<std::string, std::string>> sets;
        int radius;
    } cases[] = {{{{"timeRadius", "8"}}, 8}, {{{"render", "1"}}, 1}, {{{"render", "2"}}, 1}};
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
    const std::string q = QUELLIX_BIN;
    const std::string f = dir / "f.mkv", out = dir / "out.mkv";
    const struct {
        std::string args;
        const char *message;
    } cases[] = {
        {"render " + dir / "missing.mkv" + " " + out, "does not exist"},
        {"render " + dir / "text.txt" + " " + out, "cannot"},
        {"render " + dir / "s_%d.png" + " " + out, "frame size changes"},
        {"render " + f + " " + out + " --preset nonesuch", "unknown preset"},
        {"render " + f + " " + out + " --set nonesuch=1", "unknown parameter"},
        {"render " + f + " " + out + " --set timeRadius=99", "timeRadius must be"},
        {"render " + f + " " + out + " --set blurRadius=abc", "blurRadius must be a number"},
        {"render " + f + " " + dir / "no/such/folder.mkv", "cannot write"},
        {"render " + f, "INPUT and an OUTPUT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto [rc, err] = run(q + " " + c.args);
        EXPECT_EQ(rc, 2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(Quellix, InterruptLeavesNoOutput) {
    TempDir dir;
    makeSample(dir / "f.mkv", dir / "c.mkv", 200, "320x180");
    const std::string out = dir / "out.mkv";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(QUELLIX_BIN, QUELLIX_BIN, "render", (dir / "f.mkv").c_str(), out.c_str(), "--quiet", nullptr);
        ::_exit(127);
    }
    // Wait until the render has begun writing its temporary file, then interrupt it.
    for (int i = 0; i < 600; ++i) {
        bool started = false;
        for (const auto &e : fs::directory_iterator(fs::path(out).parent_path()))
            started |= e.path().filename().string().rfind(".out.mkv.", 0) == 0;
        if (started)
            break;
        ::usleep(50000);
    }
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(out));
    for (const auto &e : fs::directory_iterator(fs::path(out).parent_path()))
        EXPECT_EQ(e.path().filename().string().find("out.mkv"), std::string::npos) << e.path();
}
