/*
 * Encodes rendered pictures with FFmpeg, either into one video file with copied audio or into
 * numbered images. MediaWriter::create checks the output path and picks the writer: a percent sign
 * in the path means a sequence. Both writers work under temporary names in the target's folder,
 * and commit() renames the results into place. A caller therefore writes its pictures in order,
 * then calls commit() once; a writer destroyed without it removes its temporary output. Failures
 * to open, encode or write are thrown as UsageError, failed allocations as std::bad_alloc.
 */
#include "MediaWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameConvert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace Vek::App {

// The default drops the packet, so callers can hand audio to a writer that has nowhere to put it,
// such as the image sequence writer.
void MediaWriter::writeAudio(AudioPacket &&, double) {}

namespace {

// Gives "." for "out.mkv", "clips" for "clips/out.mkv" and "/" for "/out.mkv"; without the root
// case the last would come out empty.
std::string folderOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string baseName(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void cannotWrite(const std::string &path, const std::string &why) {
    throw UsageError("cannot write '" + path + "': " + why);
}

// Owns the encoder context. As a member it is freed even when the constructor of the writer
// holding it throws later on.
struct CodecContext {
    AVCodecContext *ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};

// Opens an encoder for RGBA pictures of the given depth, in the encoder's pixel format
// closest to RGBA with alpha.
AVCodecContext *openEncoder(const AVCodec *codec, const OutputSpec &spec, bool globalHeader, bool oneFramePerPacket) {
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        throw std::bad_alloc();
    ctx->width = spec.width;
    ctx->height = spec.height;
    // The time base is the inverse of the frame rate, so a pts is simply a frame count: at
    // 30000/1001 frames a second, pts 1 stands for 1001/30000 s.
    ctx->time_base = AVRational{spec.rate.den, spec.rate.num};
    ctx->framerate = AVRational{spec.rate.num, spec.rate.den};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    const AVPixelFormat source = spec.depth == Depth::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
    // The 1 asks FFmpeg to count the loss of alpha when it compares formats. An encoder that lists
    // no formats is given the RGBA source format itself.
    ctx->pix_fmt = codec->pix_fmts ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, source, 1, nullptr) : source;
    // An image file needs its packet at once, which frame threading would hold back.
    ctx->thread_count = oneFramePerPacket ? 1 : 0;
    if (codec->id == AV_CODEC_ID_FFV1) {
        // Slices let FFV1 code parts of a frame in parallel, and they need version 3 of the
        // format, which the level selects.
        av_opt_set_int(ctx->priv_data, "slices", 16, 0);
        ctx->level = 3;
    } else if (!(codec->capabilities & AV_CODEC_CAP_LOSSLESS)) {
        // Four bits per pixel each second, with a floor of 4 Mbit/s: 1920x1080 gives 8,294,400,
        // while 640x360 gives 921,600 and is raised to 4,000,000. The width is widened first so
        // that the product cannot overflow an int.
        ctx->bit_rate = std::max<std::int64_t>(4'000'000, std::int64_t(spec.width) * spec.height * 4);
    }
    // Containers with this flag keep the codec's headers once for the stream instead of in the
    // packets. The encoder has to know before it is opened.
    if (globalHeader)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int rc = avcodec_open2(ctx, codec, nullptr);
    if (rc < 0) {
        // No owner holds the context yet, so it is freed here before the throw.
        avcodec_free_context(&ctx);
        cannotWrite(spec.path, "the " + std::string(codec->name) + " encoder refused the frames: " + avError(rc));
    }
    return ctx;
}

AVFrame *makeFrame(const AVCodecContext *ctx) {
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        throw std::bad_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        throw std::bad_alloc();
    }
    return frame;
}

// The constructor opens the encoder, declares the streams and writes the container's header, so
// all tracks must be known by then. Pictures and audio packets then go to the muxer, which
// interleaves them by time.
class VideoWriter : public MediaWriter {
public:
    explicit VideoWriter(const OutputSpec &spec) : spec_(spec) {
        int rc = avformat_alloc_output_context2(&format_, nullptr, nullptr, spec.path.c_str());
        if (rc < 0 || !format_)
            cannotWrite(spec.path, "no video container is known for this file name (try .mkv)");
        const AVOutputFormat *fmt = format_->oformat;
        // Lossless FFV1 where the container holds it (Matroska, AVI, NUT); otherwise the
        // container's own video codec.
        const bool matroska = std::strstr(fmt->name, "matroska") != nullptr;
        const AVCodec *codec = nullptr;
        if (matroska || fmt->video_codec == AV_CODEC_ID_NONE)
            codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        else
            codec = avcodec_find_encoder(fmt->video_codec);
        // Reached when this FFmpeg build lacks an encoder for the container's own codec; FFV1 then
        // stands in, provided the container can hold it.
        if (!codec && avformat_query_codec(fmt, AV_CODEC_ID_FFV1, FF_COMPLIANCE_NORMAL) == 1)
            codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        if (!codec)
            cannotWrite(spec.path, "no video encoder for the " + std::string(fmt->name) + " container");
        encoder_.ctx = openEncoder(codec, spec, fmt->flags & AVFMT_GLOBALHEADER, false);

        video_ = avformat_new_stream(format_, nullptr);
        if (!video_)
            throw std::bad_alloc();
        // Copied after the encoder is opened, because opening it fills in the codec headers the
        // container has to store.
        avcodec_parameters_from_context(video_->codecpar, encoder_.ctx);
        video_->time_base = encoder_.ctx->time_base;
        video_->avg_frame_rate = encoder_.ctx->framerate;

        for (std::size_t t = 0; t < spec.audio.size(); ++t) {
            const AVCodecParameters *par = spec.audio[t].parameters;
            if (avformat_query_codec(fmt, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
                notes_.push_back("audio track " + std::to_string(t + 1) + " (" + avcodec_get_name(par->codec_id) +
                                 ") is not copied: the " + fmt->name + " container cannot hold it");
                // A null entry keeps the list indexed by track number, so later tracks still find
                // their streams and writeAudio can skip this one.
                audioStreams_.push_back(nullptr);
                continue;
            }
            AVStream *s = avformat_new_stream(format_, nullptr);
            if (!s)
                throw std::bad_alloc();
            avcodec_parameters_copy(s->codecpar, par);
            // The tag belongs to the source's container; zero lets the muxer choose one valid for
            // its own.
            s->codecpar->codec_tag = 0;
            s->time_base = AVRational{spec.audio[t].timeBase.num, spec.audio[t].timeBase.den};
            audioStreams_.push_back(s);
        }

        // A private temporary file beside the target, renamed over it by commit().
        temp_ = folderOf(spec.path) + "/." + baseName(spec.path) + ".XXXXXX";
        // mkstemp replaces the X's in temp_ itself and creates the file, so the name is already
        // taken when avio_open opens it again by path.
        const int fd = ::mkstemp(temp_.data());
        if (fd < 0) {
            temp_.clear();
            cannotWrite(spec.path, std::strerror(errno));
        }
        ::close(fd);
        rc = avio_open(&format_->pb, temp_.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0)
            cannotWrite(spec.path, avError(rc));
        rc = avformat_write_header(format_, nullptr);
        if (rc < 0)
            cannotWrite(spec.path, avError(rc));
        frame_ = makeFrame(encoder_.ctx);
        packet_ = av_packet_alloc();
        if (!packet_)
            throw std::bad_alloc();
    }

    ~VideoWriter() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (format_) {
            if (format_->pb)
                avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
        // The name is still set only when commit() did not finish, so a completed output is not
        // touched.
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }

    void write(const Picture &picture) override {
        // The encoder may still hold a reference to the frame sent last. This call gives the frame
        // its own buffer in that case, so the new pixels do not overwrite a picture waiting to be
        // encoded.
        if (av_frame_make_writable(frame_) < 0)
            throw std::bad_alloc();
        scaler_.fromPicture(picture, *frame_);
        frame_->pts = next_++;
        send(frame_);
    }

    void writeAudio(AudioPacket &&audio, double shiftSeconds) override {
        if (audio.track < 0 || std::size_t(audio.track) >= audioStreams_.size() || !audioStreams_[audio.track])
            return;
        // Sound from before the rendered range is dropped by whole packets; what remains is moved
        // back by the same shift, so it starts with the first picture.
        if (audio.seconds < shiftSeconds)
            return;
        AVStream *s = audioStreams_[audio.track];
        const AVRational in{spec_.audio[audio.track].timeBase.num, spec_.audio[audio.track].timeBase.den};
        // The shift in the source track's ticks, rounded to the nearest: 0.5 s at 1/48000 is
        // 24000. It must be subtracted before the rescale below changes the units.
        const std::int64_t shift = std::int64_t(shiftSeconds / av_q2d(in) + 0.5);
        AVPacket *p = audio.packet;
        if (p->pts != AV_NOPTS_VALUE)
            p->pts -= shift;
        if (p->dts != AV_NOPTS_VALUE)
            p->dts -= shift;
        av_packet_rescale_ts(p, in, s->time_base);
        p->stream_index = s->index;
        // The byte position refers to the source file and means nothing in the new one.
        p->pos = -1;
        const int rc = av_interleaved_write_frame(format_, p);
        if (rc < 0)
            cannotWrite(spec_.path, avError(rc));
    }

    void commit() override {
        // A null frame drains the pictures the encoder still holds; their packets must be written
        // before the trailer.
        send(nullptr);
        int rc = av_write_trailer(format_);
        if (rc < 0)
            cannotWrite(spec_.path, avError(rc));
        // Closing flushes the last buffered bytes, so a full disk can show up here, before the
        // rename replaces the target. It also nulls the pointer, which keeps the destructor from
        // closing it again.
        rc = avio_closep(&format_->pb);
        if (rc < 0)
            cannotWrite(spec_.path, avError(rc));
        ::chmod(temp_.c_str(), 0644 & ~currentUmask());
        // The temporary file is in the target's folder, so the rename stays within one file system
        // and replaces an existing file in one step.
        if (::rename(temp_.c_str(), spec_.path.c_str()) != 0)
            cannotWrite(spec_.path, std::strerror(errno));
        temp_.clear();
    }

private:
    // The mask can only be read by setting it, so it is put back at once. commit() needs it
    // because mkstemp makes files private to their owner: a mask of 022 gives 0644, and 077 gives
    // 0600.
    static mode_t currentUmask() {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

    // One frame may yield no packet or several, so packets are taken until the encoder wants more
    // input (EAGAIN) or is drained (EOF).
    void send(AVFrame *frame) {
        int rc = avcodec_send_frame(encoder_.ctx, frame);
        if (rc < 0)
            cannotWrite(spec_.path, avError(rc));
        for (;;) {
            rc = avcodec_receive_packet(encoder_.ctx, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                cannotWrite(spec_.path, avError(rc));
            // The muxer may have changed the stream's time base when the header was written: from
            // 1/25 to 1/1000, pts 3 becomes 120.
            av_packet_rescale_ts(packet_, encoder_.ctx->time_base, video_->time_base);
            packet_->stream_index = video_->index;
            rc = av_interleaved_write_frame(format_, packet_);
            if (rc < 0)
                cannotWrite(spec_.path, avError(rc));
        }
    }

    OutputSpec spec_;
    AVFormatContext *format_ = nullptr;
    CodecContext encoder_;
    AVStream *video_ = nullptr;
    std::vector<AVStream *> audioStreams_;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    Scaler scaler_;
    std::int64_t next_ = 0;
    std::string temp_;
};

// Encodes each picture into a file of its own inside a hidden temporary folder, and moves the
// files out only on commit(). The list of written names serves as the frame counter, the list of
// files to rename and the list to clean up.
class SequenceWriter : public MediaWriter {
public:
    explicit SequenceWriter(const OutputSpec &spec) : spec_(spec) {
        formatIndex(spec.path, 0); // checks the pattern
        const AVOutputFormat *image2 = av_guess_format("image2", nullptr, nullptr);
        const AVCodecID id =
            image2 ? av_guess_codec(image2, nullptr, spec.path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO) : AV_CODEC_ID_NONE;
        const AVCodec *codec = avcodec_find_encoder(id == AV_CODEC_ID_NONE ? AV_CODEC_ID_PNG : id);
        if (!codec)
            cannotWrite(spec.path, "no image encoder for this file name");
        encoder_.ctx = openEncoder(codec, spec, false, true);
        folder_ = folderOf(spec.path);
        temp_ = folder_ + "/.quellix-XXXXXX";
        if (!::mkdtemp(temp_.data())) {
            const int e = errno;
            temp_.clear();
            cannotWrite(spec.path, std::strerror(e));
        }
        frame_ = makeFrame(encoder_.ctx);
        packet_ = av_packet_alloc();
        if (!packet_)
            throw std::bad_alloc();
    }

    ~SequenceWriter() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (!temp_.empty()) {
            // The folder has to be emptied first, since rmdir refuses one that still holds files.
            for (const std::string &f : written_)
                ::unlink(tempName(f).c_str());
            ::rmdir(temp_.c_str());
        }
    }

    void write(const Picture &picture) override {
        if (av_frame_make_writable(frame_) < 0)
            throw std::bad_alloc();
        scaler_.fromPicture(picture, *frame_);
        frame_->pts = std::int64_t(written_.size());
        const std::string name = formatIndex(spec_.path, long(written_.size()));
        int rc = avcodec_send_frame(encoder_.ctx, frame_);
        if (rc < 0)
            cannotWrite(name, avError(rc));
        // Exactly one packet is expected for each picture, so even EAGAIN counts as a failure
        // here, unlike in the video writer.
        rc = avcodec_receive_packet(encoder_.ctx, packet_);
        if (rc < 0)
            cannotWrite(name, avError(rc));
        const std::string temp = tempName(name);
        // O_EXCL makes a name that already exists in the temporary folder an error, so two
        // pictures cannot silently share one file.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            cannotWrite(name, std::strerror(errno));
        // Noted as soon as the file exists, so that the destructor also removes one whose writing
        // fails halfway.
        written_.push_back(name);
        const std::uint8_t *p = packet_->data;
        std::size_t left = std::size_t(packet_->size);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            // A signal may interrupt the call before anything is written, and a write may take
            // only part of the data; the loop retries the first and continues after the second.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Saved because close() may change errno before the message is made.
                const int e = errno;
                ::close(fd);
                av_packet_unref(packet_);
                cannotWrite(name, std::strerror(e));
            }
            p += n;
            left -= std::size_t(n);
        }
        av_packet_unref(packet_);
        if (::close(fd) != 0)
            cannotWrite(name, std::strerror(errno));
    }

    void commit() override {
        for (const std::string &name : written_)
            if (::rename(tempName(name).c_str(), name.c_str()) != 0)
                cannotWrite(name, std::strerror(errno));
        // Emptied so that the index starts afresh and no moved file is still listed as temporary.
        written_.clear();
        ::rmdir(temp_.c_str());
        temp_.clear();
    }

private:
    std::string tempName(const std::string &name) const { return temp_ + "/" + baseName(name); }

    OutputSpec spec_;
    CodecContext encoder_;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    Scaler scaler_;
    std::string folder_;
    std::string temp_;
    std::vector<std::string> written_;
};

} // namespace

std::unique_ptr<MediaWriter> MediaWriter::create(const OutputSpec &spec) {
    // Silences FFmpeg's own messages below fatal for the whole process; failures reach the user
    // through the exceptions instead.
    av_log_set_level(AV_LOG_FATAL);
    if (spec.path.empty())
        throw UsageError("no output given");
    if (spec.path.back() == '/')
        cannotWrite(spec.path, "give a file name or an image sequence pattern, not a folder");
    // Both writers create their temporary output in this folder, so it must allow writing and
    // searching; checking here refuses a bad path before an encoder is opened.
    if (::access(folderOf(spec.path).c_str(), W_OK | X_OK) != 0)
        cannotWrite(spec.path, std::strerror(errno));
    if (spec.path.find('%') != std::string::npos)
        return std::make_unique<SequenceWriter>(spec);
    return std::make_unique<VideoWriter>(spec);
}

} // namespace Vek::App
