#pragma once

// Writes the rendered frames: a video file, a single image (one frame only), or an image
// sequence given as a printf pattern with an image extension (PNG at 8 or 16 bits by the
// working depth). Matroska gets lossless FFV1 in the source's colour model and chroma layout
// at the working depth, with alpha only when the source has it; QuickTime, MP4 and MPEG-TS
// get 4:2:0 H.264 (10-bit HEVC for sources deeper than 8 bits); other containers their own
// codec; the spec may name the encoder, its pixel format and options instead. Everything is
// written under a temporary name (a video file: no name at all) in the target's folder and
// moved into place by commit(); a writer destroyed before commit() removes what it wrote, so
// no partial output is ever left. Formats that write several files of their own (playlists
// with segments) or cannot hold video are refused, and so is any output that would replace
// one of the input's files. A target that exists is kept and the output refused unless the
// spec allows replacing it; a file replaced keeps its mode. What the output cannot keep of
// the source (alpha, the field order) is said in notes().

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaReader.h"
#include "Picture.h"

namespace Vek::App {

struct OutputSpec {
    std::string path;
    int width = 0;
    int height = 0;
    Depth depth = Depth::U8;
    Rational rate;
    std::vector<AudioTrack> audio; // tracks to copy where the container takes their codec
    std::int64_t frames = -1;      // how many frames will come, when known
    VideoTags tags;                // pixel shape and colour description to carry over
    std::vector<std::string> inputs; // files the output must never replace
    bool overwrite = true;           // false: a target that exists is refused
    // Empty for the default choice; otherwise an encoder's name, a pixel format's name, and
    // options handed to the encoder (each refused when the encoder cannot take it).
    std::string codec, pixelFormat;
    std::vector<std::pair<std::string, std::string>> codecOptions;
    // An image sequence's number for the first frame, and for each next one that carries no
    // number of its own (Picture::number).
    std::int64_t firstNumber = 0;
};

// A failure while the output is being written (the disk full, a file size limit): what was
// written so far is removed.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the writers refuse an output: "cannot write 'PATH': WHY", as a UsageError when the output
// cannot be written as asked, as a WriteError when writing it failed.
[[noreturn]] void cannotWrite(const std::string &path, const std::string &why);
[[noreturn]] void failedWriting(const std::string &path, const std::string &why);

class MediaWriter {
public:
    virtual ~MediaWriter() = default;

    // Throws UsageError when the output cannot be written (folder missing or not writable,
    // unknown format, no encoder, a target that exists); write, writeAudio and commit throw
    // WriteError when writing fails, and UsageError for an output found to be bad only then.
    static std::unique_ptr<MediaWriter> create(const OutputSpec &spec);

    // A picture with a time of its own (seconds >= 0) is shown at that time, for its own
    // duration when it has one; the times of successive pictures rise.
    virtual void write(const Picture &picture) = 0;
    // An audio packet of track `packet.track`, its times moved `shiftSeconds` earlier (a
    // packet may start before the first frame: the container shows what it holds from the
    // first frame on); packets of tracks that are not copied are dropped.
    virtual void writeAudio(AudioPacket &&packet, double shiftSeconds);
    virtual void commit() = 0;

    // Lines to tell the user (audio tracks that the container cannot hold, losses). Most
    // come with create(); that alpha is lost, with the first picture that is not opaque.
    const std::vector<std::string> &notes() const { return notes_; }

protected:
    // Notes alphaLoss_ the first time a picture has a pixel that is not opaque.
    void lookForAlpha(const Picture &picture);

    std::vector<std::string> notes_;
    std::string alphaLoss_; // the line to tell when the output drops alpha the source has
    bool alphaLost_ = false;
};

} // namespace Vek::App
