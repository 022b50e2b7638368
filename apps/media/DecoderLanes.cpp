#include "DecoderLanes.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <pthread.h>

#include "LaneThreads.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace Vek::App {

namespace {

// Packets a lane may have waiting or decoded and not yet taken: enough that every lane
// works while the frames are taken in order, few enough that decoded pictures hold little
// memory.
constexpr std::size_t kAhead = 2;
// What the lanes together may hold decoded ahead: at 1080p that is every lane, at 4K two.
constexpr std::size_t kAheadBytes = std::size_t(160) << 20;
constexpr int kMostLanes = 3;

std::int64_t durationOf(const AVFrame &frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame.duration;
#else
    return frame.pkt_duration;
#endif
}

} // namespace

bool DecoderLanes::framesStandAlone(const AVCodecParameters &parameters) {
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(parameters.codec_id);
    const AVCodec *codec = avcodec_find_decoder(parameters.codec_id);
    // FFV1 is no intra codec by its description (a group's frames after its key frame build
    // on it), but its key frames start afresh, and a group stays with one lane.
    const bool groups =
        descriptor && ((descriptor->props & AV_CODEC_PROP_INTRA_ONLY) || descriptor->id == AV_CODEC_ID_FFV1);
    return groups && codec && !(codec->capabilities & AV_CODEC_CAP_DELAY);
}

int DecoderLanes::laneCount(const AVCodecParameters &parameters, std::size_t pictureBytes, int wanted) {
    if (!framesStandAlone(parameters))
        return 0;
    if (wanted > 0)
        return wanted >= 2 ? std::min(wanted, kMostLanes) : 0;
    // Below about 720p one decoder with its slice threads keeps up with the render.
    if (std::int64_t(parameters.width) * parameters.height < std::int64_t(1280) * 720)
        return 0;
    // One FFV1 decoder keeps about as many threads busy as its frames have slices, which
    // other programs often make four; a lane for every five threads of the machine leaves
    // the rest to the render and the encoders.
    int lanes = std::min(kMostLanes, int(std::max(1u, std::thread::hardware_concurrency())) / 5);
    const std::size_t perLane = std::max<std::size_t>(1, kAhead * pictureBytes);
    lanes = int(std::min<std::size_t>(std::size_t(lanes), kAheadBytes / perLane));
    return lanes >= 2 ? lanes : 0;
}

DecoderLanes::DecoderLanes(const AVCodecParameters &parameters, int count, std::string path, Convert convert,
                           bool watchLog)
    : path_(std::move(path)), convert_(std::move(convert)) {
    const AVCodec *codec = avcodec_find_decoder(parameters.codec_id);
    if (!codec)
        throw UsageError("'" + path_ + "' has no video stream that can be decoded");
    try {
        for (int i = 0; i < std::max(1, count); ++i) {
            auto lane = std::make_unique<Lane>();
            lane->decoder = avcodec_alloc_context3(codec);
            if (!lane->decoder)
                throw std::bad_alloc();
            lanes_.push_back(std::move(lane));
            AVCodecContext *decoder = lanes_.back()->decoder;
            avcodec_parameters_to_context(decoder, &parameters);
            // Slice threads hand each packet's frame back at once, which the lanes' order
            // relies on; frame threads would hold frames back.
            decoder->thread_count = 0;
            decoder->thread_type = FF_THREAD_SLICE;
            clearEachFrame(*decoder);
            const int rc = avcodec_open2(decoder, codec, nullptr);
            if (rc < 0)
                throwDecodeFailure("cannot decode the video of '" + path_ + "'", rc);
            if (watchLog)
                lanes_.back()->errors = std::make_unique<DecoderErrors>(decoder);
        }
        for (auto &lane : lanes_) {
            Lane *l = lane.get();
            l->thread = std::thread([this, l] { laneLoop(*l); });
        }
    } catch (...) {
        close();
        throw;
    }
}

DecoderLanes::~DecoderLanes() {
    close();
}

void DecoderLanes::close() {
    stopLaneThreads(mutex_, changed_, stopping_, lanes_);
    for (auto &lane : lanes_) {
        for (AVPacket *&p : lane->packets)
            av_packet_free(&p);
        avcodec_free_context(&lane->decoder);
    }
}

bool DecoderLanes::wantsPacket(bool key) const {
    std::lock_guard lock(mutex_);
    const std::size_t lane = key && sent_ > 0 ? (current_ + 1) % lanes_.size() : current_;
    const Lane &l = *lanes_[lane];
    return l.packets.size() + l.results.size() < kAhead;
}

void DecoderLanes::send(AVPacket *packet) {
    AVPacket *own = av_packet_alloc();
    if (!own)
        throw std::bad_alloc();
    av_packet_move_ref(own, packet);
    std::lock_guard lock(mutex_);
    // A group of pictures stays with one lane: its frames after the key frame build on it.
    if ((own->flags & AV_PKT_FLAG_KEY) && sent_ > 0)
        current_ = (current_ + 1) % lanes_.size();
    lanes_[current_]->packets.push_back(own);
    laneOfPacket_.push_back(current_);
    ++sent_;
    changed_.notify_all();
}

void DecoderLanes::end() {
    std::lock_guard lock(mutex_);
    for (auto &lane : lanes_)
        lane->packets.push_back(nullptr);
    ended_ = true;
    changed_.notify_all();
}

int DecoderLanes::next(Frame &out) {
    std::unique_lock lock(mutex_);
    while (pending_.empty()) {
        if (taken_ == sent_)
            return ended_ ? 0 : -1;
        const std::size_t index = laneOfPacket_.front();
        Lane &lane = *lanes_[index];
        changed_.wait(lock, [&] { return !lane.results.empty(); });
        Result result = std::move(lane.results.front());
        lane.results.pop_front();
        laneOfPacket_.pop_front();
        ++taken_;
        changed_.notify_all();
        if (result.failure)
            std::rethrow_exception(result.failure);
        for (Frame &f : result.frames)
            pending_.emplace_back(std::move(f), index);
    }
    auto &[frame, lane] = pending_.front();
    // The caller's picture goes to the lane, whose next frame is converted into its memory.
    Picture memory = std::move(out.picture);
    out = std::move(frame);
    lanes_[lane]->spare.push_back(std::move(memory));
    pending_.pop_front();
    return 1;
}

DecoderLanes::Result DecoderLanes::decode(Lane &lane, AVPacket *packet) {
    Result result;
    AVFrame *frame = av_frame_alloc();
    try {
        if (!frame)
            throw std::bad_alloc();
        // The lane's decoder works on slice threads, which log within the calls for the packet.
        const std::int64_t errors = lane.errors ? lane.errors->count() : 0;
        int rc = avcodec_send_packet(lane.decoder, packet);
        bool refused = rc == AVERROR_INVALIDDATA;
        if (rc < 0 && !refused && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
            throwDecodeFailure("cannot decode a frame of '" + path_ + "'", rc);
        for (;;) {
            rc = avcodec_receive_frame(lane.decoder, frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc == AVERROR_INVALIDDATA) {
                refused = true;
                continue;
            }
            if (rc < 0)
                throwDecodeFailure("cannot decode a frame of '" + path_ + "'", rc);
            Frame f;
            {
                std::lock_guard lock(mutex_);
                if (!lane.spare.empty()) {
                    f.picture = std::move(lane.spare.back());
                    lane.spare.pop_back();
                }
            }
            convert_(*frame, lane.scaler, f.picture);
            f.timestamp = frame->best_effort_timestamp;
            f.duration = durationOf(*frame);
            f.key = frame->key_frame != 0;
            f.damaged = frameDamaged(*frame, packet ? packet->flags : -1);
            av_frame_unref(frame);
            result.frames.push_back(std::move(f));
        }
        const bool said = lane.errors && lane.errors->count() != errors;
        for (Frame &f : result.frames)
            f.damaged = f.damaged || refused || said;
        if (result.frames.empty() && packet && (refused || said))
            result.frames.push_back(refusedFrame(packetTime(*packet), packet->duration));
    } catch (...) {
        result.failure = std::current_exception();
    }
    av_frame_free(&frame);
    return result;
}

void DecoderLanes::laneLoop(Lane &lane) {
    // Named for per-thread views of a profile.
    pthread_setname_np(pthread_self(), "decode");
    for (;;) {
        AVPacket *packet = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !lane.packets.empty(); });
            if (stopping_ || !lane.packets.front())
                return;
            packet = lane.packets.front();
        }
        Result result = decode(lane, packet);
        av_packet_free(&packet);
        std::lock_guard lock(mutex_);
        lane.packets.pop_front();
        lane.results.push_back(std::move(result));
        changed_.notify_all();
    }
}

} // namespace Vek::App
