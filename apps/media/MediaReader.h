#pragma once

// Reads the frames of a clip in order: a video file in any container and codec the FFmpeg
// libraries decode, an image sequence given as a printf pattern ("shot_%04d.png"), or a
// folder of images. Every frame comes out as RGBA in the working depth; audio packets of a
// video file are kept for copying into the output.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Picture.h"

struct AVPacket;
struct AVCodecParameters;
struct AVFormatContext;

namespace Vek::App {

// Reads the streams' details of the file at `path`, opened as `format`, as
// avformat_find_stream_info does (and answers what it answers). A video stream whose
// header leaves out its pixel format has its first frame decoded for it: here on the
// machine's threads, where the library decodes it on one thread alone (a tenth of a second
// for a 1080p FFV1 frame, nearly half a second at 4K, before anything else can start). The
// details come out the same.
int findStreamInfo(const std::string &path, AVFormatContext *format);

struct Rational {
    int num = 25;
    int den = 1;
    double value() const { return den ? double(num) / den : 0.0; }
};

// A compressed audio packet read along the video, with its track and its time in seconds
// from the start of the video.
struct AudioPacket {
    int track = 0;
    double seconds = 0.0;
    AVPacket *packet = nullptr; // owned; released with av_packet_free

    AudioPacket() = default;
    AudioPacket(AudioPacket &&o) noexcept;
    AudioPacket &operator=(AudioPacket &&o) noexcept;
    AudioPacket(const AudioPacket &) = delete;
    AudioPacket &operator=(const AudioPacket &) = delete;
    ~AudioPacket();
};

// How the source's samples are to be understood, as FFmpeg's enumerations number them
// (2 = unspecified for the first three, 0 for the range), and the shape of its pixels.
struct VideoTags {
    int sampleAspectNum = 0; // 0: not stated
    int sampleAspectDen = 1;
    int primaries = 2;
    int transfer = 2;
    int matrix = 2;
    int range = 0;
    int pixelFormat = -1; // of the source's samples; -1: not known
    int fieldOrder = 0;   // interlaced field order (AVFieldOrder), 0: not known
};

// Frames of an image sequence that could not be read: a file that cannot be read, or a run
// of `count` missing numbers; the position in the clip of the first, its file and why ("is
// missing", "cannot be read").
struct Hole {
    std::int64_t position = 0;
    std::string name;
    std::string why;
    std::int64_t count = 1;
};

struct AudioTrack {
    const AVCodecParameters *parameters = nullptr; // owned by the reader
    Rational timeBase;                             // of the packets' timestamps
};

class MediaReader {
public:
    virtual ~MediaReader() = default;

    // Throws UsageError with a one-line message for a missing or unreadable input, an input
    // without a video stream, or an empty sequence. Frames come out scaled by `scale`, in
    // `depth`, or without one in the depth that holds the source's samples: 16 bits for
    // sources deeper than 8 bits, else 8. A video file of an intra codec is decoded by
    // several decoders at once where its frames are large enough to need them; `decoders`
    // above 0 asks for that many instead (1: one decoder).
    static std::unique_ptr<MediaReader> open(const std::string &input, std::optional<Depth> depth, double scale = 1.0,
                                             int decoders = 0);

    Depth depth() const { return depth_; }
    // Bits per sample of the source's first component.
    int sourceBits() const { return sourceBits_; }
    int width() const { return width_; }
    int height() const { return height_; }
    Rational frameRate() const { return rate_; }
    // The number of frames when the container says so (a sequence always does); once read()
    // has answered false, the frames the stream held, those lost and damaged included.
    std::optional<std::int64_t> frameCount() const { return count_; }
    // Whether frameCount() is the container's own count, or the stream's read to its end,
    // rather than one worked out from the clip's duration (which may be off by a frame).
    bool frameCountExact() const { return countExact_; }
    // Damage met so far that no frame passed over accounts for: stretches of the file that
    // could not be read, and packets that could not be decoded where the decoder does not say
    // whose frame they held.
    std::int64_t damaged() const { return damaged_; }
    const VideoTags &tags() const { return tags_; }
    // The files the frames come from (of an image sequence, those that exist).
    const std::vector<std::string> &files() const { return files_; }
    // The file of an image sequence's frame at `position`, a missing one too; empty for a
    // video file.
    virtual std::string fileAt(std::int64_t position) const;
    // The number in the name of an image sequence's first file; 0 for a video file.
    std::int64_t firstNumber() const { return firstNumber_; }
    virtual const std::vector<AudioTrack> &audioTracks() const;
    // When the video stream ends, in seconds on its frames' clock (Picture::seconds), as
    // the container says; none when it does not say, and for an image sequence.
    virtual std::optional<double> streamEnd() const;

    // Decodes the next frame into `out`; false at the end of the clip. Throws UsageError
    // when a frame's size differs from the first one's or a frame cannot be decoded, and
    // std::runtime_error when the machine cannot (it ran out of memory). An image sequence
    // passes over the files it cannot read, and a video file the frames that its file lost
    // (a gap in the timestamps) or that the decoder found damaged, noting each in holes().
    virtual bool read(Picture &out) = 0;
    // The position in the clip (from 0) of the frame the last read() gave.
    std::int64_t position() const { return position_; }
    // The frames of the clip passed over so far, in order.
    virtual const std::vector<Hole> &holes() const;
    // Audio packets read so far, in the order they were read.
    virtual std::vector<AudioPacket> takeAudio();

protected:
    int width_ = 0;
    int height_ = 0;
    Rational rate_;
    std::optional<std::int64_t> count_;
    bool countExact_ = false;
    std::int64_t damaged_ = 0;
    VideoTags tags_;
    std::vector<std::string> files_;
    std::int64_t firstNumber_ = 0;
    std::int64_t position_ = -1;
    int sourceBits_ = 8;
    Depth depth_ = Depth::U8;
    std::optional<Depth> wantedDepth_;
    void chooseDepth(int sourcePixelFormat);
    double scale_ = 1.0;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    void setSize(int width, int height);
};

// The files of an image sequence: a printf pattern's files from the lowest number found to
// the highest, each at its number's place (the numbers between them missing), or a folder's
// images in name order, with runs of digits compared as numbers (frame2 before frame10); and
// the number of the first (for a folder, the last run of digits in its name, if any).
// Found from one reading of the folder, so the cost follows the files that exist. A pattern
// whose missing numbers are more than kMostMissing and more than kMissingPerFile times its
// files is refused (UsageError): its frames would be nearly all stand-ins, and each costs
// the render as a frame does.
struct Sequence {
    std::vector<std::string> files;      // the files found, in order
    std::vector<std::int64_t> positions; // the place of each in the clip, rising
    std::string pattern;                 // empty for a folder
    std::int64_t firstNumber = 0;
    std::int64_t length() const { return positions.empty() ? 0 : positions.back() + 1; }
};
constexpr std::int64_t kMostMissing = 10000;
constexpr std::int64_t kMissingPerFile = 10;
Sequence findSequence(const std::string &input);
std::vector<std::string> sequenceFiles(const std::string &input);

// A sequence pattern's name for one index; the pattern holds exactly one %d conversion
// (optionally zero-padded to a width) and may hold %% escapes. Throws UsageError otherwise.
std::string formatIndex(const std::string &pattern, long index);

} // namespace Vek::App
