#pragma once

// The place of each decoded frame of a video stream in its clip. Frames the decoder found
// damaged keep their places but are passed over, noted as holes named by their place and
// time, so that the render says which frames could not be read and their neighbours see the
// frame before them.

#include <cstdint>
#include <string>
#include <vector>

#include "MediaReader.h"
#include "Picture.h"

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

class FrameTimeline {
public:
    // `ticks` is the stream's time base as seconds per tick, `start` its first timestamp. In
    // a stream whose `groupsCarryState`, the frames after a key frame build on what the
    // decoder learnt from those before them in the group (FFV1's coder states) without the
    // decoder saying so when one was damaged: those up to the next key frame are damaged too.
    FrameTimeline(double ticks, std::int64_t start, bool groupsCarryState);

    // Places `frame`, the next one the decoder gave. False when it is passed over, as damaged.
    bool place(const DecodedFrame &frame);
    // The place of the frame placed last, from 0; -1 before the first.
    std::int64_t position() const { return position_; }
    const std::vector<Hole> &holes() const { return holes_; }

private:
    std::string nameOf(std::int64_t position, std::int64_t timestamp) const;

    const double ticks_;
    const std::int64_t start_;
    const bool groupsCarryState_;
    std::int64_t position_ = -1;
    bool tainted_ = false; // a frame since the last good key frame was damaged
    std::vector<Hole> holes_;
};

} // namespace Vek::App
