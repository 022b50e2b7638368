#include "MediaReader.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>

#include "DecoderErrors.h"
#include "DecoderLanes.h"
#include "FrameConvert.h"
#include "FrameTimeline.h"
#include "SequenceNames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace Vek::App {

AudioPacket::AudioPacket(AudioPacket &&o) noexcept : track(o.track), seconds(o.seconds), packet(o.packet) {
    o.packet = nullptr;
}
AudioPacket &AudioPacket::operator=(AudioPacket &&o) noexcept {
    if (this != &o) {
        av_packet_free(&packet);
        track = o.track;
        seconds = o.seconds;
        packet = o.packet;
        o.packet = nullptr;
    }
    return *this;
}
AudioPacket::~AudioPacket() {
    av_packet_free(&packet);
}

const std::vector<AudioTrack> &MediaReader::audioTracks() const {
    static const std::vector<AudioTrack> none;
    return none;
}

std::vector<AudioPacket> MediaReader::takeAudio() {
    return {};
}

std::optional<double> MediaReader::streamEnd() const {
    return std::nullopt;
}

const std::vector<Hole> &MediaReader::holes() const {
    static const std::vector<Hole> none;
    return none;
}

std::string MediaReader::fileAt(std::int64_t) const {
    return {};
}

void MediaReader::chooseDepth(int sourcePixelFormat) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(sourcePixelFormat));
    sourceBits_ = d && d->nb_components > 0 ? d->comp[0].depth : 8;
    depth_ = wantedDepth_ ? *wantedDepth_ : sourceBits_ > 8 ? Depth::U16 : Depth::U8;
}

void MediaReader::setSize(int width, int height) {
    sourceWidth_ = width;
    sourceHeight_ = height;
    width_ = std::max(1, int(std::lround(width * scale_)));
    height_ = std::max(1, int(std::lround(height * scale_)));
}

namespace {

bool isFile(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isDirectory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isImageName(const std::string &name) {
    static const char *const kExtensions[] = {".png", ".tif", ".tiff", ".jpg", ".jpeg", ".dpx", ".exr", ".bmp"};
    const std::string l = lower(name);
    for (const char *e : kExtensions) {
        const std::size_t n = std::strlen(e);
        if (l.size() > n && l.compare(l.size() - n, n, e) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string formatIndex(const std::string &pattern, long index) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        if (used || j >= pattern.size() || pattern[j] != 'd')
            throw UsageError("the image sequence pattern '" + pattern + "' must hold one %d conversion");
        used = true;
        std::string digits = std::to_string(index);
        while (int(digits.size()) < width)
            digits.insert(digits.begin(), zero ? '0' : ' ');
        out += digits;
        i = j;
    }
    if (!used)
        throw UsageError("the image sequence pattern '" + pattern + "' must hold one %d conversion");
    return out;
}

namespace {

// The details of the video stream `stream` of `format` as its first packet, decoded on
// the machine's threads, gives them; false when that packet does not decode cleanly into a
// frame, or is not found among the file's first packets.
bool detailsFromFirstFrame(const std::string &path, const AVFormatContext &format, int stream,
                           AVCodecParameters &details) {
    AVFormatContext *probe = nullptr;
    if (avformat_open_input(&probe, path.c_str(), format.iformat, nullptr) < 0)
        return false;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const AVCodec *codec = avcodec_find_decoder(details.codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    bool found = false;
    if (packet && frame && ctx && probe->nb_streams == format.nb_streams &&
        avcodec_parameters_to_context(ctx, &details) >= 0) {
        ctx->thread_count = 0;
        ctx->thread_type = FF_THREAD_SLICE;
        if (avcodec_open2(ctx, codec, nullptr) >= 0) {
            constexpr int kPackets = 64;
            for (int read = 0; read < kPackets && av_read_frame(probe, packet) >= 0; ++read) {
                const bool ours = packet->stream_index == stream;
                found = ours && avcodec_send_packet(ctx, packet) >= 0 && avcodec_receive_frame(ctx, frame) >= 0 &&
                        !frame->decode_error_flags && !(frame->flags & AV_FRAME_FLAG_CORRUPT) && ctx->pix_fmt >= 0 &&
                        avcodec_parameters_from_context(&details, ctx) >= 0;
                av_packet_unref(packet);
                if (ours)
                    break;
            }
        }
    }
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&probe);
    return found;
}

} // namespace

int findStreamInfo(const std::string &path, AVFormatContext *format) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVCodecParameters *p = format->streams[i]->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_VIDEO || p->format >= 0 || p->width <= 0 ||
            !DecoderLanes::framesStandAlone(*p))
            continue;
        // Filled in a copy, so that a frame that does not decode leaves the stream as it was.
        AVCodecParameters *details = avcodec_parameters_alloc();
        if (details && avcodec_parameters_copy(details, p) >= 0 &&
            detailsFromFirstFrame(path, *format, int(i), *details))
            avcodec_parameters_copy(p, details);
        avcodec_parameters_free(&details);
    }
    return avformat_find_stream_info(format, nullptr);
}

namespace {

// Opens a media file and decodes its best video stream.
class Decoder {
public:
    explicit Decoder(const std::string &path) {
        int rc = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (rc == AVERROR_EOF)
            throw UsageError("'" + path + "' holds no frames: the file ends after its header");
        if (rc < 0)
            throwDecodeFailure("cannot open '" + path + "'", rc);
        rc = findStreamInfo(path, format_);
        if (rc == AVERROR_EOF)
            throw UsageError("'" + path + "' holds no frames: the file ends after its header");
        if (rc < 0)
            throwDecodeFailure("cannot read '" + path + "'", rc);
        const AVCodec *codec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec)
            throw UsageError("'" + path + "' has no video stream that can be decoded");
        codec_ = avcodec_alloc_context3(codec);
        if (!codec_)
            throw std::bad_alloc();
        avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar);
        codec_->thread_count = 0;
        // As the decoder lanes decode such a stream, so that they give what this gives.
        const bool standalone = DecoderLanes::framesStandAlone(*format_->streams[stream_]->codecpar);
        if (standalone)
            clearEachFrame(*codec_);
        rc = avcodec_open2(codec_, codec, nullptr);
        if (rc < 0)
            throwDecodeFailure("cannot decode the video of '" + path + "'", rc);
        // Each frame of such a stream comes from one packet, in order, so what is known of the
        // packet is known of the frame; a decoder on slice threads or on one logs within the
        // calls for the packet, frame threads whenever they get to it.
        standalone_ = standalone;
        if (standalone && watchesLog())
            errors_ = std::make_unique<DecoderErrors>(codec_);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_)
            throw std::bad_alloc();
        path_ = path;
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
    }

    AVFormatContext *format() const { return format_; }
    AVStream *stream() const { return format_->streams[stream_]; }
    const AVCodecContext *codec() const { return codec_; }
    // Whether what the decoder logs is told frame by frame: it decodes within the calls for
    // each packet, not on frame threads.
    bool watchesLog() const { return codec_->active_thread_type != FF_THREAD_FRAME; }

    // The next decoded frame, or null at the end. Packets of other streams go to `other`.
    // Damaged data is skipped and counted: the frames around it are still good. Whether the
    // decoder found the frame itself damaged is lastDamaged().
    template <class Other> AVFrame *next(Other &&other) {
        for (;;) {
            int rc = avcodec_receive_frame(codec_, frame_);
            if (rc == 0) {
                damagedFrame_ = Vek::App::frameDamaged(*frame_, packetOf(*frame_)) || saidSince();
                damaged_ += damagedFrame_ ? 1 : 0;
                return frame_;
            }
            if (rc == AVERROR_EOF)
                return nullptr;
            if (rc == AVERROR_INVALIDDATA) {
                refuse();
                continue;
            }
            if (rc != AVERROR(EAGAIN))
                throwDecodeFailure("cannot decode a frame of '" + path_ + "'", rc);
            if (draining_)
                return nullptr;
            rc = av_read_frame(format_, packet_);
            if (rc == AVERROR_EOF) {
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (rc == AVERROR_INVALIDDATA) {
                // A damaged stretch of the file: what follows it may still be read.
                ++damaged_;
                ++unplaced_;
                if (++readFailures_ > 64) {
                    draining_ = true;
                    avcodec_send_packet(codec_, nullptr);
                }
                continue;
            }
            if (rc < 0)
                throwDecodeFailure("cannot read '" + path_ + "'", rc);
            if (packet_->stream_index == stream_) {
                if ((packet_->flags & AV_PKT_FLAG_CORRUPT) && !standalone_) {
                    ++damaged_;
                    ++unplaced_;
                }
                if (standalone_)
                    sent_.push_back(Sent{packetTime(*packet_), packet_->duration, packet_->flags});
                rc = avcodec_send_packet(codec_, packet_);
                av_packet_unref(packet_);
                if (rc == AVERROR_INVALIDDATA)
                    refuse();
                else if (rc < 0 && rc != AVERROR(EAGAIN))
                    throwDecodeFailure("cannot decode a frame of '" + path_ + "'", rc);
            } else {
                other(packet_);
                av_packet_unref(packet_);
            }
        }
    }
    // Whether the decoder found the frame next() gave damaged.
    bool lastDamaged() const { return damagedFrame_; }
    // The packets the decoder refused since the last call, each as a frame without a picture
    // at the packet's place, where the refusal is known to be that packet's.
    std::vector<DecodedFrame> takeRefused() { return std::exchange(refused_, {}); }

    // The next packet of the video stream, to be decoded elsewhere, or null at the end;
    // packets of other streams go to `other`. Damaged stretches of the file are skipped and
    // counted, as by next().
    template <class Other> AVPacket *nextPacket(Other &&other) {
        while (!draining_) {
            const int rc = av_read_frame(format_, packet_);
            if (rc == AVERROR_EOF) {
                draining_ = true;
            } else if (rc == AVERROR_INVALIDDATA) {
                ++damaged_;
                ++unplaced_;
                draining_ = ++readFailures_ > 64;
            } else if (rc < 0) {
                throwDecodeFailure("cannot read '" + path_ + "'", rc);
            } else if (packet_->stream_index == stream_) {
                return packet_;
            } else {
                other(packet_);
                av_packet_unref(packet_);
            }
        }
        return nullptr;
    }

    // Damage met so far: stretches of the file, packets and frames.
    std::int64_t damaged() const { return damaged_; }
    // The part of damaged() that is no frame's or refused packet's.
    std::int64_t unplaced() const { return unplaced_; }

private:
    // What is known of a packet sent: its time, its duration, the demuxer's flags.
    struct Sent {
        std::int64_t at = AV_NOPTS_VALUE;
        std::int64_t duration = 0;
        int flags = 0;
    };

    // The packet the decoder refused is the first still waiting for its frame.
    void refuse() {
        ++damaged_;
        if (!standalone_ || sent_.empty()) {
            ++unplaced_;
            return;
        }
        DecodedFrame refused = refusedFrame(sent_.front().at, sent_.front().duration);
        sent_.pop_front();
        refused_.push_back(std::move(refused));
        saidSince(); // what the decoder logged was about the packet it refused
    }
    // The flags of the packet `frame` was decoded from, taken from those waiting; negative
    // where that is not known. Packets before it that gave no frame are let go.
    int packetOf(const AVFrame &frame) {
        auto it = sent_.begin();
        if (frame.pts != AV_NOPTS_VALUE)
            it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent &p) { return p.at == frame.pts; });
        if (it == sent_.end()) {
            if (!sent_.empty())
                sent_.pop_front();
            return -1;
        }
        const int flags = it->flags;
        sent_.erase(sent_.begin(), it + 1);
        return flags;
    }
    // Whether the decoder logged an error since the last frame or refusal.
    bool saidSince() {
        if (!errors_)
            return false;
        const std::int64_t count = errors_->count();
        return std::exchange(errorsSeen_, count) != count;
    }

    std::string path_;
    std::int64_t damaged_ = 0;
    std::int64_t unplaced_ = 0;
    int readFailures_ = 0;
    AVFormatContext *format_ = nullptr;
    AVCodecContext *codec_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    int stream_ = -1;
    bool draining_ = false;
    bool standalone_ = false;
    // Of a stream whose frames stand alone, the packets sent whose frames have not come.
    std::deque<Sent> sent_;
    std::unique_ptr<DecoderErrors> errors_; // null: the log is not watched
    std::int64_t errorsSeen_ = 0;
    bool damagedFrame_ = false;
    std::vector<DecodedFrame> refused_;
};

// How long a video stream without a count of its own runs, in seconds from its start: its
// own duration, or the end time a Matroska stream is tagged with, less its start; failing
// those the whole file's duration, which runs to the end of its longest stream (sound often
// starts before the pictures and ends after them), so that only the frames that fit in it
// are the video's.
struct Span {
    double seconds = 0.0;
    bool wholeFile = false;
};
std::optional<Span> spanOf(const AVFormatContext &format, const AVStream &video) {
    const double start = video.start_time != AV_NOPTS_VALUE ? double(video.start_time) * av_q2d(video.time_base) : 0.0;
    if (video.duration > 0)
        return Span{double(video.duration) * av_q2d(video.time_base), false};
    if (const AVDictionaryEntry *tag = av_dict_get(video.metadata, "DURATION", nullptr, 0)) {
        std::int64_t end = 0;
        if (av_parse_time(&end, tag->value, 1) == 0 && end > 0)
            return Span{std::max(0.0, double(end) / AV_TIME_BASE - start), false};
    }
    if (format.duration > 0) {
        const double from = format.start_time != AV_NOPTS_VALUE ? double(format.start_time) / AV_TIME_BASE : 0.0;
        return Span{std::max(0.0, from + double(format.duration) / AV_TIME_BASE - start), true};
    }
    return std::nullopt;
}

std::optional<std::int64_t> countFromDuration(const AVFormatContext &format, const AVStream &video, AVRational rate) {
    const std::optional<Span> span = spanOf(format, video);
    if (!span)
        return std::nullopt;
    const double frames = span->seconds * av_q2d(rate);
    return span->wholeFile ? std::int64_t(std::floor(frames + 0.01)) : std::llround(frames);
}

// The frames a container with a table of every sample (QuickTime and MP4) presents: a sample
// its edit list leaves out is not shown. A stream copied from a cut keeps the frames from the
// key frame before the cut, which the edit list hides, and the header counts every sample.
// None where the index is not such a table (it lists fewer samples than the header counts).
std::optional<std::int64_t> countFromIndex(AVStream &video) {
    const int entries = avformat_index_get_entries_count(&video);
    if (video.nb_frames <= 0 || entries != video.nb_frames)
        return std::nullopt;
    std::int64_t shown = 0;
    for (int i = 0; i < entries; ++i)
        if (const AVIndexEntry *e = avformat_index_get_entry(&video, i); e && !(e->flags & AVINDEX_DISCARD_FRAME))
            ++shown;
    return shown;
}

// When a video stream ends, in seconds from its start: its own duration or tagged end, or the
// file's end when the file holds nothing else (it runs to the end of its longest stream).
std::optional<double> endOfStream(const AVFormatContext &format, const AVStream &video) {
    const std::optional<Span> span = spanOf(format, video);
    if (!span || (span->wholeFile && format.nb_streams != 1))
        return std::nullopt;
    return span->seconds;
}

void checkSize(const AVFrame &frame, int width, int height, const std::string &what) {
    if (frame.width != width || frame.height != height)
        throw UsageError("frame size changes from " + std::to_string(width) + "x" + std::to_string(height) + " to " +
                         std::to_string(frame.width) + "x" + std::to_string(frame.height) + " in " + what);
}

class VideoReader : public MediaReader {
public:
    VideoReader(const std::string &path, std::optional<Depth> depth, double scale, int decoders)
        : decoder_(path), path_(path) {
        wantedDepth_ = depth;
        scale_ = scale;
        files_ = {path};
        AVStream *video = decoder_.stream();
        const AVCodecContext *codec = decoder_.codec();
        if (codec->width <= 0 || codec->height <= 0)
            throw UsageError("'" + path + "' has a video stream without a frame size");
        setSize(codec->width, codec->height);
        chooseDepth(codec->pix_fmt);
        const AVRational sar =
            video->sample_aspect_ratio.num > 0 ? video->sample_aspect_ratio : codec->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0) {
            tags_.sampleAspectNum = sar.num;
            tags_.sampleAspectDen = sar.den;
        }
        tags_.primaries = codec->color_primaries;
        tags_.transfer = codec->color_trc;
        tags_.matrix = codec->colorspace;
        tags_.range = rangeOf(codec->pix_fmt, codec->color_range);
        tags_.pixelFormat = codec->pix_fmt;
        tags_.fieldOrder = video->codecpar->field_order;
        AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = AVRational{25, 1};
        rate_ = Rational{rate.num, rate.den};
        AVFormatContext *fmt = decoder_.format();
        countFrames(*fmt, *video, rate);
        startTicks_ = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
        videoTimeBase_ = video->time_base;
        end_ = endOfStream(*fmt, *video);
        timeline_.emplace(av_q2d(video->time_base), startTicks_, DecoderLanes::framesStandAlone(*video->codecpar));
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream *s = fmt->streams[i];
            if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            trackOf_.resize(fmt->nb_streams, -1);
            trackOf_[i] = int(tracks_.size());
            tracks_.push_back(AudioTrack{s->codecpar, Rational{s->time_base.num, s->time_base.den}});
        }
        const std::size_t pictureBytes = std::size_t(width_) * height_ * 4 * std::size_t(bytesPerChannel(depth_));
        if (const int lanes = DecoderLanes::laneCount(*video->codecpar, pictureBytes, decoders); lanes > 0)
            lanes_ = std::make_unique<DecoderLanes>(
                *video->codecpar, lanes, path,
                [this](const AVFrame &frame, Scaler &scaler, Picture &out) { convert(frame, scaler, out); },
                decoder_.watchesLog());
    }

    const std::vector<AudioTrack> &audioTracks() const override { return tracks_; }
    std::optional<double> streamEnd() const override { return end_; }

    // The frames come out in their places: a frame is handed on once the one after it is
    // decoded, whose time says whether a gap before it lost frames.
    bool read(Picture &out) override {
        for (;;) {
            while (queue_.size() < 2 && !sourceEnded_)
                sourceEnded_ = !pull();
            damaged_ = decoder_.unplaced() + timeline_->jumps();
            if (queue_.empty()) {
                // What the stream held is known now: every place, and what the container says
                // follows the last frame read.
                count_ = timeline_->frameCount(statedCount_, end_, rate_.value());
                countExact_ = true;
                return false;
            }
            DecodedFrame &frame = queue_.front();
            const std::int64_t next = queue_.size() > 1 ? queue_[1].timestamp : AV_NOPTS_VALUE;
            const bool good = timeline_->place(frame, next);
            position_ = timeline_->position();
            if (count_)
                count_ = std::max(*count_, position_ + 1);
            if (good) {
                std::swap(out, frame.picture);
                stamp(out, frame.timestamp, frame.duration);
            }
            if (spare_.empty() && frame.picture.pixels.capacity() > 0)
                spare_.push_back(std::move(frame.picture));
            queue_.pop_front();
            if (good)
                return true;
        }
    }

    const std::vector<Hole> &holes() const override { return timeline_->holes(); }

    std::vector<AudioPacket> takeAudio() override { return std::exchange(audio_, {}); }

private:
    // The count of frames as the container gives it: a table of every sample, else the
    // header's count, else the stream's duration. An exact count is what the end of reading
    // is checked against; failing one, the stream's end is.
    void countFrames(const AVFormatContext &format, AVStream &video, AVRational rate) {
        if (const auto shown = countFromIndex(video)) {
            count_ = *shown;
            countExact_ = true;
        } else if (video.nb_frames > 0) {
            count_ = video.nb_frames;
            countExact_ = true;
        } else {
            count_ = countFromDuration(format, video, rate);
        }
        if (countExact_)
            statedCount_ = count_;
    }

    void convert(const AVFrame &frame, Scaler &scaler, Picture &out) const {
        checkSize(frame, sourceWidth_, sourceHeight_, "'" + path_ + "'");
        scaler.toPicture(frame, out, depth_, width_, height_);
    }

    // Each frame keeps the time it is shown at, so clips of varying frame rate stay in
    // step with their sound.
    void stamp(Picture &out, std::int64_t timestamp, std::int64_t ticks) {
        out.seconds = timestamp != AV_NOPTS_VALUE
                          ? std::max(0.0, double(timestamp - startTicks_) * av_q2d(videoTimeBase_))
                          : -1.0;
        out.duration = ticks > 0 ? double(ticks) * av_q2d(videoTimeBase_) : -1.0;
    }

    // A frame to decode into, with the memory of one handed on before.
    DecodedFrame fresh() {
        DecodedFrame frame;
        if (!spare_.empty()) {
            frame.picture = std::move(spare_.back());
            spare_.pop_back();
        }
        return frame;
    }

    // Decodes the next frame onto the queue, after the packets refused before it; false at
    // the end.
    bool pull() {
        if (lanes_)
            return pullFromLanes();
        AVFrame *decoded = decoder_.next([this](AVPacket *p) { keepAudio(p); });
        for (DecodedFrame &refused : decoder_.takeRefused())
            queue_.push_back(std::move(refused));
        if (!decoded)
            return false;
        DecodedFrame frame = fresh();
        convert(*decoded, scaler_, frame.picture);
        frame.timestamp = decoded->best_effort_timestamp;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
        frame.duration = decoded->duration;
#else
        frame.duration = decoded->pkt_duration;
#endif
        frame.key = decoded->key_frame != 0;
        frame.damaged = decoder_.lastDamaged();
        av_frame_unref(decoded);
        queue_.push_back(std::move(frame));
        return true;
    }

    // Packets are read here and decoded by the lanes, read ahead while the lane each goes to
    // has room.
    bool pullFromLanes() {
        DecodedFrame frame = fresh();
        for (;;) {
            while (!ended_) {
                if (!held_)
                    held_ = decoder_.nextPacket([this](AVPacket *p) { keepAudio(p); });
                if (!held_) {
                    lanes_->end();
                    ended_ = true;
                } else if (lanes_->wantsPacket(held_->flags & AV_PKT_FLAG_KEY)) {
                    lanes_->send(held_);
                    held_ = nullptr;
                } else {
                    break;
                }
            }
            const int got = lanes_->next(frame);
            if (got < 0)
                continue;
            if (got == 0)
                return false;
            queue_.push_back(std::move(frame));
            return true;
        }
    }

    void keepAudio(AVPacket *p) {
        if (p->stream_index < 0 || std::size_t(p->stream_index) >= trackOf_.size() || trackOf_[p->stream_index] < 0)
            return;
        const AVStream *s = decoder_.format()->streams[p->stream_index];
        AudioPacket a;
        a.track = trackOf_[p->stream_index];
        a.packet = av_packet_clone(p);
        if (!a.packet)
            throw std::bad_alloc();
        // Times count from the first video frame, so the copy stays in sync with the frames.
        const std::int64_t shift = av_rescale_q(startTicks_, videoTimeBase_, s->time_base);
        if (a.packet->pts != AV_NOPTS_VALUE)
            a.packet->pts -= shift;
        if (a.packet->dts != AV_NOPTS_VALUE)
            a.packet->dts -= shift;
        const std::int64_t ts = packetTime(*a.packet);
        a.seconds = ts != AV_NOPTS_VALUE ? double(ts) * av_q2d(s->time_base) : 0.0;
        audio_.push_back(std::move(a));
    }

    Decoder decoder_;
    std::string path_;
    Scaler scaler_;
    std::unique_ptr<DecoderLanes> lanes_;
    AVPacket *held_ = nullptr; // read, waiting for room in its lane
    bool ended_ = false;       // every packet went to the lanes
    std::optional<FrameTimeline> timeline_;
    std::deque<DecodedFrame> queue_; // decoded, not yet placed
    std::vector<Picture> spare_;     // memory for the next frames
    bool sourceEnded_ = false;
    std::optional<std::int64_t> statedCount_; // what the container says the stream holds
    std::int64_t startTicks_ = 0;
    AVRational videoTimeBase_{1, 1};
    std::vector<AudioTrack> tracks_;
    std::vector<int> trackOf_;
    std::vector<AudioPacket> audio_;
    std::optional<double> end_; // where the container says the stream ends, in seconds from its start
};

class SequenceReader : public MediaReader {
public:
    SequenceReader(Sequence sequence, std::optional<Depth> depth, double scale)
        : positions_(std::move(sequence.positions)), pattern_(std::move(sequence.pattern)) {
        files_ = std::move(sequence.files);
        firstNumber_ = sequence.firstNumber;
        wantedDepth_ = depth;
        scale_ = scale;
        count_ = positions_.empty() ? 0 : positions_.back() + 1;
        countExact_ = true;
        rate_ = Rational{25, 1};
        // The first image that can be read sets the size and depth of the whole sequence.
        while (!hasPending_ && next_ < files_.size()) {
            Picture first;
            if (decodeNext(first)) {
                pending_ = std::move(first);
                pendingAt_ = position_;
                hasPending_ = true;
            }
        }
        if (!hasPending_)
            throw UsageError("no file of the sequence can be read ('" + holes_.front().name + "' " +
                             holes_.front().why + ")");
    }

    bool read(Picture &out) override {
        if (hasPending_) {
            out = std::move(pending_);
            hasPending_ = false;
            position_ = pendingAt_;
            return true;
        }
        while (next_ < files_.size())
            if (decodeNext(out))
                return true;
        return false;
    }

    const std::vector<Hole> &holes() const override { return holes_; }

    std::string fileAt(std::int64_t position) const override {
        if (!pattern_.empty())
            return formatIndex(pattern_, long(firstNumber_ + position));
        return position >= 0 && std::size_t(position) < files_.size() ? files_[std::size_t(position)] : "";
    }

private:
    // Decodes the next file; false, with the file noted as a hole, when it is missing or
    // cannot be read. The numbers missing before it are noted as one run. A size that differs
    // from the first image's is an error of the whole sequence.
    bool decodeNext(Picture &out) {
        const std::size_t index = next_++;
        const std::string &path = files_[index];
        const std::int64_t position = positions_[index];
        if (position > expected_)
            holes_.push_back(Hole{expected_, fileAt(expected_), "is missing", position - expected_});
        expected_ = position + 1;
        if (!isFile(path)) {
            holes_.push_back(Hole{position, path, "is missing"});
            return false;
        }
        std::unique_ptr<Decoder> decoder;
        AVFrame *frame = nullptr;
        try {
            decoder = std::make_unique<Decoder>(path);
            frame = decoder->next([](AVPacket *) {});
        } catch (const UsageError &) {
            frame = nullptr;
        }
        if (!frame || decoder->damaged() > 0) {
            holes_.push_back(Hole{position, path, "cannot be read"});
            return false;
        }
        if (!sized_) {
            setSize(frame->width, frame->height);
            chooseDepth(frame->format);
            tags_.pixelFormat = frame->format;
            if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
                tags_.sampleAspectNum = frame->sample_aspect_ratio.num;
                tags_.sampleAspectDen = frame->sample_aspect_ratio.den;
            }
            tags_.primaries = frame->color_primaries;
            tags_.transfer = frame->color_trc;
            tags_.matrix = frame->colorspace;
            tags_.range = rangeOf(frame->format, frame->color_range);
            sized_ = true;
        } else
            checkSize(*frame, sourceWidth_, sourceHeight_, "the sequence at '" + path + "'");
        scaler_.toPicture(*frame, out, depth_, width_, height_);
        position_ = position;
        return true;
    }

    std::vector<std::int64_t> positions_; // of each file in files_
    std::string pattern_;
    std::size_t next_ = 0;      // the file to decode next
    std::int64_t expected_ = 0; // the position after the last file's
    Scaler scaler_;
    Picture pending_;
    std::int64_t pendingAt_ = 0;
    bool hasPending_ = false;
    bool sized_ = false;
    std::vector<Hole> holes_;
};

} // namespace

namespace {

// Name order with every run of digits taken as a number: "frame2" before "frame10". Runs of
// equal value keep their padded form apart ("frame01" before "frame1").
bool numericLess(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            if (const int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0)
                return c < 0;
            if (ei - i != ej - j)
                return ei - i > ej - j;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// The last run of digits in a file name without its extension, as a number; 0 without one.
std::int64_t lastNumberIn(const std::string &name) {
    const std::string stem = name.substr(0, name.find_last_of('.'));
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1])))
        --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1])))
        --begin;
    if (begin == end || end - begin > 15)
        return 0;
    return std::stoll(stem.substr(begin, end - begin));
}

} // namespace

Sequence findSequence(const std::string &input) {
    Sequence sequence;
    std::vector<std::string> &files = sequence.files;
    if (isDirectory(input)) {
        DIR *dir = ::opendir(input.c_str());
        if (!dir)
            throw UsageError("cannot read the folder '" + input + "': " + std::strerror(errno));
        std::vector<std::string> names;
        while (const dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.empty() || name[0] == '.' || !isImageName(name))
                continue;
            if (isFile(input + (input.back() == '/' ? "" : "/") + name))
                names.push_back(name);
        }
        ::closedir(dir);
        if (names.empty())
            throw UsageError("the folder '" + input + "' holds no images");
        std::sort(names.begin(), names.end(), numericLess);
        for (const std::string &name : names) {
            sequence.positions.push_back(std::int64_t(files.size()));
            files.push_back(input + (input.back() == '/' ? "" : "/") + name);
        }
        sequence.firstNumber = lastNumberIn(names.front());
        return sequence;
    }
    formatIndex(input, 0); // checks the pattern
    // A printf pattern: the lowest number whose file exists starts the sequence, the highest
    // ends it; missing files between them are frames that could not be read. With the
    // conversion in the file name, the folder's names are read for it, so any number is
    // found; otherwise numbers 0..9999 are tried.
    sequence.pattern = input;
    std::vector<std::int64_t> numbers;
    if (numberInFileName(input)) {
        for (NumberedFile &f : numberedFiles(input))
            if (f.regular) {
                numbers.push_back(f.number);
                files.push_back(std::move(f.path));
            }
    } else {
        for (long i = 0; i < 10000; ++i)
            if (isFile(formatIndex(input, i))) {
                numbers.push_back(i);
                files.push_back(formatIndex(input, i));
            }
    }
    if (files.empty())
        throw UsageError("no file matches the image sequence '" + input + "'");
    const std::int64_t first = numbers.front(), last = numbers.back();
    const std::int64_t found = std::int64_t(files.size());
    const std::int64_t missing = last - first + 1 - found;
    if (missing > kMostMissing && missing > kMissingPerFile * found)
        throw UsageError("the image sequence '" + input + "' has " + std::to_string(found) + " files numbered " +
                         std::to_string(first) + " to " + std::to_string(last) + ": the " + std::to_string(missing) +
                         " numbers missing between them are more than " + std::to_string(kMissingPerFile) +
                         " for each file (and more than " + std::to_string(kMostMissing) + ")");
    for (const std::int64_t n : numbers)
        sequence.positions.push_back(n - first);
    sequence.firstNumber = first;
    return sequence;
}

std::vector<std::string> sequenceFiles(const std::string &input) {
    return findSequence(input).files;
}

std::unique_ptr<MediaReader> MediaReader::open(const std::string &input, std::optional<Depth> depth, double scale,
                                               int decoders) {
    av_log_set_level(AV_LOG_FATAL);
    if (input.empty())
        throw UsageError("no input given");
    if (isDirectory(input) || (input.find('%') != std::string::npos && !isFile(input)))
        return std::make_unique<SequenceReader>(findSequence(input), depth, scale);
    if (!isFile(input))
        throw UsageError("the input '" + input + "' does not exist");
    return std::make_unique<VideoReader>(input, depth, scale, decoders);
}

} // namespace Vek::App
