#pragma once

// The place of each decoded frame of a video stream in its clip. A frame keeps the place its
// timestamp gives it: a gap in the timestamps well over the width of the frames on either
// side held frames that the file lost, and those places are passed over, as are frames the
// decoder found damaged. Both are noted as holes, named by their place and time, so that the
// render says which frames could not be read and their neighbours see the frame before them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MediaReader.h"
#include "Picture.h"

struct AVPacket;

namespace Vek::App {

// A frame as a decoder hands it on: its picture and its time and duration in the stream's
// ticks (timestamp AV_NOPTS_VALUE, duration 0 when not known).
struct DecodedFrame {
    Picture picture;
    std::int64_t timestamp = 0;
    std::int64_t duration = 0;
    // False for a packet the decoder refused: it has a place in the clip, but no picture.
    bool decoded = true;
    // The decoder found the frame damaged, concealed or not.
    bool damaged = false;
    // The decoder took the frame as a key frame, one that builds on no frame before it.
    bool key = true;
};

// What stands in the clip for a packet the decoder refused: a damaged frame without a
// picture, at the packet's time and for its duration.
DecodedFrame refusedFrame(std::int64_t timestamp, std::int64_t duration);

// The time a packet is shown at, else the time it is decoded at (AV_NOPTS_VALUE when the
// demuxer knows neither).
std::int64_t packetTime(const AVPacket &packet);

class FrameTimeline {
public:
    // `ticks` is the stream's time base as seconds per tick, `start` its first timestamp. In
    // a stream whose `groupsCarryState`, the frames after a key frame build on what the
    // decoder learnt from those before them in the group (FFV1's coder states) without the
    // decoder saying so when one was damaged: those up to the next key frame are damaged too.
    FrameTimeline(double ticks, std::int64_t start, bool groupsCarryState);

    // Places `frame`, the next one the decoder gave, which the one with timestamp `next`
    // follows (AV_NOPTS_VALUE: none, or not known). The places a gap before it leaves are
    // passed over first. False when the frame is passed over too, as damaged.
    bool place(const DecodedFrame &frame, std::int64_t next);
    // The place of the frame placed last, from 0; -1 before the first.
    std::int64_t position() const { return position_; }
    const std::vector<Hole> &holes() const { return holes_; }
    // Jumps in the timestamps too wide to be frames lost, which are damage of the stream
    // without places of their own.
    std::int64_t jumps() const { return jumps_; }

    // The frames of the clip once every frame is placed: those placed, and the ones after the
    // last that the container gives the stream, by its count of frames (`count`) or by the
    // end of the stream in seconds from its start (`end`), which is worked out from a duration
    // and so may be a frame off. `rate` is the frame rate for a stream too short to say.
    std::int64_t frameCount(std::optional<std::int64_t> count, std::optional<double> end, double rate) const;

private:
    std::string nameOf(std::int64_t position, std::int64_t timestamp) const;

    const double ticks_;
    const std::int64_t start_;
    const bool groupsCarryState_;
    std::int64_t position_ = -1;
    std::int64_t last_;             // the timestamp of the frame placed last
    std::int64_t lastDuration_ = 0; // and its duration, as the decoder gave it
    std::int64_t interval_ = 0;     // the ticks between the last two frames, a gap excepted
    bool tainted_ = false;          // a frame since the last good key frame was damaged
    std::int64_t jumps_ = 0;
    std::vector<Hole> holes_;
};

} // namespace Vek::App
