#include "VideoWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "CodecOptions.h"
#include "EncoderLanes.h"
#include "EncoderSetup.h"
#include "FrameConvert.h"
#include "MuxerIo.h"
#include "PendingFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Vek::App {

namespace {

// The container families whose users expect H.264 or HEVC to play.
bool playsH264(const AVOutputFormat *fmt) {
    return std::strstr(fmt->name, "mov") || std::strstr(fmt->name, "mp4") || std::strcmp(fmt->name, "mpegts") == 0;
}

// The encoder a video container gets unless --codec names one: lossless FFV1 in Matroska;
// H.264 (8-bit sources) or HEVC (deeper ones) where players expect them; otherwise the
// container's own.
const AVCodec *defaultVideoCodec(const AVOutputFormat *fmt, const OutputSpec &spec) {
    if (std::strstr(fmt->name, "matroska"))
        if (const AVCodec *ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1))
            return ffv1;
    if (playsH264(fmt)) {
        if (deepPictures(spec))
            if (const AVCodec *hevc = avcodec_find_encoder_by_name("libx265"))
                return hevc;
        if (const AVCodec *h264 = avcodec_find_encoder_by_name("libx264"))
            return h264;
    }
    if (const AVCodec *own = avcodec_find_encoder(static_cast<AVCodecID>(fmt->video_codec)))
        return own;
    if (avformat_query_codec(fmt, AV_CODEC_ID_FFV1, FF_COMPLIANCE_NORMAL) == 1)
        return avcodec_find_encoder(AV_CODEC_ID_FFV1);
    return nullptr;
}

// Whether the container takes a stream of these parameters. Most muxers say so; for those
// that cannot tell, a header is written for the stream alone into memory and thrown away.
bool headerTakes(const AVOutputFormat *fmt, const AVCodecParameters *par) {
    AVFormatContext *probe = nullptr;
    if (avformat_alloc_output_context2(&probe, fmt, nullptr, nullptr) < 0 || !probe)
        return false;
    bool ok = false;
    AVStream *s = avformat_new_stream(probe, nullptr);
    if (s && avcodec_parameters_copy(s->codecpar, par) >= 0 && avio_open_dyn_buf(&probe->pb) >= 0) {
        s->codecpar->codec_tag = 0;
        AVDictionary *options = nullptr;
        ok = avformat_write_header(probe, &options) >= 0;
        av_dict_free(&options);
        std::uint8_t *buffer = nullptr;
        avio_close_dyn_buf(probe->pb, &buffer);
        probe->pb = nullptr;
        av_free(buffer);
    }
    avformat_free_context(probe);
    return ok;
}
bool containerTakes(const AVOutputFormat *fmt, const AVCodecParameters *par) {
    const int answer = avformat_query_codec(fmt, par->codec_id, FF_COMPLIANCE_NORMAL);
    return answer >= 0 ? answer == 1 : headerTakes(fmt, par);
}

// Whether the container takes a video stream of the encoder's kind, as the header for such a
// stream alone shows.
bool headerTakesVideo(const AVOutputFormat *fmt, const AVCodec *codec, const OutputSpec &spec) {
    AVCodecParameters *par = avcodec_parameters_alloc();
    if (!par)
        throw std::bad_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec->id;
    par->width = spec.width;
    par->height = spec.height;
    const bool ok = headerTakes(fmt, par);
    avcodec_parameters_free(&par);
    return ok;
}
// The same, asked of the muxer's list of codecs first. It holds those the muxer has a name of
// its own for; Matroska, for one, holds others too, under their Video for Windows tags.
bool containerTakesVideo(const AVOutputFormat *fmt, const AVCodec *codec, const OutputSpec &spec) {
    return avformat_query_codec(fmt, codec->id, FF_COMPLIANCE_NORMAL) == 1 || headerTakesVideo(fmt, codec, spec);
}

// Whether the container holds a video stream at all: some formats of sound take a video
// codec, but only for a cover picture beside the sound.
bool holdsVideo(const AVOutputFormat *fmt, const OutputSpec &spec) {
    const AVCodec *own = avcodec_find_encoder(fmt->video_codec);
    return !own || headerTakesVideo(fmt, own, spec);
}

// The encoder for the video file: the one --codec names, which the container must take, or
// the container's default. Formats that are written as raw frames for piping into another
// program (YUV4MPEG) are refused whatever the clip: they hold no RGB, no alpha and no colour
// description, so some clips would go and others not.
const AVCodec *videoCodecFor(const AVOutputFormat *fmt, const OutputSpec &spec) {
    if (std::strcmp(fmt->name, "yuv4mpegpipe") == 0)
        cannotWrite(spec.path, "raw YUV4MPEG video (.y4m) is not written; give .mkv for lossless video");
    if (spec.codec.empty()) {
        const AVCodec *codec = defaultVideoCodec(fmt, spec);
        if (!codec)
            cannotWrite(spec.path, "no video encoder for the " + std::string(fmt->name) + " format");
        return codec;
    }
    const AVCodec *codec = avcodec_find_encoder_by_name(spec.codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
        throw UsageError("--codec: no video encoder is named '" + spec.codec + "' (ffmpeg -encoders lists them)");
    if (!containerTakesVideo(fmt, codec, spec))
        cannotWrite(spec.path, "the " + std::string(fmt->name) + " format cannot hold " + codec->name + " video");
    return codec;
}

// The container and its stream are set up by open(), after construction, so that whatever
// open() leaves behind when it fails is released by the destructor.
class VideoWriter : public MediaWriter {
public:
    explicit VideoWriter(const OutputSpec &spec) : spec_(spec) {}

    void open() {
        int rc = avformat_alloc_output_context2(&format_, nullptr, nullptr, spec_.path.c_str());
        if (rc < 0 || !format_)
            cannotWrite(spec_.path, "no video container is known for this file name (try .mkv)");
        const AVOutputFormat *fmt = format_->oformat;
        if (fmt->flags & AVFMT_NOFILE)
            cannotWrite(spec_.path, "the " + std::string(fmt->name) +
                                        " format writes several files of its own; give one file such as .mkv");
        if (fmt->video_codec == AV_CODEC_ID_NONE)
            cannotWrite(spec_.path, "the " + std::string(fmt->name) + " format cannot hold video");
        const AVCodec *codec = videoCodecFor(fmt, spec_);
        encoder_.ctx = openEncoder(codec, spec_, pixelFormatFor(codec, spec_, spec_.path),
                                   fmt->flags & AVFMT_GLOBALHEADER, false, notes_);
        // Matroska tags the field order for any codec, QuickTime for those whose streams do not
        // say it themselves; interlaced H.264 says it in the stream.
        const bool ownsOrder = codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_MPEG4;
        const bool keepsFieldOrder = std::strstr(fmt->name, "matroska") ||
                                     (std::strcmp(fmt->name, "mov") == 0 && !ownsOrder) ||
                                     (encoder_.ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT);
        noteLosses(spec_, encoder_.ctx, fmt->name, keepsFieldOrder, notes_);
        alphaLoss_ = alphaLoss(spec_, encoder_.ctx);

        video_ = avformat_new_stream(format_, nullptr);
        if (!video_)
            throw std::bad_alloc();
        avcodec_parameters_from_context(video_->codecpar, encoder_.ctx);
        // Apple's players take HEVC in these containers only under this tag.
        if (codec->id == AV_CODEC_ID_HEVC && (std::strstr(fmt->name, "mov") || std::strstr(fmt->name, "mp4")))
            video_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        video_->time_base = encoder_.ctx->time_base;
        video_->avg_frame_rate = encoder_.ctx->framerate;
        video_->sample_aspect_ratio = encoder_.ctx->sample_aspect_ratio;

        for (std::size_t t = 0; t < spec_.audio.size(); ++t) {
            const AVCodecParameters *par = spec_.audio[t].parameters;
            if (!containerTakes(fmt, par)) {
                notes_.push_back("audio track " + std::to_string(t + 1) + " (" + avcodec_get_name(par->codec_id) +
                                 ") is not copied: the " + fmt->name + " format cannot hold it");
                audioStreams_.push_back(nullptr);
                continue;
            }
            AVStream *s = avformat_new_stream(format_, nullptr);
            if (!s)
                throw std::bad_alloc();
            avcodec_parameters_copy(s->codecpar, par);
            s->codecpar->codec_tag = 0;
            s->time_base = AVRational{spec_.audio[t].timeBase.num, spec_.audio[t].timeBase.den};
            audioStreams_.push_back(s);
        }

        refuseExisting(spec_, spec_.path);
        file_ = std::make_unique<PendingFile>(spec_.path);
        file_->allowReplacing(spec_.overwrite);
        fd_ = file_->fd();
        format_->pb = openDescriptorOutput(&fd_, 1 << 18);
        if (!format_->pb)
            throw std::bad_alloc();
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // QuickTime's index goes at the front, where a player streaming the file needs it:
        // the muxer moves the samples on in a second pass over the file once it is written.
        AVDictionary *options = nullptr;
        if (std::strcmp(fmt->name, "mov") == 0 || std::strcmp(fmt->name, "mp4") == 0) {
            allowReadingBack(format_, &fd_);
            av_dict_set(&options, "movflags", "+faststart", 0);
        }
        rc = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (rc < 0)
            cannotWrite(spec_.path, "the " + std::string(fmt->name) + " format cannot hold " +
                                        (holdsVideo(fmt, spec_) ? "this video" : "video"));
        packet_ = av_packet_alloc();
        if (!packet_)
            throw std::bad_alloc();
        // Last, once the stream is described from the first encoder: the lanes begin coding
        // as soon as they start.
        openLanes(codec, fmt->flags & AVFMT_GLOBALHEADER);
    }

    ~VideoWriter() override {
        for (AVPacket *&p : held_)
            av_packet_free(&p);
        av_packet_free(&packet_);
        for (AVFrame *&f : frames_)
            av_frame_free(&f);
        if (format_) {
            closeOutput();
            avformat_free_context(format_);
        }
    }

    void write(const Picture &picture) override {
        lookForAlpha(picture);
        AVFrame *frame = writableFrame();
        scaler_.fromPicture(picture, *frame);
        if (interlaced(spec_.tags.fieldOrder)) {
            frame->interlaced_frame = 1;
            frame->top_field_first = topFieldFirst(spec_.tags.fieldOrder) ? 1 : 0;
        }
        // The encoder counts frames; the times they are shown at are put back on the packets.
        std::int64_t ticks = av_rescale_q(next_, encoder_.ctx->time_base, video_->time_base);
        if (picture.seconds >= 0.0)
            ticks = std::llround(picture.seconds / av_q2d(video_->time_base));
        if (!times_.empty() && ticks <= times_.back())
            ticks = times_.back() + 1;
        times_.push_back(ticks);
        durations_.push_back(picture.duration > 0.0
                                 ? std::max<std::int64_t>(1, std::llround(picture.duration / av_q2d(video_->time_base)))
                                 : 0);
        frame->pts = next_++;
        send(frame);
    }

    void writeAudio(AudioPacket &&audio, double shiftSeconds) override {
        if (audio.track < 0 || std::size_t(audio.track) >= audioStreams_.size() || !audioStreams_[audio.track])
            return;
        AVStream *s = audioStreams_[audio.track];
        const AVRational in{spec_.audio[audio.track].timeBase.num, spec_.audio[audio.track].timeBase.den};
        const std::int64_t shift = std::int64_t(shiftSeconds / av_q2d(in) + 0.5);
        AVPacket *p = audio.packet;
        if (p->pts != AV_NOPTS_VALUE)
            p->pts -= shift;
        if (p->dts != AV_NOPTS_VALUE)
            p->dts -= shift;
        av_packet_rescale_ts(p, in, s->time_base);
        p->stream_index = s->index;
        p->pos = -1;
        const int rc = av_interleaved_write_frame(format_, p);
        if (rc < 0)
            failedWriting(spec_.path, avError(rc));
    }

    void commit() override {
        send(nullptr);
        int rc = av_write_trailer(format_);
        if (rc < 0)
            failedWriting(spec_.path, avError(rc));
        rc = closeOutput();
        if (rc < 0)
            failedWriting(spec_.path, avError(rc));
        InputFiles(spec_.inputs).check(spec_.path);
        file_->commit(spec_.path, modeFor(spec_.path));
    }

private:
    // FFV1 codes groups of pictures apart: more encoders, each taking whole groups in turn,
    // write the same stream faster, and even one codes on a thread of its own. Each is opened
    // as the first was, and used only if it describes the stream in the same words (the same
    // extradata), so the file is the same.
    void openLanes(const AVCodec *codec, bool globalHeader) {
        const AVCodecContext *first = encoder_.ctx;
        const int count = EncoderLanes::laneCount(spec_.width, spec_.height, first->gop_size);
        if (codec->id != AV_CODEC_ID_FFV1 || (first->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
            return;
        std::vector<AVCodecContext *> encoders{encoder_.ctx};
        for (int i = 1; i < count; ++i) {
            std::vector<std::string> said; // told once, for the first encoder
            laneEncoders_.emplace_back();
            laneEncoders_.back().ctx = openEncoder(codec, spec_, first->pix_fmt, globalHeader, false, said);
            const AVCodecContext *other = laneEncoders_.back().ctx;
            if (other->extradata_size != first->extradata_size ||
                (first->extradata_size > 0 &&
                 std::memcmp(other->extradata, first->extradata, std::size_t(first->extradata_size)) != 0))
                return;
            encoders.push_back(laneEncoders_.back().ctx);
        }
        lanes_ = std::make_unique<EncoderLanes>(std::move(encoders), first->gop_size, spec_.path);
    }

    // Writes out what the buffer holds and lets go of it; answers the first write error.
    int closeOutput() { return closeDescriptorOutput(format_->pb); }

    // A frame the encoder no longer holds, to be written whole. The encoder keeps the frames
    // it was sent for a while; copying the held one's pixels into fresh memory, only to
    // overwrite them, would cost a frame's copy and a frame of fresh pages every time.
    AVFrame *writableFrame() {
        for (AVFrame *f : frames_)
            if (av_frame_is_writable(f))
                return f;
        AVFrame *f = makeFrame(encoder_.ctx);
        try {
            frames_.push_back(f);
        } catch (...) {
            av_frame_free(&f);
            throw;
        }
        return f;
    }

    // A frame number the encoder gave back, as the time the frame is shown at (in the
    // stream's time base). Numbers outside the frames written (the decoding times an
    // encoder's reordering delay puts before the first frame) step on from the nearest frame
    // by the frame rate's time each, as the encoder counted them: the delay is then carried
    // by the timestamps, with the first frame still shown at its own time.
    std::int64_t timeOf(std::int64_t number) const {
        if (number == AV_NOPTS_VALUE || times_.empty())
            return number;
        const AVRational frame = encoder_.ctx->time_base;
        if (number < 0)
            return times_.front() + av_rescale_q(number, frame, video_->time_base);
        const auto known = std::int64_t(times_.size());
        return number < known ? times_[std::size_t(number)]
                              : times_.back() + av_rescale_q(number - known + 1, frame, video_->time_base);
    }

    void send(AVFrame *frame) {
        if (lanes_) {
            if (frame)
                lanes_->send(*frame);
            else
                lanes_->finish();
            lanes_->collect(held_, frame == nullptr);
            writeHeld(frame == nullptr);
            return;
        }
        int rc = avcodec_send_frame(encoder_.ctx, frame);
        if (rc < 0)
            failedWriting(spec_.path, avError(rc));
        for (;;) {
            rc = avcodec_receive_packet(encoder_.ctx, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0)
                failedWriting(spec_.path, avError(rc));
            AVPacket *held = av_packet_alloc();
            if (!held)
                throw std::bad_alloc();
            av_packet_move_ref(held, packet_);
            held_.push_back(held);
        }
        writeHeld(frame == nullptr);
    }

    // Writes the packets whose frames' durations are known: a frame lasts until the next one
    // is shown. The last frame (`ending`) lasts as long as it did in the source, when the
    // source said, else the frame rate's time.
    void writeHeld(bool ending) {
        while (!held_.empty()) {
            AVPacket *p = held_.front();
            const std::int64_t pts = p->pts, dts = p->dts;
            const bool known = pts != AV_NOPTS_VALUE && pts >= 0;
            if (!ending && known && pts + 1 >= std::int64_t(times_.size()))
                return;
            const std::int64_t encoderDuration = p->duration;
            p->pts = timeOf(pts);
            p->dts = timeOf(dts);
            if (known && pts + 1 < std::int64_t(times_.size()))
                p->duration = times_[std::size_t(pts) + 1] - times_[std::size_t(pts)];
            else if (known && pts < std::int64_t(durations_.size()) && durations_[std::size_t(pts)] > 0)
                p->duration = durations_[std::size_t(pts)];
            else
                p->duration = av_rescale_q(encoderDuration, encoder_.ctx->time_base, video_->time_base);
            p->stream_index = video_->index;
            held_.pop_front();
            const int rc = av_interleaved_write_frame(format_, p);
            av_packet_free(&p);
            if (rc < 0)
                failedWriting(spec_.path, avError(rc));
        }
    }

    OutputSpec spec_;
    AVFormatContext *format_ = nullptr;
    CodecContext encoder_;
    std::deque<CodecContext> laneEncoders_; // the lanes' encoders after the first
    std::unique_ptr<EncoderLanes> lanes_;   // ended before the encoders are freed
    AVStream *video_ = nullptr;
    std::vector<AVStream *> audioStreams_;
    std::vector<AVFrame *> frames_;
    AVPacket *packet_ = nullptr;
    Scaler scaler_;
    std::int64_t next_ = 0;
    std::vector<std::int64_t> times_;     // per frame number, in the stream's time base
    std::vector<std::int64_t> durations_; // the same; 0 where the source gave none
    std::deque<AVPacket *> held_;         // encoded, waiting for their durations
    std::unique_ptr<PendingFile> file_;
    int fd_ = -1; // the file's descriptor, for the I/O callbacks
};

} // namespace

std::unique_ptr<MediaWriter> openVideoWriter(const OutputSpec &spec) {
    auto writer = std::make_unique<VideoWriter>(spec);
    writer->open();
    return writer;
}

} // namespace Vek::App
