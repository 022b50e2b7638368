// What the host program's video files say about the clip, read back with FFmpeg's own
// programs: when each frame is shown and for how long, the sound from its first sample, the
// colour description, the encoder options asked for, and the outputs it refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "TempDir.h"

using namespace Vek::App::Test;
namespace fs = std::filesystem;

namespace {

// Renders `input` into `output` (names in `dir`) with `options`, which may set another
// timeRadius; answers the status and what the program said.
std::pair<int, std::string> renderInto(const TempDir &dir, const std::string &input, const std::string &output,
                                       const std::string &options = "") {
    return run(kQuellix + "'" + dir / input + "' '" + dir / output + "' --set timeRadius=1 --quiet -y " + options);
}

double number(const std::string &text) {
    return text.empty() || text == "N/A" ? -1.0 : std::stod(text);
}

} // namespace

// An encoder's reordering delay is carried by the decoding times before the first frame and
// an edit list, as FFmpeg's muxers expect: the stream runs as long as its frames and at
// their rate (the first samples are not squeezed into a tick each). The index comes before
// the samples, read back from the file being written, never from one of the same name.
TEST(Writer, TheEncoderDelayIsInTheTimestampsAndTheIndexAtTheFront) {
    TempDir dir;
    const std::string source = "-f lavfi -i testsrc2=size=64x48:rate=25 -c:v ffv1 ";
    ffmpeg(source + "-frames:v 75 " + dir / "75.mkv");
    ffmpeg(source + "-frames:v 15 " + dir / "15.mkv");
    ffmpeg(source + "-frames:v 25 -pix_fmt yuv420p10le " + dir / "deep.mkv");
    const struct {
        const char *input, *output, *codec;
        const char *duration;
    } cases[] = {
        {"75.mkv", "o.mp4", "h264", "3.000000"},   {"75.mkv", "o.mov", "h264", "3.000000"},
        {"15.mkv", "o.mp4", "h264", "0.600000"},   {"deep.mkv", "o.mp4", "hevc", "1.000000"},
        {"deep.mkv", "o.mov", "hevc", "1.000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        // An old file of the output's name is replaced, and nothing of it is read.
        std::ofstream(dir / c.output) << std::string(100000, 'x');
        const auto [rc, err] = renderInto(dir, c.input, c.output);
        ASSERT_EQ(rc, 0) << err;
        const std::string out = dir / c.output;
        EXPECT_EQ(probe(out, "stream=codec_name,avg_frame_rate,start_time,duration"),
                  std::string(c.codec) + "\n25/1\n0.000000\n" + c.duration);
        EXPECT_EQ(probe(out, "format=duration"), c.duration);
        const std::vector<std::string> times = packets(out, "pts_time,dts_time");
        EXPECT_LT(number(times.at(0).substr(times[0].find(',') + 1)), 0.0) << "the first decoding time";
        const std::string bytes = readBytes(out);
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
        const auto [decoded, said] = run("ffmpeg -nostdin -v error -i '" + out + "' -f null -");
        EXPECT_EQ(decoded, 0) << said;
        EXPECT_EQ(said, "");
    }
}

// Each frame lasts as long as in the source: in a clip of varying rate every frame lasts
// until the next one's time, and the last one until the source's stream ends (here not the
// Matroska source's default frame duration, which is the average); a piece rendered with
// --range ends where the clip's next frame begins.
TEST(Writer, EachFrameLastsAsInTheSourceTheLastOneToo) {
    TempDir dir;
    // Ten frames at 10 a second, then ten at 50: the clip lasts 1.2 s, frame 13 starts at 1.06.
    const std::string varying = "-f lavfi -i testsrc=size=64x36:rate=50 -frames:v 20 -vf "
                                "\"settb=1/1000,setpts='if(lt(N,10),N/10,1+(N-10)/50)/TB'\" -fps_mode passthrough "
                                "-enc_time_base:v 1:1000 -c:v libx264 ";
    ffmpeg(varying + "-bf 0 " + dir / "vfr.mp4");
    ffmpeg(varying + dir / "reordered.mp4");
    ffmpeg("-i " + dir / "vfr.mp4" + " -c copy " + dir / "vfr.mkv");
    ASSERT_EQ(probe(dir / "vfr.mkv", "format=duration"), "1.200000");
    const struct {
        const char *input, *output, *range;
        double duration;
    } cases[] = {
        {"vfr.mkv", "o.mkv", "", 1.2},      {"vfr.mkv", "o.mp4", "", 1.2},
        {"vfr.mp4", "o.mkv", "", 1.2},      {"reordered.mp4", "o.mkv", "", 1.2},
        {"vfr.mkv", "p.mkv", "0:12", 1.06}, {"vfr.mp4", "p.mp4", "0:12", 1.06},
        {"vfr.mkv", "q.mkv", "13:", 0.14},  {"reordered.mp4", "p.mov", "0:12", 1.06},
        {"vfr.mp4", "p.mkv", "0:12", 1.06},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output + " " + c.range);
        const auto [rc, err] = renderInto(dir, c.input, c.output, *c.range ? std::string("--range ") + c.range : "");
        ASSERT_EQ(rc, 0) << err;
        const std::string out = dir / c.output;
        EXPECT_NEAR(number(probe(out, "format=duration")), c.duration, 0.0015);
    }
}

// The sound's packets are copied as they are, the encoder's priming packet before the first
// frame included (with its negative time and the samples to skip), so that the sound
// decodes as the source's does from its first sample.
TEST(Writer, TheSoundDecodesAsTheSourcesDoesFromItsFirstPacket) {
    TempDir dir;
    const std::string source =
        "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 0.5 -c:a aac ";
    ffmpeg(source + "-c:v libx264 " + dir / "s.mp4");
    ffmpeg(source + "-c:v ffv1 " + dir / "s.mkv");
    auto firstSamples = [](const std::string &path) {
        const std::string pcm = output("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -f s16le -ac 1 -");
        return pcm.substr(0, 2 * 2048);
    };
    const struct { const char *input, *output; } cases[] = {{"s.mp4", "o.mp4"}, {"s.mp4", "o.mov"}, {"s.mkv", "o.mkv"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        const auto [rc, err] = renderInto(dir, c.input, c.output);
        ASSERT_EQ(rc, 0) << err;
        const std::string expected = firstSamples(dir / c.input);
        ASSERT_EQ(expected.size(), 4096u);
        EXPECT_TRUE(firstSamples(dir / c.output) == expected) << "the first 2048 samples differ";
    }
}

// Untagged in, untagged out, so that a player guesses for the output what it guesses for the
// source; what the source says is kept, full range as full range; YUV made from RGB says the
// matrix and range it was converted with. The conversions assume what the tags say: the
// output shows as the source does (at radius 0 the effect passes frames through).
TEST(Writer, ColoursAreTaggedAndConvertedAsTheSourceSays) {
    TempDir dir;
    // Smooth, so that halving the chroma loses little and a wrong matrix or range shows.
    const std::string clip = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -vf boxblur=3 ";
    ffmpeg(clip + "-pix_fmt yuv420p -c:v libx264 " + dir / "untagged.mp4");
    ffmpeg(clip + "-pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:v libx264 " +
           dir / "bt709.mp4");
    ffmpeg(clip + "-pix_fmt yuvj420p " + dir / "j_%02d.jpg");
    ffmpeg(clip + dir / "p_%02d.png");
    const struct {
        const char *input, *output;
        const char *tags; // color_range, color_space, color_primaries
    } cases[] = {
        {"untagged.mp4", "o.mp4", "unknown\nunknown\nunknown"},
        {"untagged.mp4", "o.mkv", "unknown\nunknown\nunknown"},
        {"bt709.mp4", "o.mp4", "tv\nbt709\nbt709"},
        {"bt709.mp4", "o.mkv", "tv\nbt709\nbt709"},
        {"j_%02d.jpg", "o.mp4", "pc\nbt470bg\nunknown"},
        {"j_%02d.jpg", "o.mkv", "pc\nbt470bg\nunknown"},
        {"p_%02d.png", "o.mp4", "tv\nsmpte170m\nunknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        const auto [rc, err] = renderInto(dir, c.input, c.output, "--set timeRadius=0");
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(probe(dir / c.output, "stream=color_range,color_space,color_primaries"), c.tags);
        // Shown as RGB, as FFmpeg reads the tags of each, the output is the source.
        const std::string psnr = output("ffmpeg -nostdin -i '" + dir / c.input + "' -i '" + dir / c.output +
                                        "' -lavfi '[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr' -f null - 2>&1 "
                                        "| grep -o 'average:[0-9.inf]*' | cut -d: -f2");
        // A wrong range here gives 29 dB, a wrong matrix 33.
        EXPECT_GT(number(psnr), 35.0);
    }
}

// A user's --codec-option wins over every choice of the host's: a quantiser or a bit rate of
// the user's replaces the host's rate factor, and x265's parameters are joined with the
// host's, which keep it quiet. The encoders write what they were set to into the stream.
TEST(Writer, AUsersCodecOptionWinsOverTheHostsChoice) {
    TempDir dir;
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -c:v ffv1 " + dir / "s.mkv");
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -pix_fmt yuv420p10le -c:v ffv1 " + dir / "deep.mkv");
    const struct {
        const char *input, *options;
        std::vector<std::string> said; // in the encoder's own record of its settings
    } cases[] = {
        {"s.mkv", "", {"rc=crf", "crf=18.0"}},
        {"s.mkv", "--codec-option qp=0", {"rc=cqp", " qp=0"}},
        {"s.mkv", "--codec-option b=200k", {"rc=abr", "bitrate=200"}},
        {"s.mkv", "--codec-option crf=30", {"rc=crf", "crf=30.0"}},
        {"deep.mkv", "--codec-option qp=4", {"rc=cqp", " qp=4"}},
        {"deep.mkv", "--codec-option x265-params=keyint=5:min-keyint=5", {"rc=crf", "crf=20.0", "keyint=5"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options);
        const auto [rc, err] = renderInto(dir, c.input, "o.mp4", c.options);
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(err, "");
        const std::string bytes = readBytes(dir / "o.mp4");
        for (const std::string &s : c.said)
            EXPECT_NE(bytes.find(s), std::string::npos) << s;
    }
}

// An output that cannot be written is refused with one line of this program's that says
// what is wrong and what would work, with no library's error text after it; and what the
// container's muxer writes is taken.
TEST(Writer, RefusalsSayWhatIsWrongAndWhatWouldWork) {
    TempDir dir;
    const std::string source = "-f lavfi -i testsrc=size=65x49:rate=25 -frames:v 3 -c:v ffv1 ";
    ffmpeg(source + "-pix_fmt yuv444p " + dir / "odd.mkv");
    ffmpeg(source + "-pix_fmt yuv444p10le " + dir / "odd10.mkv");
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -pix_fmt yuv420p -c:v ffv1 " + dir / "s.mkv");
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -pix_fmt rgb24 -c:v ffv1 " + dir / "rgb.mkv");
    const std::string y4m = "cannot write '%': raw YUV4MPEG video (.y4m) is not written; give .mkv for lossless video";
    const std::string hardware = " is a format of frames held by a hardware device; give one of frames in memory, "
                                 "such as yuv420p (ffmpeg -pix_fmts lists them)";
    const struct {
        const char *input, *output, *options;
        std::string refusal; // the line, '%' for the output's path; empty: written
        const char *codec;   // what it is written with
    } cases[] = {
        {"s.mkv", "x.y4m", "", y4m, nullptr},
        {"rgb.mkv", "x.y4m", "", y4m, nullptr},
        {"odd10.mkv", "x.y4m", "", y4m, nullptr},
        {"s.mkv", "x.mp3", "", "cannot write '%': the mp3 format cannot hold video", nullptr},
        {"s.mkv", "x.flac", "", "cannot write '%': the flac format cannot hold video", nullptr},
        {"odd10.mkv", "x.mp4", "",
         "cannot write '%': the frames are 65x49, and the libx265 encoder takes yuv420p10le only at an even width "
         "and height: give --pix-fmt yuv444p10le, or a .mkv output",
         nullptr},
        {"odd.mkv", "x.mov", "--codec libx265",
         "cannot write '%': the frames are 65x49, and the libx265 encoder takes yuv420p only at an even width and "
         "height: give --pix-fmt yuv444p",
         nullptr},
        {"odd10.mkv", "x.mp4", "--pix-fmt yuv444p10le", "", "hevc"},
        {"s.mkv", "x.mkv", "--pix-fmt cuda", "--pix-fmt: cuda" + hardware, nullptr},
        {"s.mkv", "x.yuv", "--pix-fmt vaapi", "--pix-fmt: vaapi" + hardware, nullptr},
        {"s.mkv", "x.mp4", "--codec ffv1", "cannot write '%': the mp4 format cannot hold ffv1 video", nullptr},
        {"s.mkv", "x.mkv", "--codec png", "", "png"},
        {"s.mkv", "x.mkv", "--codec utvideo", "", "utvideo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output + " " + c.options);
        fs::create_directory(dir / "out");
        const std::string out = dir / (std::string("out/") + c.output);
        const auto [rc, err] = renderInto(dir, c.input, std::string("out/") + c.output, c.options);
        if (c.codec) {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(probe(out, "stream=codec_name"), c.codec);
            const auto [decoded, said] = run("ffmpeg -nostdin -v error -i '" + out + "' -f null -");
            EXPECT_EQ(decoded, 0) << said;
        } else {
            std::string line = c.refusal;
            if (const auto at = line.find('%'); at != std::string::npos)
                line.replace(at, 1, out);
            EXPECT_EQ(rc, 2) << err;
            EXPECT_EQ(err, "quellix: " + line + "\n");
            EXPECT_TRUE(fs::is_empty(dir / "out"));
        }
        fs::remove_all(dir / "out");
    }
}
