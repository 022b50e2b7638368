#include "EncoderLanes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <pthread.h>

#include "FrameConvert.h"
#include "LaneThreads.h"
#include "MediaWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace Vek::App {

namespace {

// Frames a lane may have waiting: enough that a lane never runs dry while the next frame is
// converted, few enough that waiting frames hold little memory.
constexpr std::size_t kQueued = 2;

} // namespace

EncoderLanes::EncoderLanes(std::vector<AVCodecContext *> encoders, int group, std::string path)
    : group_(std::max(1, group)), path_(std::move(path)) {
    for (AVCodecContext *encoder : encoders) {
        auto lane = std::make_unique<Lane>();
        lane->encoder = encoder;
        lanes_.push_back(std::move(lane));
    }
    try {
        for (auto &lane : lanes_) {
            Lane *l = lane.get();
            l->thread = std::thread([this, l] { laneLoop(*l); });
        }
    } catch (...) {
        stopLaneThreads(mutex_, changed_, stopping_, lanes_);
        throw;
    }
}

EncoderLanes::~EncoderLanes() {
    stopLaneThreads(mutex_, changed_, stopping_, lanes_);
    for (auto &lane : lanes_) {
        for (AVFrame *&f : lane->frames)
            av_frame_free(&f);
        for (AVPacket *&p : lane->packets)
            av_packet_free(&p);
    }
}

int EncoderLanes::laneCount(int width, int height, int group) {
    constexpr std::int64_t kBufferPerPixel = 150;
    constexpr std::int64_t kBound = std::int64_t(768) << 20;
    if (group != 1)
        return 1;
    const std::int64_t buffer = std::max<std::int64_t>(1, std::int64_t(width) * height * kBufferPerPixel);
    // A lane codes a frame's slices on as many threads: one lane for each such share of the
    // machine keeps up with the renders, and every further lane only adds its buffer.
    constexpr int kThreadsPerLane = 16;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int fit = int(std::min<std::int64_t>(kBound / buffer, 4));
    return std::clamp(std::min(cores / kThreadsPerLane, fit), 1, 4);
}

void EncoderLanes::throwFailure() const {
    if (failure_)
        failedWriting(path_, avError(failure_));
}

void EncoderLanes::send(const AVFrame &frame) {
    AVFrame *copy = av_frame_clone(&frame);
    if (!copy)
        failedWriting(path_, avError(AVERROR(ENOMEM)));
    std::unique_lock lock(mutex_);
    Lane &lane = *lanes_[std::size_t((sent_ / group_) % std::int64_t(lanes_.size()))];
    changed_.wait(lock, [&] { return failure_ || lane.frames.size() < kQueued; });
    if (failure_) {
        av_frame_free(&copy);
        throwFailure();
    }
    lane.frames.push_back(copy);
    ++sent_;
    changed_.notify_all();
}

void EncoderLanes::finish() {
    std::lock_guard lock(mutex_);
    for (auto &lane : lanes_)
        lane->frames.push_back(nullptr);
    changed_.notify_all();
    throwFailure();
}

void EncoderLanes::collect(std::deque<AVPacket *> &out, bool all) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // FFV1 gives one packet per frame, at once: the next frame's is the front of its lane's.
        while (taken_ < sent_) {
            Lane &lane = *lanes_[std::size_t((taken_ / group_) % std::int64_t(lanes_.size()))];
            if (lane.packets.empty())
                break;
            out.push_back(lane.packets.front());
            lane.packets.pop_front();
            ++taken_;
        }
        throwFailure();
        if (!all || taken_ == sent_)
            return;
        changed_.wait(lock);
    }
}

int EncoderLanes::warmUp(AVCodecContext *encoder) {
    AVFrame *frame = nullptr;
    try {
        frame = makeFrame(encoder);
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        std::memset(frame->buf[i]->data, 0, frame->buf[i]->size);
    int rc = avcodec_send_frame(encoder, frame);
    av_frame_free(&frame);
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return AVERROR(ENOMEM);
    while (rc >= 0) {
        rc = avcodec_receive_packet(encoder, packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return rc == AVERROR(EAGAIN) ? 0 : rc;
}

int EncoderLanes::encode(Lane &lane, AVFrame *frame) {
    int rc = avcodec_send_frame(lane.encoder, frame);
    if (rc < 0)
        return rc;
    for (;;) {
        AVPacket *packet = av_packet_alloc();
        if (!packet)
            return AVERROR(ENOMEM);
        rc = avcodec_receive_packet(lane.encoder, packet);
        if (rc < 0) {
            av_packet_free(&packet);
            return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : rc;
        }
        std::lock_guard lock(mutex_);
        lane.packets.push_back(packet);
        changed_.notify_all();
    }
}

void EncoderLanes::laneLoop(Lane &lane) {
    // Named for per-thread views of a profile; the encoder's slice threads are its own.
    pthread_setname_np(pthread_self(), "encode");
    // The encoder clears its packet buffer on its first frame, a second or so at 4K with no
    // frame to show for it; done while the first frames decode and render, it no longer holds
    // up the writer. Where each frame starts afresh, a frame coded first leaves nothing behind.
    if (group_ == 1) {
        const int rc = warmUp(lane.encoder);
        if (rc < 0) {
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = rc;
            changed_.notify_all();
            return;
        }
    }
    for (;;) {
        AVFrame *frame = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !lane.frames.empty(); });
            if (stopping_)
                return;
            frame = lane.frames.front();
            lane.frames.pop_front();
            // The frame leaves the queue before it is coded: the sender may queue the next.
            changed_.notify_all();
        }
        const int rc = encode(lane, frame);
        const bool end = frame == nullptr;
        av_frame_free(&frame);
        std::lock_guard lock(mutex_);
        if (rc < 0 && !failure_)
            failure_ = rc;
        changed_.notify_all();
        if (end || failure_)
            return;
    }
}

} // namespace Vek::App
