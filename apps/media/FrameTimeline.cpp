#include "FrameTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace Vek::App {

namespace {

// A gap that would hold more frames than this is a jump in the timestamps, not a stretch of
// lost frames: it gets no places of its own, which would cost memory and time by its width.
constexpr std::int64_t kMostLost = std::int64_t(1) << 16;

} // namespace

DecodedFrame refusedFrame(std::int64_t timestamp, std::int64_t duration) {
    DecodedFrame refused;
    refused.decoded = false;
    refused.damaged = true;
    refused.key = false;
    refused.timestamp = timestamp;
    refused.duration = duration;
    return refused;
}

std::int64_t packetTime(const AVPacket &packet) {
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

FrameTimeline::FrameTimeline(double ticks, std::int64_t start, bool groupsCarryState)
    : ticks_(ticks), start_(start), groupsCarryState_(groupsCarryState), last_(AV_NOPTS_VALUE) {}

bool FrameTimeline::place(const DecodedFrame &frame, std::int64_t next) {
    const std::int64_t t = frame.timestamp;
    if (t != AV_NOPTS_VALUE && last_ != AV_NOPTS_VALUE && t > last_) {
        const std::int64_t gap = t - last_;
        const std::int64_t after = next != AV_NOPTS_VALUE && next > t ? next - t : 0;
        const std::int64_t around = std::max(interval_, after);
        // A frame lost leaves a gap twice as wide as the frames on either side. A clip whose
        // rate changes goes from one width to the other, and a telecined one shows frames for
        // two fields and for three, one and a half times as long.
        std::int64_t lost = 0;
        if (around > 0 && double(gap) > 1.75 * double(around)) {
            const double frames = std::round(double(gap) / double(around)) - 1;
            if (frames > double(kMostLost))
                ++jumps_;
            else
                lost = std::int64_t(frames);
        }
        for (std::int64_t i = 1; i <= lost; ++i) {
            ++position_;
            const auto at = last_ + std::int64_t(double(gap) * double(i) / double(lost + 1));
            holes_.push_back(Hole{position_, nameOf(position_, at), "is missing"});
        }
        interval_ = gap / (lost + 1);
    }
    if (t != AV_NOPTS_VALUE)
        last_ = t;
    lastDuration_ = frame.duration;
    ++position_;
    const bool damaged = frame.damaged || !frame.decoded;
    if (groupsCarryState_) {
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

std::int64_t FrameTimeline::frameCount(std::optional<std::int64_t> count, std::optional<double> end,
                                       double rate) const {
    const std::int64_t placed = position_ + 1;
    if (count)
        return std::max(*count, placed);
    if (!end || last_ == AV_NOPTS_VALUE)
        return placed;
    const std::int64_t width = lastDuration_ > 0 ? lastDuration_ : interval_;
    const double seconds = width > 0 ? double(width) * ticks_ : rate > 0 ? 1.0 / rate : 0.0;
    if (!(seconds > 0))
        return placed;
    const double lastEnd = double(last_ - start_) * ticks_ + seconds;
    const double after = std::floor(std::min((*end - lastEnd) / seconds + 0.01, 1e15));
    // An end worked out from a duration may be a frame off.
    return placed + (after > 1 ? std::int64_t(after) : 0);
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
