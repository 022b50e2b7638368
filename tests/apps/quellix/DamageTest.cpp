// Clips that are damaged or only look so: frames a decoder finds damaged and conceals, frames
// a file lost, streams whose count of frames their header or rate gets wrong, and a decode
// that runs out of memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Commands.h"
#include "DecoderErrors.h"
#include "MediaWriter.h"
#include "MediaReader.h"
#include "Render.h"
#include "TempDir.h"

using namespace Vek::App;
using namespace Vek::App::Test;
namespace fs = std::filesystem;

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

// `count` bytes of noise over the video stream's packet `n`, from a quarter of its length on:
// inside the frame's coded data, clear of its headers. (Zeros can read as valid codes of
// MJPEG; the noise holds no 0xFF, which would end a JPEG scan early.)
void damagePacket(const std::string &path, int n, std::size_t count) {
    const std::vector<std::string> places = packets(path, "pos,size");
    ASSERT_LT(std::size_t(n), places.size()) << "no packet " << n << " in " << path;
    const std::string &line = places[std::size_t(n)];
    long long size = 0, pos = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &size, &pos), 2) << line;
    ASSERT_LT(count, std::size_t(size / 2));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(pos + size / 4));
    std::string noise(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        noise[i] = char((i * 37 + 11) % 251);
    file << noise;
}

// Everything a reader hands out for a whole clip.
struct ReadThrough {
    std::vector<Picture> frames;
    std::vector<std::int64_t> positions;
    std::vector<std::int64_t> holes;
    std::vector<std::string> why;
    std::optional<std::int64_t> count;
};

ReadThrough readThrough(const std::string &path, int decoders) {
    ReadThrough r;
    auto reader = MediaReader::open(path, Depth::U8, 1.0, decoders);
    Picture p;
    while (reader->read(p)) {
        r.frames.push_back(p);
        r.positions.push_back(reader->position());
    }
    for (const Hole &h : reader->holes()) {
        r.holes.push_back(h.position);
        r.why.push_back(h.name + " " + h.why);
    }
    r.count = reader->frameCount();
    return r;
}

// The places from `first` to `last`.
std::vector<std::int64_t> places(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> places;
    for (std::int64_t i = first; i <= last; ++i)
        places.push_back(i);
    return places;
}

} // namespace

// FFV1 finds a damaged slice by its checksum and MJPEG a damaged scan, and both conceal it
// without a flag: the frame is still passed over as damaged, and so is every later frame of
// its FFV1 group, which decodes with the coder states the damaged one left. Every other frame
// reads exactly as in the clean clip, and several decoders hand out exactly what one does,
// also where the damage cannot be found (FFV1 without checksums): groups of FFV1 (damage in a
// key frame and after it), every frame a key frame, our own sliced output, and MJPEG.
TEST(DamageTest, FramesFoundDamagedArePassedOverAndTheOthersReadAsInTheCleanClip) {
    TempDir dir;
    const std::string ffv1 = " -c:v ffv1 -level 3 -slicecrc 1 -slices 4 ";
    ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 48" + ffv1 + "-g 12 " + dir / "groups.mkv");
    ffmpeg("-i " + dir / "groups.mkv" + " -c:v ffv1 -level 1 -g 12 " + dir / "plain.mkv");
    // Intra codecs, a dozen frames each.
    const std::string first = "-i " + dir / "groups.mkv" + " -frames:v 12";
    ffmpeg(first + ffv1 + "-g 1 " + dir / "keys.mkv");
    ffmpeg(first + " -c:v mjpeg -q:v 3 " + dir / "jpeg.mkv");
    ffmpeg(first + " -c:v prores " + dir / "prores.mov");
    ffmpeg(first + " -c:v utvideo " + dir / "ut.mkv");
    makeSample(dir / "own.mkv", dir / "own-clean.mkv", 12, "96x64");
    const struct {
        const char *clean;
        const char *damaged;
        int packet; // the packet damaged
        std::size_t bytes;
        std::vector<std::int64_t> holes; // empty: the damage cannot be found
        const char *first, *second;      // what the first two holes are said to be
    } cases[] = {
        {"groups.mkv", "key.mkv", 24, 64, places(24, 35), "frame 24 at 0.960 s is damaged",
         "frame 25 at 1.000 s builds on a damaged frame"},
        {"groups.mkv", "inner.mkv", 30, 64, places(30, 35), "frame 30 at 1.200 s is damaged",
         "frame 31 at 1.240 s builds on a damaged frame"},
        {"keys.mkv", "one.mkv", 5, 64, {5}, "frame 5 at 0.200 s is damaged", ""},
        {"own.mkv", "own-damaged.mkv", 7, 64, {7}, "frame 7 at 0.280 s is damaged", ""},
        {"jpeg.mkv", "jpeg-damaged.mkv", 4, 400, {4}, "frame 4 at 0.160 s is damaged", ""},
        {"plain.mkv", "plain-damaged.mkv", 24, 64, {}, "", ""},
        {"prores.mov", "prores-damaged.mov", 6, 64, {6}, "frame 6 at 0.240 s is damaged", ""},
        {"ut.mkv", "ut-damaged.mkv", 6, 64, {6}, "frame 6 at 0.240 s is damaged", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damaged);
        fs::copy_file(dir / c.clean, dir / c.damaged);
        damagePacket(dir / c.damaged, c.packet, c.bytes);
        const ReadThrough clean = readThrough(dir / c.clean, 1);
        const ReadThrough one = readThrough(dir / c.damaged, 1);
        EXPECT_EQ(one.holes, c.holes);
        EXPECT_EQ(one.why.size() > 0 ? one.why[0] : "", c.first);
        EXPECT_EQ(one.why.size() > 1 ? one.why[1] : "", c.second);
        EXPECT_EQ(one.count, clean.count);
        ASSERT_EQ(one.frames.size() + c.holes.size(), clean.frames.size());
        for (std::size_t i = 0; i < one.frames.size() && !c.holes.empty(); ++i) {
            const std::int64_t at = one.positions[i];
            ASSERT_TRUE(at >= 0 && std::size_t(at) < clean.frames.size());
            EXPECT_TRUE(one.frames[i].pixels == clean.frames[std::size_t(at)].pixels) << "frame " << at;
        }
        const ReadThrough lanes = readThrough(dir / c.damaged, 3);
        EXPECT_EQ(lanes.positions, one.positions);
        EXPECT_EQ(lanes.why, one.why);
        ASSERT_EQ(lanes.frames.size(), one.frames.size());
        for (std::size_t i = 0; i < one.frames.size(); ++i)
            EXPECT_TRUE(lanes.frames[i].pixels == one.frames[i].pixels) << "frame " << one.positions[i];
    }
}

namespace {

// The frames a clip holds, as FFmpeg's own decoding counts them.
std::size_t framesOf(const std::string &path) {
    return std::size_t(std::stoul(output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=nb_read_frames -of csv=p=0 '" +
                                         path + "'")));
}

// The first edit of an MP4 file shown for `less` thousandths of a second less (its movie
// time scale, as FFmpeg writes it): the last sample is then left out of the presentation.
void shortenEditList(const std::string &path, std::uint32_t less) {
    std::string bytes = readBytes(path);
    const std::size_t at = bytes.find("elst");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 4], 0) << "a version 0 edit list";
    const std::size_t field = at + 12; // the first entry's segment duration, big-endian
    std::uint32_t duration = 0;
    for (int i = 0; i < 4; ++i)
        duration = duration << 8 | std::uint8_t(bytes[field + std::size_t(i)]);
    duration -= less;
    for (int i = 0; i < 4; ++i)
        bytes[field + std::size_t(i)] = char(duration >> (24 - 8 * i));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

// A render names every frame it could not read and ends with status 3; a clip that only looks
// short of frames (its header counts samples that its edit list leaves out, its nominal rate
// is not the one it keeps) is rendered whole without a word. Frames lost from the file (a gap
// in the timestamps wider than the frames on either side) against clips whose rate changes,
// damaged frames within and outside a range, and stream-copied cuts.
TEST(DamageTest, ARenderNamesEveryFrameItCouldNotReadAndNothingElse) {
    TempDir dir;
    ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 36 -c:v ffv1 -level 3 -slicecrc 1 -slices 4 -g 12 " +
           dir / "groups.mkv");
    damagePacket(dir / "groups.mkv", 24, 64);
    ffmpeg("-f lavfi -i testsrc=size=96x64:rate=25 -frames:v 30 -c:v ffv1 " + dir / "whole.mkv");
    ffmpeg("-i " + dir / "whole.mkv" + " -c copy -bsf:v 'noise=drop=eq(n\\,28)' " + dir / "late.mkv");
    ffmpeg("-i " + dir / "whole.mkv" + " -c:v mjpeg -q:v 3 " + dir / "whole.mov");
    ffmpeg("-i " + dir / "whole.mov" + " -c copy -bsf:v 'noise=drop=eq(n\\,20)+eq(n\\,21)' " + dir / "two.mov");
    // 25 frames a second, then 50; and 50, then 25.
    const std::string source = "-f lavfi -i testsrc=size=96x64:rate=50 -frames:v 30 -fps_mode passthrough ";
    ffmpeg(source + "-vf \"setpts='if(lt(N,10),2*N,N+10)/(50*TB)'\" -c:v ffv1 " + dir / "faster.mkv");
    ffmpeg(source + "-vf \"setpts='if(lt(N,20),N,2*N-20)/(50*TB)'\" -c:v libx264 " + dir / "slower.mkv");
    // A cut copied from a clip with a key frame every second, and a clip whose edit list
    // leaves its last sample out.
    ffmpeg("-f lavfi -i testsrc=size=96x64:rate=25 -frames:v 50 -c:v libx264 -g 25 " + dir / "source.mp4");
    ffmpeg("-ss 1.3 -i " + dir / "source.mp4" + " -c copy " + dir / "cut.mp4");
    fs::copy_file(dir / "source.mp4", dir / "short.mp4");
    shortenEditList(dir / "short.mp4", 40);
    const struct {
        std::string input;
        std::string range;
        int status;
        const char *said; // the line, from the count of frames on; empty: nothing is said
    } cases[] = {
        {"groups.mkv", "", kIncompleteStatus,
         "12 of its 36 frames could not be read (frame 24 at 0.960 s is damaged, frame 25 at 1.000 s builds on a "
         "damaged frame, frame 26 at 1.040 s builds on a damaged frame, "},
        {"groups.mkv", " --range 20:27", kIncompleteStatus,
         "4 of its 8 frames in the range could not be read (frame 24 at 0.960 s is damaged, "},
        {"groups.mkv", " --range 0:5", 0, ""},
        {"late.mkv", "", kIncompleteStatus,
         "1 of its 30 frames could not be read (frame 28 at 1.120 s is missing); the 29 that could are written"},
        {"two.mov", "", kIncompleteStatus,
         "2 of its 30 frames could not be read (frame 20 at 0.800 s is missing, frame 21 at 0.840 s is missing)"},
        {"faster.mkv", "", 0, ""},
        {"slower.mkv", "", 0, ""},
        {"cut.mp4", "", 0, ""},
        {"short.mp4", "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + c.range);
        const std::string out = dir / "out.mkv";
        const auto [rc, err] = run(kQuellix + dir / c.input + " " + out + c.range + " --quiet -y");
        EXPECT_EQ(rc, c.status) << err;
        if (*c.said) {
            EXPECT_NE(err.find("' is damaged: " + std::string(c.said)), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.range.empty() && c.status == 0) {
            EXPECT_EQ(framesOf(out), framesOf(dir / c.input));
        }
    }
}

namespace {

// The pages of address space the process holds.
long addressPages() {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages;
}

// Leaves the process `room` bytes of address space beyond what it holds, after taking the
// free blocks of a megabyte or more in its heap (a forked child inherits its parent's).
void limitAddressSpace(std::vector<void *> &taken, rlim_t room) {
    for (const long held = addressPages(); taken.size() < 100000 && addressPages() == held;)
        taken.push_back(std::malloc(std::size_t(1) << 20));
    const rlim_t bytes = rlim_t(addressPages()) * rlim_t(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// The frame size of a Matroska file written by FFmpeg at 512 x 512 made 8192 x 8192: the
// header's two 2-byte sizes are changed in place. FFV1 takes its frame size from the container
// and refuses a packet too small for the frame (noise is not).
void enlargeFrames(const std::string &path) {
    std::string bytes = readBytes(path);
    for (const char *element : {"\xB0\x82\x02\x00", "\xBA\x82\x02\x00"}) {
        const std::size_t at = bytes.find(std::string(element, 4));
        ASSERT_NE(at, std::string::npos);
        bytes[at + 2] = '\x20';
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

// A decode that runs out of memory is a failed render, not a bad input: the reader throws what
// is not a UsageError (the program's status 1, not 2). A frame of 8192 x 8192 at 16 bits needs
// 128 MB, blocks larger than any the heap's arenas hand out without new address space; the
// child reading it has 32 MB left.
TEST(DamageTest, ADecodeThatRunsOutOfMemoryIsNoBadInput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process where the limit is met";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    TempDir dir;
    const std::string path = dir / "large.mkv";
    ffmpeg("-f lavfi -i \"nullsrc=size=512x512,format=gray,geq=lum='random(1)*255'\" -frames:v 1 -pix_fmt gray16le "
           "-c:v ffv1 -level 1 " +
           path);
    enlargeFrames(path);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 3;
        try {
            auto reader = MediaReader::open(path, Depth::U8, 1.0, 1);
            std::vector<void *> taken;
            limitAddressSpace(taken, rlim_t(32) << 20);
            Picture p;
            reader->read(p);
            status = 0;
        } catch (const UsageError &) {
            status = 2;
        } catch (const std::exception &) {
            status = 1;
        }
        ::_exit(status);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The library's log is one for the process: an encoder that opens while a clip decodes (the
// writer opens its encoder after the first frames are read) borrows it for its own lines and
// must hand every other line on, then give the log back, or a decoder's word on a damaged frame
// is lost unseen.
TEST(DamageTest, AnEncoderThatOpensLeavesTheDecodersLinesCounted) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
    ASSERT_NE(codec, nullptr);
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    ASSERT_NE(decoder, nullptr);
    {
        DecoderErrors errors(decoder);
        TempDir dir;
        OutputSpec spec{dir / "out.mkv", 16, 8, Depth::U8, Rational{25, 1}, {}};
        auto writer = MediaWriter::create(spec);
        Picture p;
        p.allocate(16, 8, Depth::U8);
        writer->write(p);
        av_log(decoder, AV_LOG_ERROR, "a slice of a frame is damaged\n");
        writer->commit();
        av_log(decoder, AV_LOG_ERROR, "a slice of a frame is damaged\n");
        EXPECT_EQ(errors.count(), 2);
    }
    avcodec_free_context(&decoder);
}
