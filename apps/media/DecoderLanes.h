#pragma once

// Several decoders of one video stream, each taking whole groups of pictures (from one key
// frame to the next) in turn, for codecs whose key frames start afresh and that hand each
// frame back for its own packet (FFV1 and other intra codecs). One FFV1 decoder works through
// a stream a frame at a time, on no more threads than the frames have slices (four in many
// files), which at 4K is slower than the rest of a render together. Each lane decodes and
// converts its frames to pictures on a thread of its own; the frames come out in the
// stream's order, exactly as one decoder gives them, damaged ones too, and marked damaged
// as one decoder marks them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DecoderErrors.h"
#include "FrameConvert.h"
#include "FrameTimeline.h"
#include "Picture.h"

struct AVCodecParameters;
struct AVCodecContext;
struct AVPacket;

namespace Vek::App {

class DecoderLanes {
public:
    using Frame = DecodedFrame;
    // Turns a decoded frame into the picture; throws UsageError for a frame it cannot take.
    using Convert = std::function<void(const struct AVFrame &frame, Scaler &scaler, Picture &picture)>;

    // Whether each frame of the stream decodes from its own packet, at once: an intra codec
    // (or FFV1, whose key frames start afresh) without delay.
    static bool framesStandAlone(const AVCodecParameters &parameters);

    // Whether lanes can decode this stream: an intra codec that gives each packet's frame at
    // once, at a size where one decoder falls behind. Answers how many lanes, or 0. Each lane
    // holds up to two pictures of `pictureBytes` decoded ahead, so large pictures get fewer
    // lanes. `wanted` above 0 asks for that many (1: none) wherever the codec allows lanes.
    static int laneCount(const AVCodecParameters &parameters, std::size_t pictureBytes, int wanted = 0);

    // Opens `count` decoders of the stream; `path` names the file in messages. With
    // `watchLog`, a frame whose decoder logged an error while decoding it is damaged: as
    // for one decoder that decodes within the calls for each packet (not on frame threads).
    DecoderLanes(const AVCodecParameters &parameters, int count, std::string path, Convert convert,
                 bool watchLog = true);
    ~DecoderLanes();
    DecoderLanes(const DecoderLanes &) = delete;
    DecoderLanes &operator=(const DecoderLanes &) = delete;

    // Whether a next packet is wanted: the lane it goes to has room.
    bool wantsPacket(bool key) const;
    // Hands over the stream's next packet (taken from `packet`, which is left empty).
    void send(AVPacket *packet);
    // No more packets.
    void end();
    // The next frame in the stream's order into `out` (the picture's memory goes to the lane
    // for a later frame): 1; 0 at the end; -1 when more packets must be sent first. A packet
    // the decoder refused comes out as a frame without a picture. Throws what decoding the
    // frame's packet threw, once the frames before it are taken.
    int next(Frame &out);

private:
    // What one packet gave: its frames, or the failure to decode it.
    struct Result {
        std::vector<Frame> frames;
        std::exception_ptr failure;
    };
    struct Lane {
        AVCodecContext *decoder = nullptr;
        std::deque<AVPacket *> packets; // waiting; null: the end
        std::deque<Result> results;     // in the lane's order
        std::vector<Picture> spare;     // memory for the next pictures
        Scaler scaler;
        std::unique_ptr<DecoderErrors> errors; // null: the log is not watched
        std::thread thread;
    };
    void laneLoop(Lane &lane);
    Result decode(Lane &lane, AVPacket *packet);
    // Stops and joins the lanes' threads and frees what they hold.
    void close();

    const std::string path_;
    const Convert convert_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Per packet sent, its lane; the lane turns only at key frames.
    std::deque<std::size_t> laneOfPacket_;
    std::size_t current_ = 0;                           // the lane of the group being sent
    std::int64_t sent_ = 0;                             // packets sent
    std::int64_t taken_ = 0;                            // packets whose results next() has taken
    std::deque<std::pair<Frame, std::size_t>> pending_; // taken, not yet handed on; with their lane
    bool ended_ = false;
    bool stopping_ = false;
};

} // namespace Vek::App
