#pragma once

// Several encoders of one stream, for a codec whose key frames start it afresh (FFV1): each
// encoder takes whole groups of pictures, from one key frame to the next, in turn. An FFV1
// frame is coded with the state its slices have learnt since the last key frame, so one
// encoder works through a stream one frame after another however many slice threads it has;
// at 4K that is slower than the rest of a render together. Encoders that take turns group by
// group write the same packets as one encoder would (each group starts from the same fresh
// state) while several groups are coded at once. Each encoder runs on a thread of its own,
// so even a lone lane codes while the writer converts the next frame and writes the last.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Vek::App {

class EncoderLanes {
public:
    // `encoders` are open with the same settings; each takes `group` frames in turn. `path`
    // names the file in messages.
    EncoderLanes(std::vector<AVCodecContext *> encoders, int group, std::string path);
    ~EncoderLanes();
    EncoderLanes(const EncoderLanes &) = delete;
    EncoderLanes &operator=(const EncoderLanes &) = delete;

    // A lane's encoder that fails stops the lanes, and each call after that throws WriteError
    // for the file with the library's text for the failure, as one encoder's failure does.

    // Frames come numbered 0, 1, 2 ... in their pts. The lane takes a reference to the frame
    // (the caller may reuse it once it is writable again); this waits while that lane has
    // enough frames waiting.
    void send(const AVFrame &frame);
    // Ends the stream: every lane encodes what it has and drains its encoder.
    void finish();
    // Moves the packets of the next frames, in order, that are coded so far into `out`; with
    // `all`, waits for every frame sent.
    void collect(std::deque<AVPacket *> &out, bool all);

    // How many FFV1 encoders are worth running for frames of this size, coded in groups of
    // `group` frames, on this machine: one for every 16 threads, as each codes its frames'
    // 16 slices at once. Each encoder keeps a buffer for the largest packet a frame could
    // make, cleared once (some 150 bytes a pixel): lanes are kept to what fits in a bound of
    // memory, and groups of more than a frame would need as many frames to wait for each
    // lane, so they get one encoder.
    static int laneCount(int width, int height, int group);

private:
    struct Lane {
        AVCodecContext *encoder = nullptr;
        std::deque<AVFrame *> frames;   // waiting to be encoded; null: the end
        std::deque<AVPacket *> packets; // coded, in the lane's order
        std::thread thread;
    };
    void laneLoop(Lane &lane);
    // Codes a frame of zeros and drops its packet, so the encoder has made what it makes on its
    // first frame. Answers the encoder's failure, or 0.
    static int warmUp(AVCodecContext *encoder);
    int encode(Lane &lane, AVFrame *frame);
    // Throws for the failure a lane met, if any. Called under the lock.
    void throwFailure() const;

    const int group_;
    const std::string path_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t sent_ = 0;  // frames handed to the lanes
    std::int64_t taken_ = 0; // frames whose packets went to collect()
    int failure_ = 0;        // the first failure of a lane's encoder (a negative FFmpeg code), or 0
    bool stopping_ = false;
};

} // namespace Vek::App
