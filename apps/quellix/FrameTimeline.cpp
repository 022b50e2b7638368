/*
 * Numbers decoded frames in the order they are given and notes as holes those passed over; a
 * damaged frame still uses up its number.
 */
#include "FrameTimeline.h"

#include <cstdio>

extern "C" {
#include <libavutil/avutil.h>
}

namespace Vek::App {

FrameTimeline::FrameTimeline(double ticks, std::int64_t start, bool groupsCarryState)
    : ticks_(ticks), start_(start), groupsCarryState_(groupsCarryState) {}

bool FrameTimeline::place(const DecodedFrame &frame) {
    const std::int64_t t = frame.timestamp;
    ++position_;
    const bool damaged = frame.damaged || !frame.decoded;
    if (groupsCarryState_) {
        // With carried state, if frame 1 is damaged, an intact non-key frame 2 is also refused,
        // and an intact key frame 3 clears the taint and is accepted. A damaged key frame clears
        // nothing.
        if (damaged)
            tainted_ = true;
        else if (tainted_ && frame.key)
            tainted_ = false;
        else if (tainted_) {
            holes_.push_back(Hole{position_, nameOf(position_, t), "builds on a damaged frame"});
            return false;
        }
    }
    if (damaged)
        holes_.push_back(Hole{position_, nameOf(position_, t), "is damaged"});
    return !damaged;
}

std::string FrameTimeline::nameOf(std::int64_t position, std::int64_t timestamp) const {
    std::string name = "frame " + std::to_string(position);
    if (timestamp == AV_NOPTS_VALUE)
        return name;
    char at[48];
    std::snprintf(at, sizeof at, " at %.3f s", double(timestamp - start_) * ticks_);
    return name + at;
}

} // namespace Vek::App
