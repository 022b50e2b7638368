// Clip reading and writing: lossless round trips at every working depth, image sequences,
// and the errors a user meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EncoderLanes.h"
#include "FlickerMeasure.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "PatternClip.h"
#include "TempDir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

using namespace Vek::App;
using Vek::App::Test::pattern;
using Vek::App::Test::TempDir;
using Vek::App::Test::writeClip;
namespace fs = std::filesystem;

TEST(Media, LosslessRoundTripAtEveryDepth) {
    TempDir dir;
    const struct {
        const char *name;
        Depth depth;
    } cases[] = {{"clip8.mkv", Depth::U8}, {"clip16.mkv", Depth::U16}, {"clipf.mkv", Depth::Float},
                 {"seq8_%03d.png", Depth::U8}, {"seq16_%03d.png", Depth::U16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeClip(dir / c.name, 3, 17, 9, c.depth);
        auto reader = MediaReader::open(dir / c.name, c.depth);
        EXPECT_EQ(reader->width(), 17);
        EXPECT_EQ(reader->height(), 9);
        ASSERT_TRUE(reader->frameCount());
        EXPECT_EQ(*reader->frameCount(), 3);
        // Reading reuses the picture's memory without clearing it: every sample must be written.
        Picture got;
        got.allocate(17, 9, c.depth);
        std::fill(got.pixels.begin(), got.pixels.end(), std::uint8_t(0xAB));
        for (int f = 0; f < 3; ++f) {
            ASSERT_TRUE(reader->read(got));
            EXPECT_EQ(got.pixels, pattern(17, 9, c.depth, f).pixels) << "frame " << f;
        }
        EXPECT_FALSE(reader->read(got));
    }
}

TEST(Media, SequenceFromFolderInNameOrderAndOutputNamesFromZero) {
    TempDir dir;
    writeClip(dir / "shot_%04d.png", 3, 4, 4, Depth::U8);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"shot_0000.png", "shot_0001.png", "shot_0002.png"}));
    std::ofstream(dir / "notes.txt") << "not an image";
    auto reader = MediaReader::open(dir / "", Depth::U8);
    Picture got;
    for (int f = 0; f < 3; ++f) {
        ASSERT_TRUE(reader->read(got));
        EXPECT_EQ(got.pixels, pattern(4, 4, Depth::U8, f).pixels);
    }
    EXPECT_FALSE(reader->read(got));
}

TEST(Media, UnfinishedOutputLeavesNothing) {
    TempDir dir;
    {
        auto video = MediaWriter::create(OutputSpec{dir / "out.mkv", 8, 8, Depth::U8, Rational{25, 1}, {}});
        auto images = MediaWriter::create(OutputSpec{dir / "img_%02d.png", 8, 8, Depth::U8, Rational{25, 1}, {}});
        video->write(pattern(8, 8, Depth::U8, 0));
        images->write(pattern(8, 8, Depth::U8, 0));
        EXPECT_FALSE(dir.entries().empty()); // the temporary files exist meanwhile
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Media, ClearErrorsForBadInputAndOutput) {
    TempDir dir;
    std::ofstream(dir / "text.mkv") << "this is no video";
    writeClip(dir / "a_%d.png", 1, 8, 8, Depth::U8);
    writeClip(dir / "b_%d.png", 1, 9, 8, Depth::U8);
    fs::rename(dir / "b_0.png", dir / "a_1.png");
    struct Case {
        std::string input;
        const char *message;
    };
    const Case inputs[] = {
        {dir / "missing.mkv", "does not exist"},
        {dir / "text.mkv", "cannot"},
        {dir / "none_%04d.png", "no file matches"},
        {dir / "bad_%s.png", "must hold one %d"},
    };
    for (const auto &c : inputs) {
        try {
            MediaReader::open(c.input, Depth::U8);
            ADD_FAILURE() << c.input << " opened";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A sequence whose frames change size fails at the frame that changes.
    auto reader = MediaReader::open(dir / "a_%d.png", Depth::U8);
    Picture p;
    EXPECT_TRUE(reader->read(p));
    EXPECT_THROW(reader->read(p), UsageError);

    EXPECT_THROW(MediaWriter::create(OutputSpec{dir / "nofolder/out.mkv", 8, 8, Depth::U8, Rational{25, 1}, {}}),
                 UsageError);
    EXPECT_THROW(MediaWriter::create(OutputSpec{dir / "out.unknownext", 8, 8, Depth::U8, Rational{25, 1}, {}}),
                 UsageError);
}

TEST(FlickerMeasureTest, SeesPulsesAndBandsButNotASteadyRamp) {
    auto clip = [](double pulse, double band) {
        FlickerMeasure m;
        for (int t = 0; t < 12; ++t) {
            Picture p;
            p.allocate(8, 32, Depth::Float);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 8; ++x)
                    for (int c = 0; c < 4; ++c)
                        reinterpret_cast<float *>(p.row(y))[4 * x + c] =
                            float((0.3 + 0.01 * t + 0.005 * y) * (1 + pulse * (t % 2)) *
                                  (1 + band * std::sin(y * 0.5 + t)));
            m.add(p);
        }
        return m.figures();
    };
    EXPECT_LT(clip(0, 0).flicker, 1e-6);
    EXPECT_GT(clip(0.1, 0).flicker, 0.01);
    EXPECT_GT(clip(0.1, 0).meanDeviation, 0.01);
    EXPECT_GT(clip(0, 0.1).bandEnergy, 1e-4);
    EXPECT_LT(clip(0.1, 0).bandEnergy, clip(0, 0.1).bandEnergy);
}

namespace {

std::string readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

OutputSpec specFor(const std::string &path, int w = 8, int h = 4, std::int64_t frames = -1) {
    OutputSpec spec{path, w, h, Depth::U8, Rational{25, 1}, {}};
    spec.frames = frames;
    return spec;
}

} // namespace

// A single image name holds one frame, written whole in the format its extension names; a
// file or link already there is replaced only when the image is complete.
TEST(Media, OneFrameToAnImageNameIsWrittenWholeInItsFormat) {
    TempDir dir;
    const struct {
        const char *name;
        std::string magic;
        bool exact; // the format keeps every sample, alpha included
    } cases[] = {{"keep.png", "\x89PNG", true},
                 {"keep.jpg", "\xff\xd8\xff", false},
                 {"keep.tif", "II*", true},
                 {"keep.bmp", "BM", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / c.name;
        std::ofstream(target) << "old";
        {
            auto w = MediaWriter::create(specFor(target, 8, 4, 1));
            w->write(pattern(8, 4, Depth::U8, 0));
            EXPECT_EQ(readBytes(target), "old"); // untouched until commit
            w->commit();
        }
        EXPECT_EQ(readBytes(target).rfind(c.magic, 0), 0u);
        auto r = MediaReader::open(target, Depth::U8);
        Picture p;
        ASSERT_TRUE(r->read(p));
        EXPECT_EQ(p.width, 8);
        if (c.exact) {
            EXPECT_EQ(p.pixels, pattern(8, 4, Depth::U8, 0).pixels);
        }
    }
    // A link at the target is replaced, never written through.
    std::ofstream(dir / "victim.png") << "victim";
    fs::create_symlink(dir / "victim.png", dir / "link.png");
    {
        auto w = MediaWriter::create(specFor(dir / "link.png", 8, 4, 1));
        w->write(pattern(8, 4, Depth::U8, 0));
        w->commit();
    }
    EXPECT_EQ(readBytes(dir / "victim.png"), "victim");
    EXPECT_FALSE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(readBytes(dir / "link.png").rfind("\x89PNG", 0), 0u);
}

TEST(Media, SeveralFramesToAnImageNameAreRefusedWithTheTargetUntouched) {
    TempDir dir;
    std::ofstream(dir / "keep.png") << "old";
    const auto before = dir.entries();
    try {
        MediaWriter::create(specFor(dir / "keep.png", 8, 4, 10));
        ADD_FAILURE() << "created";
    } catch (const UsageError &e) {
        EXPECT_NE(std::string(e.what()).find("one image holds one frame"), std::string::npos) << e.what();
    }
    // Without a frame count the second frame is refused.
    {
        auto w = MediaWriter::create(specFor(dir / "keep.png"));
        w->write(pattern(8, 4, Depth::U8, 0));
        EXPECT_THROW(w->write(pattern(8, 4, Depth::U8, 1)), UsageError);
    }
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(readBytes(dir / "keep.png"), "old");
}

// Formats that write files of their own or cannot take the video are refused with a reason,
// leaving nothing behind.
TEST(Media, OutputsThatCannotBeWrittenWholeAreRefusedAndLeaveNothing) {
    TempDir dir;
    std::ofstream(dir / "other.txt") << "x";
    const struct {
        const char *name;
        const char *reason;
    } cases[] = {
        {"list.m3u8", "writes several files"},
        {"o.mpd", "writes several files"},
        {"out.y4m", "raw YUV4MPEG video (.y4m) is not written"},
        {"x.wav", "cannot hold video"},
        {"x.mp3", "cannot hold"},
        {"x.flac", "cannot hold"},
        {"seq_%d.mkv", "needs an image extension"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto w = MediaWriter::create(specFor(dir / c.name));
            w->write(pattern(8, 4, Depth::U8, 0));
            w->commit();
            ADD_FAILURE() << "written";
        } catch (const UsageError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.name), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"other.txt"});
    }
}

// Frames of a few pixels across or down keep their pixels, sliced or not.
TEST(Media, TinyFramesRoundTrip) {
    TempDir dir;
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {2, 36}, {64, 2}, {1, 9},
                                         {3, 3}, {4, 4}, {5, 7},  {7, 5},  {8, 8}};
    for (const auto &[w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        writeClip(dir / "tiny.mkv", 2, w, h, Depth::U8);
        auto reader = MediaReader::open(dir / "tiny.mkv", Depth::U8);
        Picture got;
        for (int f = 0; f < 2; ++f) {
            ASSERT_TRUE(reader->read(got));
            EXPECT_EQ(got.pixels, pattern(w, h, Depth::U8, f).pixels) << "frame " << f;
        }
    }
}

namespace {

// The slices in an FFV1 frame of level 3, counted from its end: each slice ends in its size
// (three bytes), a status byte and a checksum. 0 when the sizes do not add up to the frame.
int slicesIn(const AVPacket &packet) {
    constexpr int kTrailer = 3 + 1 + 4;
    int count = 0;
    for (int end = packet.size; end > 0; ++count) {
        if (end < kTrailer)
            return 0;
        const std::uint8_t *t = packet.data + end - kTrailer;
        end -= kTrailer + (t[0] << 16 | t[1] << 8 | t[2]);
        if (end < 0)
            return 0;
    }
    return count;
}

// The slices of the first frame of the clip at `path`.
int firstFrameSlices(const std::string &path) {
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    AVPacket *packet = av_packet_alloc();
    const int slices = packet && av_read_frame(format, packet) >= 0 ? slicesIn(*packet) : -1;
    av_packet_free(&packet);
    avformat_close_input(&format);
    return slices;
}

} // namespace

// Frames of FFV1 are cut into a grid of 16 slices, which the encoder and each decoder code
// on as many threads at once; small frames keep the encoder's own four, whose slices are
// still a few pixels across. Every frame must still come back as it went in.
TEST(Media, FramesAreCodedInSixteenSlicesFromSixtyFourPixelsUp) {
    TempDir dir;
    const struct {
        int w, h;
        Depth depth;
        int slices;
    } cases[] = {{64, 64, Depth::U8, 16}, {1920, 1080, Depth::U16, 16}, {300, 64, Depth::Float, 16},
                 {63, 200, Depth::U8, 4}, {200, 63, Depth::U16, 4},     {8, 8, Depth::U8, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string path = dir / "sliced.mkv";
        writeClip(path, 2, c.w, c.h, c.depth);
        EXPECT_EQ(firstFrameSlices(path), c.slices);
        auto reader = MediaReader::open(path, c.depth);
        Picture got;
        for (int f = 0; f < 2; ++f) {
            ASSERT_TRUE(reader->read(got));
            EXPECT_TRUE(got.pixels == pattern(c.w, c.h, c.depth, f).pixels) << "frame " << f;
        }
    }
}

// An output never replaces a file of its input, under any name for it.
TEST(Media, OutputOntoTheInputIsRefused) {
    TempDir dir;
    writeClip(dir / "src.mkv", 2, 8, 4, Depth::U8);
    fs::create_symlink(dir / "src.mkv", dir / "alias.mkv");
    writeClip(dir / "seq_%d.png", 3, 8, 4, Depth::U8);
    fs::rename(dir / "seq_0.png", dir / "seq_3.png"); // the input runs 1..3
    const std::string src = readBytes(dir / "src.mkv");
    const struct {
        std::string input, output;
    } cases[] = {{dir / "src.mkv", dir / "src.mkv"},
                 {dir / "src.mkv", dir / "alias.mkv"},
                 {dir / "src.mkv", dir / "sub/../src.mkv"},
                 {dir / "seq_%d.png", dir / "seq_%d.png"},
                 {dir / "seq_%d.png", dir / "seq_2.png"}};
    fs::create_directory(dir / "sub");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        auto reader = MediaReader::open(c.input, Depth::U8);
        OutputSpec spec = specFor(c.output, 8, 4, *reader->frameCount());
        spec.inputs = reader->files();
        try {
            auto w = MediaWriter::create(spec);
            Picture p;
            while (reader->read(p))
                w->write(p);
            w->commit();
            ADD_FAILURE() << "written";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("is a file of the input"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(readBytes(dir / "src.mkv"), src);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"alias.mkv", "seq_1.png", "seq_2.png", "seq_3.png", "src.mkv", "sub"}));
}

// A sequence whose commit meets a target it cannot replace leaves every target as it was.
TEST(Media, FailedSequenceCommitLeavesEveryTargetAsItWas) {
    TempDir dir;
    fs::create_directory(dir / "sq");
    fs::create_directory(dir / "sq/f_3.png"); // a folder in the way of the fourth frame
    std::ofstream(dir / "sq/f_1.png") << "old one";
    {
        auto w = MediaWriter::create(specFor(dir / "sq/f_%d.png"));
        for (int f = 0; f < 5; ++f)
            w->write(pattern(8, 4, Depth::U8, f));
        try {
            w->commit();
            ADD_FAILURE() << "committed";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("f_3.png"), std::string::npos) << e.what();
        }
    }
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir / "sq"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f_1.png", "f_3.png"}));
    EXPECT_EQ(readBytes(dir / "sq/f_1.png"), "old one");

    // A move that fails after others succeeded puts back what they replaced: here the fourth
    // image vanishes from the writer's temporary folder before the commit.
    fs::remove(dir / "sq/f_3.png");
    {
        auto w = MediaWriter::create(specFor(dir / "sq/f_%d.png"));
        for (int f = 0; f < 5; ++f)
            w->write(pattern(8, 4, Depth::U8, f));
        int removed = 0;
        for (const auto &e : fs::directory_iterator(dir / "sq"))
            if (e.is_directory())
                removed += int(fs::remove(e.path() / "f_3.png"));
        ASSERT_EQ(removed, 1);
        try {
            w->commit();
            ADD_FAILURE() << "committed";
        } catch (const WriteError &e) {
            EXPECT_NE(std::string(e.what()).find("f_3.png"), std::string::npos) << e.what();
        }
    }
    names.clear();
    for (const auto &e : fs::directory_iterator(dir / "sq"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f_1.png"});
    EXPECT_EQ(readBytes(dir / "sq/f_1.png"), "old one");
}

// Folders of unpadded names in the order of their numbers; patterns find any index.
TEST(Media, SequencesInNumberOrderAtAnyIndex) {
    TempDir dir;
    fs::create_directory(dir / "unpadded");
    writeClip(dir / "unpadded/frame%d.png", 12, 4, 4, Depth::U8); // frame0 .. frame11
    auto reader = MediaReader::open(dir / "unpadded", Depth::U8);
    Picture got;
    for (int f = 0; f < 12; ++f) {
        ASSERT_TRUE(reader->read(got));
        EXPECT_EQ(got.pixels, pattern(4, 4, Depth::U8, f).pixels) << "frame " << f;
    }
    EXPECT_FALSE(reader->read(got));

    const struct {
        const char *pattern;
        long first;
    } cases[] = {{"shot_%d.png", 86400}, {"pad_%05d.png", 9998}, {"big_%d.png", 123456789}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        writeClip(dir / "tmp_%d.png", 3, 4, 4, Depth::U8);
        for (int i = 0; i < 3; ++i)
            fs::rename(dir / ("tmp_" + std::to_string(i) + ".png"), formatIndex(dir / c.pattern, c.first + i));
        const auto files = sequenceFiles(dir / c.pattern);
        ASSERT_EQ(files.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(files[i], formatIndex(dir / c.pattern, c.first + i));
    }
}

// Large frames are coded by several encoders at once, each taking whole groups of pictures in
// turn; the frames must still come back whole, in order and with their times, from our own
// output (every frame a key frame) and from another program's FFV1 whose groups run over
// several frames, and a reader left mid-clip must let go cleanly.
TEST(Media, LargeClipsRoundTripInOrderThroughSeveralCoders) {
    TempDir dir;
    constexpr int kW = 1920, kH = 1080, kFrames = 10;
    const std::string own = dir / "own.mkv", grouped = dir / "grouped.mkv";
    writeClip(own, kFrames, kW, kH, Depth::U8);
    // Level 1 carries what the slices learnt from frame to frame within a group of 4.
    const std::string recode = "ffmpeg -nostdin -v error -y -i '" + own + "' -c:v ffv1 -level 1 -g 4 '" + grouped + "'";
    ASSERT_EQ(std::system(recode.c_str()), 0) << recode;
    std::vector<Picture> expected;
    for (int f = 0; f < kFrames; ++f)
        expected.push_back(pattern(kW, kH, Depth::U8, f));
    for (const std::string &path : {own, grouped}) {
        SCOPED_TRACE(path);
        auto reader = MediaReader::open(path, Depth::U8);
        Picture got;
        for (int f = 0; f < kFrames; ++f) {
            ASSERT_TRUE(reader->read(got)) << "frame " << f;
            EXPECT_TRUE(got.pixels == expected[std::size_t(f)].pixels) << "frame " << f;
            EXPECT_NEAR(got.seconds, f / 25.0, 1e-6) << "frame " << f;
            EXPECT_NEAR(got.duration, 1 / 25.0, 1e-6) << "frame " << f;
        }
        EXPECT_FALSE(reader->read(got));
        EXPECT_FALSE(reader->read(got));
        EXPECT_EQ(reader->damaged(), 0);

        auto early = MediaReader::open(path, Depth::U8);
        ASSERT_TRUE(early->read(got));
        EXPECT_TRUE(got.pixels == expected[0].pixels);
    }
}

namespace {

// An FFV1 encoder as the writer opens one: 16 slices, key frames every `group` frames.
AVCodecContext *openFfv1(int w, int h, int group) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return nullptr;
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 25};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->level = 3;
    ctx->slices = 16;
    ctx->gop_size = group;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

// Frame `f` of a clip whose samples differ by position and frame.
AVFrame *ffv1Frame(int w, int h, int f) {
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? h / 2 : h); ++y)
            for (int x = 0; x < (p ? w / 2 : w); ++x)
                frame->data[p][y * frame->linesize[p] + x] = std::uint8_t(x * 3 + y * (p + 5) + f * 29 + (x ^ y) * f);
    frame->pts = f;
    return frame;
}

} // namespace

// Encoder lanes write the packets one encoder writes, byte for byte: whether one lane or
// several, with frames coded apart (where each lane first codes a frame of its own, which
// must leave nothing behind) or in groups that carry state from frame to frame.
TEST(Media, EncoderLanesWriteWhatOneEncoderWrites) {
    constexpr int kW = 128, kH = 96, kFrames = 9;
    struct Case {
        int lanes, group;
    };
    for (const Case c : {Case{1, 1}, Case{3, 1}, Case{1, 4}, Case{2, 4}}) {
        SCOPED_TRACE("lanes " + std::to_string(c.lanes) + ", groups of " + std::to_string(c.group));
        std::vector<std::string> expected;
        {
            AVCodecContext *one = openFfv1(kW, kH, c.group);
            ASSERT_TRUE(one);
            AVPacket *packet = av_packet_alloc();
            for (int f = 0; f <= kFrames; ++f) {
                AVFrame *frame = f < kFrames ? ffv1Frame(kW, kH, f) : nullptr;
                ASSERT_GE(avcodec_send_frame(one, frame), 0);
                av_frame_free(&frame);
                while (avcodec_receive_packet(one, packet) >= 0) {
                    expected.emplace_back(reinterpret_cast<const char *>(packet->data), std::size_t(packet->size));
                    av_packet_unref(packet);
                }
            }
            av_packet_free(&packet);
            avcodec_free_context(&one);
        }
        ASSERT_EQ(expected.size(), std::size_t(kFrames));

        std::vector<AVCodecContext *> encoders;
        for (int l = 0; l < c.lanes; ++l) {
            encoders.push_back(openFfv1(kW, kH, c.group));
            ASSERT_TRUE(encoders.back());
        }
        std::deque<AVPacket *> got;
        {
            EncoderLanes lanes(encoders, c.group, "lanes.mkv");
            for (int f = 0; f < kFrames; ++f) {
                AVFrame *frame = ffv1Frame(kW, kH, f);
                EXPECT_NO_THROW(lanes.send(*frame));
                av_frame_free(&frame);
            }
            EXPECT_NO_THROW(lanes.finish());
            EXPECT_NO_THROW(lanes.collect(got, true));
        }
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t f = 0; f < got.size(); ++f) {
            EXPECT_EQ(got[f]->pts, std::int64_t(f));
            EXPECT_TRUE(std::string(reinterpret_cast<const char *>(got[f]->data), std::size_t(got[f]->size)) ==
                        expected[f])
                << "frame " << f;
            av_packet_free(&got[f]);
        }
        for (AVCodecContext *&e : encoders)
            avcodec_free_context(&e);
    }
}

// A lane's encoder that fails fails the writing as one encoder's failure does: the calls
// after it throw WriteError naming the file, whether the encoder failed on the frame a lane
// codes first of its own (groups of one frame) or on one it was sent.
TEST(Media, EncoderLanesFailAsOneEncoderFails) {
    for (const int group : {1, 4}) {
        SCOPED_TRACE("groups of " + std::to_string(group));
        // Never opened: the encoder refuses every frame.
        AVCodecContext *shut = avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_FFV1));
        ASSERT_TRUE(shut);
        shut->width = 32;
        shut->height = 32;
        shut->pix_fmt = AV_PIX_FMT_YUV420P;
        AVFrame *frame = ffv1Frame(32, 32, 0);
        std::deque<AVPacket *> got;
        std::string what;
        {
            EncoderLanes lanes({shut}, group, "out.mkv");
            try {
                lanes.send(*frame);
                lanes.finish();
                lanes.collect(got, true);
            } catch (const WriteError &e) {
                what = e.what();
            }
        }
        EXPECT_EQ(what, "cannot write 'out.mkv': Invalid argument");
        EXPECT_TRUE(got.empty());
        av_frame_free(&frame);
        avcodec_free_context(&shut);
    }
}

namespace {

// The clip `from` coded anew into `to` by the ffmpeg program, with its `options`.
void recodeClip(const std::string &from, const std::string &to, const std::string &options) {
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + from + "' " + options + " '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// `count` zero bytes written over the file at `path` from `offset` on.
void zeroBytes(const std::string &path, std::streamoff offset, std::size_t count) {
    std::fstream damage(path, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(offset);
    damage << std::string(count, '\0');
}

// Clips of `frames` frames of 96 x 64 in `dir`, coded in several ways: own.mkv and deep.mkv
// (8 and 16 bits) as we write them, grouped.mkv (FFV1 in groups of 4 that carry over what the
// slices learnt) and jpeg.mkv (another intra codec) from own.mkv.
void writeCodedClips(const TempDir &dir, int frames) {
    writeClip(dir / "own.mkv", frames, 96, 64, Depth::U8);
    writeClip(dir / "deep.mkv", frames, 96, 64, Depth::U16);
    recodeClip(dir / "own.mkv", dir / "grouped.mkv", "-c:v ffv1 -level 1 -g 4");
    recodeClip(dir / "own.mkv", dir / "jpeg.mkv", "-c:v mjpeg -q:v 3");
}

// Everything a reader hands out for a whole clip: the frames with their times and places,
// the damage it counted, and the failure that ended it, if any.
struct ReadThrough {
    std::vector<Picture> frames;
    std::vector<std::int64_t> positions;
    std::int64_t damaged = 0;
    std::string failure;
};

ReadThrough readThrough(const std::string &path, std::optional<Depth> depth, int decoders) {
    ReadThrough r;
    auto reader = MediaReader::open(path, depth, 1.0, decoders);
    try {
        for (;;) {
            Picture p;
            if (!reader->read(p))
                break;
            r.frames.push_back(std::move(p));
            r.positions.push_back(reader->position());
        }
    } catch (const std::exception &e) {
        r.failure = e.what();
    }
    r.damaged = reader->damaged();
    return r;
}

} // namespace

// Several decoders taking whole groups of pictures in turn hand out what one decoder does:
// the same frames in the same order with the same times, the same damage counted, the same
// failure at the same place. Clips of our own (every frame a key frame), of groups that carry
// over what the slices learnt, deep samples, another intra codec, and damaged files.
TEST(Media, SeveralDecodersGiveWhatOneGives) {
    TempDir dir;
    constexpr int kFrames = 13;
    writeCodedClips(dir, kFrames);
    recodeClip(dir / "own.mkv", dir / "zeroed.mkv", "-c:v ffv1 -level 3 -slicecrc 1 -g 1");
    zeroBytes(dir / "zeroed.mkv", std::streamoff(fs::file_size(dir / "zeroed.mkv") / 2), 3000);
    fs::copy_file(dir / "grouped.mkv", dir / "cut.mkv");
    fs::resize_file(dir / "cut.mkv", fs::file_size(dir / "cut.mkv") * 3 / 5);
    const struct {
        const char *name;
        bool damaged;
    } cases[] = {{"own.mkv", false},  {"deep.mkv", false},  {"grouped.mkv", false},
                 {"jpeg.mkv", false}, {"zeroed.mkv", true}, {"cut.mkv", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        const ReadThrough one = readThrough(path, std::nullopt, 1);
        const ReadThrough lanes = readThrough(path, std::nullopt, 3);
        EXPECT_EQ(c.damaged, one.damaged > 0 || one.frames.size() < std::size_t(kFrames)) << one.damaged;
        EXPECT_EQ(lanes.failure, one.failure);
        EXPECT_EQ(lanes.damaged, one.damaged);
        EXPECT_EQ(lanes.positions, one.positions);
        ASSERT_EQ(lanes.frames.size(), one.frames.size());
        for (std::size_t f = 0; f < one.frames.size(); ++f) {
            const Picture &a = lanes.frames[f], &b = one.frames[f];
            EXPECT_TRUE(a.pixels == b.pixels && a.depth == b.depth && a.width == b.width) << "frame " << f;
            EXPECT_EQ(a.seconds, b.seconds) << "frame " << f;
            EXPECT_EQ(a.duration, b.duration) << "frame " << f;
        }
    }
}

namespace {

// What a reader of the file learns of it and its streams from reading their details.
std::string describeStreams(const AVFormatContext &f) {
    std::ostringstream o;
    o << f.nb_streams << ' ' << f.duration << ' ' << f.start_time << ' ' << f.bit_rate << '\n';
    for (unsigned i = 0; i < f.nb_streams; ++i) {
        const AVStream &s = *f.streams[i];
        const AVCodecParameters &p = *s.codecpar;
        o << p.codec_type << ' ' << p.codec_id << ' ' << p.codec_tag << ' ' << p.format << ' ' << p.width << 'x'
          << p.height << ' ' << p.sample_aspect_ratio.num << ':' << p.sample_aspect_ratio.den << ' ' << p.field_order
          << ' ' << p.color_range << ' ' << p.color_primaries << ' ' << p.color_trc << ' ' << p.color_space << ' '
          << p.chroma_location << ' ' << p.bits_per_raw_sample << ' ' << p.bits_per_coded_sample << ' ' << p.profile
          << ' ' << p.level << ' ' << p.video_delay << ' ' << p.bit_rate << ' '
          << std::string(reinterpret_cast<const char *>(p.extradata), std::size_t(std::max(0, p.extradata_size))) << ' '
          << s.time_base.num << '/' << s.time_base.den << ' ' << s.r_frame_rate.num << '/' << s.r_frame_rate.den << ' '
          << s.avg_frame_rate.num << '/' << s.avg_frame_rate.den << ' ' << s.nb_frames << ' ' << s.duration << ' '
          << s.start_time << ' ' << s.sample_aspect_ratio.num << ':' << s.sample_aspect_ratio.den << ' '
          << s.disposition << '\n';
    }
    return o.str();
}

} // namespace

// Reading a clip's details decodes its first frame on the machine's threads where the
// library would decode it on one; every detail must still come out as the library gives it,
// and damaged files must fail or pass as they did. Clips whose header leaves the pixel
// format out (FFV1, MJPEG, PNG), with colour tags and a pixel shape, and damaged ones.
TEST(Media, StreamDetailsAreThoseTheLibraryReads) {
    TempDir dir;
    writeCodedClips(dir, 6);
    writeClip(dir / "seq_%03d.png", 2, 96, 64, Depth::U8);
    recodeClip(dir / "own.mkv", dir / "tagged.mkv",
               "-c:v ffv1 -level 3 -pix_fmt yuv420p10le -color_range tv -colorspace bt709 "
               "-color_primaries bt709 -color_trc bt709 -aspect 4:3");
    recodeClip(dir / "own.mkv", dir / "avi.avi", "-c:v ffv1 -level 3");
    for (const char *name : {"head.mkv", "middle.mkv"}) {
        fs::copy_file(dir / "own.mkv", dir / name);
        zeroBytes(dir / name, std::streamoff(fs::file_size(dir / name) / (name[0] == 'h' ? 8 : 2)), 2000);
    }
    fs::copy_file(dir / "own.mkv", dir / "cut.mkv");
    fs::resize_file(dir / "cut.mkv", fs::file_size(dir / "cut.mkv") / 5);
    // The clips whose headers leave the pixel format to a decoded frame.
    int unknownFormats = 0;
    for (const char *name : {"own.mkv", "deep.mkv", "seq_%03d.png", "grouped.mkv", "jpeg.mkv", "tagged.mkv", "avi.avi",
                             "head.mkv", "middle.mkv", "cut.mkv"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        AVFormatContext *library = nullptr, *ours = nullptr;
        ASSERT_GE(avformat_open_input(&library, path.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_open_input(&ours, path.c_str(), nullptr, nullptr), 0);
        unknownFormats += ours->nb_streams > 0 && ours->streams[0]->codecpar->format < 0;
        EXPECT_EQ(findStreamInfo(path, ours), avformat_find_stream_info(library, nullptr));
        EXPECT_EQ(describeStreams(*ours), describeStreams(*library));
        avformat_close_input(&ours);
        avformat_close_input(&library);
    }
    EXPECT_GE(unknownFormats, 8);
}
