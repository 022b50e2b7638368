#include "MediaWriter.h"

#include "CodecOptions.h"
#include "DecoderErrors.h"
#include "EncoderLanes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include "FrameConvert.h"
#include "MuxerIo.h"
#include "SequenceCommit.h"
#include "SequenceNames.h"
#include "TemporaryFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Vek::App {

void MediaWriter::writeAudio(AudioPacket &&, double) {}

namespace {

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
std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string extensionOf(const std::string &path) {
    const std::string base = baseName(path);
    const auto dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower(base.substr(dot + 1));
}

[[noreturn]] void cannotWrite(const std::string &path, const std::string &why) {
    throw UsageError("cannot write '" + path + "': " + why);
}
[[noreturn]] void failedWriting(const std::string &path, const std::string &why) {
    throw WriteError("cannot write '" + path + "': " + why);
}

// An output never takes the place of a file unless told to: media tools keep what is there.
void refuseExisting(const OutputSpec &spec, const std::string &target) {
    struct stat st;
    if (!spec.overwrite && ::lstat(target.c_str(), &st) == 0)
        cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
}

// Nor that of a folder, even when told to replace what is there.
void refuseFolder(const std::string &target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        cannotWrite(target, "a folder of that name is in the way");
}

mode_t currentUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The mode a finished file gets: that of the file it replaces, else the usual one for a
// new file.
mode_t modeFor(const std::string &target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    return 0644 & ~currentUmask();
}

// Moves a finished file into place. Without leave to replace, a target that appeared
// meanwhile is kept and the move refused.
void moveIntoPlace(const std::string &temp, const std::string &target, bool overwrite) {
    const int rc = overwrite ? ::rename(temp.c_str(), target.c_str())
                             : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0)
        return;
    if (errno == EEXIST)
        cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
    failedWriting(target, std::strerror(errno));
}

// A temporary name beside `path`, for mkstemp or mkdtemp. The target's own name is kept in
// it where the name limit allows, so that a user who sees it knows what it belongs to.
std::string temporaryPattern(const std::string &path) {
    const std::string base = baseName(path);
    if (base.size() + 8 <= NAME_MAX)
        return folderOf(path) + "/." + base + ".XXXXXX";
    return folderOf(path) + "/.quellix-XXXXXX";
}

// The image encoders by extension; empty for a name that is not an image's.
AVCodecID imageCodecFor(const std::string &path) {
    static const std::pair<const char *, AVCodecID> kImages[] = {
        {"png", AV_CODEC_ID_PNG},   {"jpg", AV_CODEC_ID_MJPEG}, {"jpeg", AV_CODEC_ID_MJPEG}, {"tif", AV_CODEC_ID_TIFF},
        {"tiff", AV_CODEC_ID_TIFF}, {"bmp", AV_CODEC_ID_BMP},   {"dpx", AV_CODEC_ID_DPX},    {"exr", AV_CODEC_ID_EXR},
    };
    const std::string ext = extensionOf(path);
    for (const auto &[e, id] : kImages)
        if (ext == e)
            return id;
    return AV_CODEC_ID_NONE;
}

// The files an output must never replace: the input's, compared by device and inode so
// that another name for the same file (a link, a path with "..") is caught as well.
class InputFiles {
public:
    explicit InputFiles(const std::vector<std::string> &paths) {
        for (const std::string &p : paths) {
            struct stat st;
            if (::stat(p.c_str(), &st) == 0)
                ids_.insert({st.st_dev, st.st_ino});
        }
    }
    void check(const std::string &target) const {
        struct stat st;
        if (!ids_.empty() && ::stat(target.c_str(), &st) == 0 && ids_.count({st.st_dev, st.st_ino}))
            cannotWrite(target, "it is a file of the input; give the output another name");
    }

private:
    std::set<std::pair<dev_t, ino_t>> ids_;
};

struct CodecContext {
    AVCodecContext *ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};

bool interlaced(const OutputSpec &spec) {
    return spec.tags.fieldOrder >= AV_FIELD_TT && spec.tags.fieldOrder <= AV_FIELD_BT;
}
// Whether the top field of an interlaced source comes first.
bool topFieldFirst(const OutputSpec &spec) {
    return spec.tags.fieldOrder == AV_FIELD_TT || spec.tags.fieldOrder == AV_FIELD_TB;
}

bool isRgb(AVPixelFormat format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

std::string lowerName(const AVPixelFormat format) {
    const char *name = av_get_pix_fmt_name(format);
    return name ? name : "unknown";
}

bool hasAlpha(AVPixelFormat format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// The samples the pictures come from: the source's pixel format, or RGBA at the working
// depth when the source is not known.
AVPixelFormat sourceFormatOf(const OutputSpec &spec) {
    if (spec.tags.pixelFormat >= 0 && av_pix_fmt_desc_get(AVPixelFormat(spec.tags.pixelFormat)))
        return AVPixelFormat(spec.tags.pixelFormat);
    return spec.depth == Depth::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
}

// Whether the pictures hold more than 8 bits a sample: a source deeper than 8 bits, worked
// on deeper than 8.
bool deepPictures(const OutputSpec &spec) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(sourceFormatOf(spec));
    return spec.depth != Depth::U8 && d && d->comp[0].depth > 8;
}

std::vector<AVPixelFormat> formatsOf(const AVCodec *codec) {
    std::vector<AVPixelFormat> list;
    for (const AVPixelFormat *f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        list.push_back(*f);
    return list;
}

// The lossless encoder's format that keeps the source's colour model (RGB, grey or YUV),
// its chroma layout and whether it has alpha, at the working depth: 8 bits, or 16 for the
// deeper depths.
AVPixelFormat losslessFormatFor(const AVCodec *codec, const OutputSpec &spec) {
    const AVPixelFormat source = sourceFormatOf(spec);
    const AVPixFmtDescriptor *s = av_pix_fmt_desc_get(source);
    const int depth = spec.depth == Depth::U8 ? 8 : 16;
    const auto list = formatsOf(codec);
    if (std::find(list.begin(), list.end(), source) != list.end() && s->comp[0].depth == depth)
        return source;
    auto model = [](const AVPixFmtDescriptor *d) {
        return (d->flags & AV_PIX_FMT_FLAG_RGB)                                      ? 0
               : d->nb_components - ((d->flags & AV_PIX_FMT_FLAG_ALPHA) ? 1 : 0) < 3 ? 1
                                                                                     : 2;
    };
    for (const AVPixelFormat f : list) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
        if (d && !(d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) &&
            model(d) == model(s) && d->log2_chroma_w == s->log2_chroma_w && d->log2_chroma_h == s->log2_chroma_h &&
            hasAlpha(f) == hasAlpha(source) && d->comp[0].depth == depth)
            return f;
    }
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, source, hasAlpha(source), nullptr);
}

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

// The format the pictures are encoded in: the one --pix-fmt names, checked against the
// encoder; else the source's layout for lossless encoders, 4:2:0 (10 bits for deeper
// pictures) for H.264 and HEVC, or the encoder's format closest to the source's.
AVPixelFormat pixelFormatFor(const AVCodec *codec, const OutputSpec &spec, const std::string &target) {
    const auto list = formatsOf(codec);
    if (!spec.pixelFormat.empty()) {
        const AVPixelFormat named = av_get_pix_fmt(spec.pixelFormat.c_str());
        if (named == AV_PIX_FMT_NONE)
            throw UsageError("--pix-fmt: no pixel format is named '" + spec.pixelFormat +
                             "' (ffmpeg -pix_fmts lists them)");
        // A hardware format names frames held by a device, which only its own encoders take.
        if (av_pix_fmt_desc_get(named)->flags & AV_PIX_FMT_FLAG_HWACCEL)
            throw UsageError("--pix-fmt: " + spec.pixelFormat +
                             " is a format of frames held by a hardware device; give one of frames in memory, such as "
                             "yuv420p (ffmpeg -pix_fmts lists them)");
        if (!list.empty() && std::find(list.begin(), list.end(), named) == list.end()) {
            std::string takes;
            for (const AVPixelFormat f : list)
                takes += (takes.empty() ? "" : " ") + lowerName(f);
            cannotWrite(target, "the " + std::string(codec->name) + " encoder cannot take " + spec.pixelFormat +
                                    " (it takes " + takes + ")");
        }
        return named;
    }
    if (list.empty())
        return sourceFormatOf(spec);
    if (codec->capabilities & AV_CODEC_CAP_LOSSLESS || codec->id == AV_CODEC_ID_FFV1)
        return losslessFormatFor(codec, spec);
    if (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC) {
        const AVPixelFormat wanted = deepPictures(spec) ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P;
        if (std::find(list.begin(), list.end(), wanted) != list.end())
            return wanted;
    }
    const AVPixelFormat source = sourceFormatOf(spec);
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, source, hasAlpha(source), nullptr);
}

// What the encoder says while it opens: its log lines of warnings and errors, and the
// lines the libraries it wraps write to stderr themselves, so that a refusal is one line of
// this program's that gives the encoder's reason.
std::mutex gOpenMutex;
std::vector<std::string> *gOpenSaid = nullptr;
const AVCodecContext *gOpening = nullptr;

// The library's log is one for the process: lines of other contexts (decoders at work while
// an encoder opens) go on to the decoders' damage counting as at any other time.
extern "C" void collectOpenLog(void *context, int level, const char *format, va_list arguments) {
    if (context != gOpening) {
        DecoderErrors::route(context, level, format, arguments);
        return;
    }
    if (level > AV_LOG_WARNING || !gOpenSaid)
        return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (!text.empty())
        gOpenSaid->push_back(text);
}

int openSaying(AVCodecContext *ctx, const AVCodec *codec, std::vector<std::string> &said) {
    std::lock_guard lock(gOpenMutex);
    std::fflush(stderr);
    std::FILE *capture = std::tmpfile();
    const int saved = capture ? ::dup(STDERR_FILENO) : -1;
    if (saved >= 0)
        ::dup2(::fileno(capture), STDERR_FILENO);
    gOpenSaid = &said;
    gOpening = ctx;
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(collectOpenLog);
    const int rc = avcodec_open2(ctx, codec, nullptr);
    DecoderErrors::listen();
    av_log_set_level(AV_LOG_FATAL);
    gOpening = nullptr;
    gOpenSaid = nullptr;
    if (saved >= 0) {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::rewind(capture);
        char line[1024];
        while (std::fgets(line, sizeof line, capture)) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            if (!text.empty())
                said.push_back(text);
        }
    }
    if (capture)
        std::fclose(capture);
    return rc;
}

// Why an encoder refused frames whose size the chroma layout of `format` cannot halve, and
// what takes them: the same samples unhalved, where the encoder takes them, and (unless the
// user chose the encoder) the lossless default, which takes any size. Empty when the size is
// whole in the halved directions.
std::string oddSizeRefusal(const AVCodec *codec, const OutputSpec &spec, AVPixelFormat format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    const bool across = d && d->log2_chroma_w > 0 && spec.width % 2 != 0;
    const bool down = d && d->log2_chroma_h > 0 && spec.height % 2 != 0;
    if (!across && !down)
        return {};
    std::string text = "the frames are " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                       ", and the " + codec->name + " encoder takes " + lowerName(format) + " only at an even " +
                       (across && down ? "width and height"
                        : across       ? "width"
                                       : "height");
    std::vector<std::string> ways;
    for (const AVPixelFormat f : formatsOf(codec)) {
        const AVPixFmtDescriptor *e = av_pix_fmt_desc_get(f);
        if (e && e->log2_chroma_w == 0 && e->log2_chroma_h == 0 && e->nb_components == d->nb_components &&
            e->comp[0].depth == d->comp[0].depth &&
            (e->flags & AV_PIX_FMT_FLAG_RGB) == (d->flags & AV_PIX_FMT_FLAG_RGB)) {
            ways.push_back("--pix-fmt " + lowerName(f));
            break;
        }
    }
    if (spec.codec.empty())
        ways.push_back("a .mkv output");
    for (std::size_t i = 0; i < ways.size(); ++i)
        text += (i == 0 ? ": give " : ", or ") + ways[i];
    return text;
}

// Opens an encoder for the pictures in `format`: the host's choices for it, then each
// --codec-option, which wins over them and which the encoder checks (setEncoderOptions).
// `ownSlices` leaves FFV1's grid of slices to the encoder, for frames whose planes are too
// large for the grid asked for.
AVCodecContext *openEncoder(const AVCodec *codec, const OutputSpec &spec, AVPixelFormat format, bool globalHeader,
                            bool oneFramePerPacket, std::vector<std::string> &notes, bool ownSlices = false) {
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        throw std::bad_alloc();
    struct Free {
        AVCodecContext *&ctx;
        bool keep = false;
        ~Free() {
            if (!keep)
                avcodec_free_context(&ctx);
        }
    } free{ctx};
    ctx->width = spec.width;
    ctx->height = spec.height;
    ctx->time_base = AVRational{spec.rate.den, spec.rate.num};
    ctx->framerate = AVRational{spec.rate.num, spec.rate.den};
    ctx->sample_aspect_ratio = spec.tags.sampleAspectNum > 0 && spec.tags.sampleAspectDen > 0
                                   ? AVRational{spec.tags.sampleAspectNum, spec.tags.sampleAspectDen}
                                   : AVRational{1, 1};
    ctx->pix_fmt = format;
    ctx->field_order = AVFieldOrder(spec.tags.fieldOrder);
    // The primaries and transfer pass through untouched; the matrix and range are those the
    // pictures are written with: RGB at full range; for YUV the source's matrix and range as
    // it says them, and nothing where it says nothing, so that a player guesses for the
    // output what it guesses for the source (the conversions assume BT.601 at limited range
    // both ways); YUV from RGB the matrix and range it is converted with.
    ctx->color_primaries = AVColorPrimaries(spec.tags.primaries);
    ctx->color_trc = AVColorTransferCharacteristic(spec.tags.transfer);
    const bool fromRgb = isRgb(sourceFormatOf(spec)) || spec.tags.matrix == AVCOL_SPC_RGB;
    if (isRgb(ctx->pix_fmt)) {
        ctx->colorspace = AVCOL_SPC_RGB;
        ctx->color_range = AVCOL_RANGE_JPEG;
    } else if (fromRgb) {
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_range = AVColorRange(rangeOf(ctx->pix_fmt, AVCOL_RANGE_MPEG));
    } else {
        ctx->colorspace = AVColorSpace(spec.tags.matrix);
        const int range = rangeOf(spec.tags.pixelFormat, spec.tags.range);
        ctx->color_range = AVColorRange(rangeOf(ctx->pix_fmt, range));
    }
    // An image file needs its packet at once, which frame threading would hold back.
    ctx->thread_count = oneFramePerPacket ? 1 : 0;
    setEncoderOptions(*ctx, *codec, EncoderChoices{spec.width, spec.height, spec.tags.fieldOrder, ownSlices},
                      spec.codecOptions);
    if (globalHeader)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    std::vector<std::string> said;
    const int rc = openSaying(ctx, codec, said);
    // The encoder takes a grid only where each plane's slices are a few pixels across and
    // not too many samples; otherwise it chooses one itself.
    if (rc < 0 && codec->id == AV_CODEC_ID_FFV1 && !ownSlices && ctx->slices == kFfv1Slices)
        return openEncoder(codec, spec, format, globalHeader, oneFramePerPacket, notes, true);
    if (rc < 0 && !oddSizeRefusal(codec, spec, format).empty())
        cannotWrite(spec.path, oddSizeRefusal(codec, spec, format));
    if (rc < 0)
        cannotWrite(spec.path, "the " + std::string(codec->name) + " encoder refused the frames in " +
                                   lowerName(format) + ": " + (said.empty() ? avError(rc) : said.front()));
    // What the encoder had to say about options it was given (a setting it could not parse
    // and passed over) is worth a line each.
    if (!spec.codecOptions.empty())
        for (const std::string &line : said)
            notes.push_back("warning: " + std::string(codec->name) + ": " + line);
    free.keep = true;
    return ctx;
}

// The line for alpha that the encoder's format has no place for, when the source has an
// alpha channel and the output has none; empty otherwise. Whether anything is lost shows
// only in the pictures: an alpha channel that is opaque throughout loses nothing.
std::string alphaLoss(const OutputSpec &spec, const AVCodecContext *ctx) {
    if (spec.tags.pixelFormat < 0 || !hasAlpha(sourceFormatOf(spec)) || hasAlpha(ctx->pix_fmt))
        return {};
    return "warning: the alpha channel is dropped: " + std::string(ctx->codec->name) + " in " +
           lowerName(ctx->pix_fmt) + " has none (.mkv keeps it)";
}

// Whether any pixel of the picture is not opaque.
bool seeThrough(const Picture &p) {
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t *row = p.row(y);
        for (int x = 0; x < p.width; ++x) {
            if (p.depth == Depth::U8 && row[4 * x + 3] != 0xFF)
                return true;
            if (p.depth == Depth::U16 && reinterpret_cast<const std::uint16_t *>(row)[4 * x + 3] != 0xFFFF)
                return true;
            if (p.depth == Depth::Float && !(reinterpret_cast<const float *>(row)[4 * x + 3] >= 1.0f))
                return true;
        }
    }
    return false;
}

// An interlaced field order the container cannot tag is said at once.
void noteLosses(const OutputSpec &spec, const AVCodecContext *ctx, const char *container, bool keepsFieldOrder,
                std::vector<std::string> &notes) {
    static const char *const kOrders[] = {"",
                                          "",
                                          "top field first",
                                          "bottom field first",
                                          "top field first, shown bottom first",
                                          "bottom field first, shown top first"};
    const int order = spec.tags.fieldOrder;
    if (order >= AV_FIELD_TT && order <= AV_FIELD_BT && !keepsFieldOrder)
        notes.push_back(std::string("warning: the interlaced field order (") + kOrders[order] + ") is not kept: " +
                        ctx->codec->name + " in the " + container + " format has no place for it (.mkv keeps it)");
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

// The video file while it is written. Where the file system allows, it is a file without a
// name in the target's folder (O_TMPFILE): the system removes it however the process ends,
// even killed outright, and it gets its name only when it is complete. Elsewhere it is a
// hidden file beside the target, removed by the writer and by the fatal-signal guard.
class PendingFile {
public:
    explicit PendingFile(const std::string &target) {
        if (::access("/proc/self/fd", X_OK) == 0)
            fd_ = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            return;
        named_ = temporaryPattern(target);
        fd_ = ::mkostemp(named_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            const int e = errno;
            named_.clear();
            cannotWrite(target, std::strerror(e));
        }
        guard_ = TemporaryFile(named_, false);
    }
    ~PendingFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!named_.empty())
            ::unlink(named_.c_str());
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    int fd() const { return fd_; }

    // Gives the finished file the target's name and `mode`; with `overwrite`, in place of
    // what is there.
    void commit(const std::string &target, mode_t mode) {
        if (::fchmod(fd_, mode) != 0)
            failedWriting(target, std::strerror(errno));
        if (named_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            if (!overwrite_) {
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                    if (errno == EEXIST)
                        cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
                    failedWriting(target, std::strerror(errno));
                }
                return;
            }
            // A name of its own first, then the move over the target, which keeps the
            // target whole until the new file takes its place.
            for (int attempt = 0; named_.empty(); ++attempt) {
                // As many characters as the pattern's Xs, so that the name fits where it does.
                char digits[8];
                std::snprintf(digits, sizeof digits, "%06u",
                              (unsigned(::getpid()) * 100u + unsigned(attempt)) % 1000000u);
                std::string name = temporaryPattern(target);
                name.replace(name.size() - 6, 6, digits);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    named_ = name;
                    guard_ = TemporaryFile(named_, false);
                } else if (errno != EEXIST || attempt > 100) {
                    failedWriting(target, std::strerror(errno));
                }
            }
        }
        moveIntoPlace(named_, target, overwrite_);
        named_.clear();
        guard_.release();
    }
    void allowReplacing(bool overwrite) { overwrite_ = overwrite; }

private:
    int fd_ = -1;
    std::string named_; // empty while the file has no name
    TemporaryFile guard_;
    bool overwrite_ = false;
};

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
        if (interlaced(spec_)) {
            frame->interlaced_frame = 1;
            frame->top_field_first = topFieldFirst(spec_) ? 1 : 0;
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
        lanes_ = std::make_unique<EncoderLanes>(std::move(encoders), first->gop_size);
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
            int rc = frame ? lanes_->send(*frame) : lanes_->finish();
            if (rc >= 0)
                rc = lanes_->collect(held_, frame == nullptr);
            if (rc < 0)
                failedWriting(spec_.path, avError(rc));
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
            av_packet_rescale_ts(p, encoder_.ctx->time_base, video_->time_base);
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

// Image files: a sequence from a printf pattern, or one still image. Each image is encoded
// into a private temporary folder beside the targets; commit() checks every target, then
// moves the images into place as one, putting back what was there if a move still fails or
// a fatal signal comes.
class ImageWriter : public MediaWriter {
public:
    ImageWriter(const OutputSpec &spec, bool single) : spec_(spec), single_(single), inputs_(spec.inputs) {}

    void open() {
        const AVCodecID id = imageCodecFor(spec_.path);
        if (id == AV_CODEC_ID_NONE)
            cannotWrite(spec_.path, "an image sequence needs an image extension (.png, .tif, .jpg, .bmp, .dpx)");
        if (!single_) {
            formatIndex(spec_.path, 0); // checks the pattern
            if (!numberInFileName(spec_.path))
                cannotWrite(spec_.path, "the %d of an image sequence goes in the file name, not in a folder's");
            checkTargetsThere();
        } else {
            inputs_.check(spec_.path);
        }
        if (single_ && spec_.frames > 1)
            cannotWrite(spec_.path, "one image holds one frame, and this render makes " + std::to_string(spec_.frames) +
                                        "; give a pattern such as name_%04d." + extensionOf(spec_.path) +
                                        " or a --range of one frame");
        if (single_)
            refuseExisting(spec_, spec_.path);
        nextNumber_ = spec_.firstNumber;
        if (!spec_.codec.empty())
            cannotWrite(spec_.path, "an image file's encoder follows its extension; --codec is for video files");
        const AVCodec *codec = avcodec_find_encoder(id);
        if (!codec)
            cannotWrite(spec_.path, "no image encoder for this file name");
        // Images are written as RGB with alpha, unless --pix-fmt says otherwise.
        OutputSpec rgba = spec_;
        rgba.tags.pixelFormat = -1;
        encoder_.ctx =
            openEncoder(codec, spec_,
                        spec_.pixelFormat.empty()
                            ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, sourceFormatOf(rgba), 1, nullptr)
                            : pixelFormatFor(codec, spec_, spec_.path),
                        false, true, notes_);
        noteLosses(spec_, encoder_.ctx, "image", false, notes_);
        alphaLoss_ = alphaLoss(spec_, encoder_.ctx);
        temp_ = folderOf(spec_.path) + "/.quellix-XXXXXX";
        if (!::mkdtemp(temp_.data())) {
            const int e = errno;
            temp_.clear();
            cannotWrite(spec_.path, std::strerror(e));
        }
        guard_ = TemporaryFile(temp_, true);
        frame_ = makeFrame(encoder_.ctx);
        packet_ = av_packet_alloc();
        if (!packet_)
            throw std::bad_alloc();
    }

    ~ImageWriter() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (!temp_.empty()) {
            for (const std::string &f : written_)
                ::unlink(tempName(f).c_str());
            ::rmdir(temp_.c_str());
        }
    }

    void write(const Picture &picture) override {
        if (single_ && !written_.empty())
            cannotWrite(spec_.path, "one image holds one frame; give a pattern such as name_%04d." +
                                        extensionOf(spec_.path) + " or a --range of one frame");
        const std::int64_t number = picture.number >= 0 ? picture.number : nextNumber_;
        nextNumber_ = number + 1;
        const std::string name = single_ ? spec_.path : formatIndex(spec_.path, long(number));
        if (!single_ && !names_.insert(name).second)
            cannotWrite(name, "two frames would have this name");
        inputs_.check(name);
        refuseExisting(spec_, name);
        if (av_frame_make_writable(frame_) < 0)
            throw std::bad_alloc();
        lookForAlpha(picture);
        scaler_.fromPicture(picture, *frame_);
        frame_->pts = std::int64_t(written_.size());
        int rc = avcodec_send_frame(encoder_.ctx, frame_);
        if (rc < 0)
            failedWriting(name, avError(rc));
        rc = avcodec_receive_packet(encoder_.ctx, packet_);
        if (rc < 0)
            failedWriting(name, avError(rc));
        const std::string temp = tempName(name);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            failedWriting(name, std::strerror(errno));
        written_.push_back(name);
        const std::uint8_t *p = packet_->data;
        std::size_t left = std::size_t(packet_->size);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int e = n < 0 ? errno : EIO;
                ::close(fd);
                av_packet_unref(packet_);
                failedWriting(name, std::strerror(e));
            }
            p += n;
            left -= std::size_t(n);
        }
        av_packet_unref(packet_);
        if (::close(fd) != 0)
            failedWriting(name, std::strerror(errno));
    }

    void commit() override {
        // Every target is checked before the first one is replaced.
        for (const std::string &name : written_) {
            inputs_.check(name);
            refuseFolder(name);
        }
        std::vector<FileToCommit> files;
        files.reserve(written_.size());
        for (const std::string &name : written_)
            files.push_back(FileToCommit{tempName(name), name, modeFor(name)});
        if (const auto failure = commitFiles(files, folderOf(spec_.path), spec_.overwrite)) {
            const std::string &name = failure->file < written_.size() ? written_[failure->file] : spec_.path;
            // What a target held is back; a target that appeared meanwhile is not ours.
            if (failure->error == EEXIST)
                cannotWrite(name, "it exists; give -y (or --overwrite) to replace it");
            failedWriting(name, std::strerror(failure->error));
        }
        written_.clear();
        ::rmdir(temp_.c_str());
        temp_.clear();
        guard_.release();
    }

private:
    std::string tempName(const std::string &name) const { return temp_ + "/" + baseName(name); }

    // The sequence's targets that are there already, found from one reading of the folder
    // (not one look per frame to come: a header may claim millions): none may be a file of
    // the input or a folder, and without leave to replace, none may be there at all.
    void checkTargetsThere() const {
        if (spec_.frames < 0)
            return; // each is checked as its frame comes
        const std::int64_t end = spec_.firstNumber + spec_.frames;
        for (const NumberedFile &f : numberedFiles(spec_.path)) {
            if (f.number < spec_.firstNumber || f.number >= end)
                continue;
            inputs_.check(f.path);
            if (f.folder)
                cannotWrite(f.path, "a folder of that name is in the way");
            refuseExisting(spec_, f.path);
        }
    }

    OutputSpec spec_;
    bool single_;
    InputFiles inputs_;
    CodecContext encoder_;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    Scaler scaler_;
    std::string temp_;
    TemporaryFile guard_;
    std::vector<std::string> written_;
    std::unordered_set<std::string> names_; // of written_
    std::int64_t nextNumber_ = 0;
};

} // namespace

void MediaWriter::lookForAlpha(const Picture &picture) {
    if (!alphaLoss_.empty() && !alphaLost_ && seeThrough(picture)) {
        alphaLost_ = true;
        notes_.push_back(alphaLoss_);
    }
}

std::unique_ptr<MediaWriter> MediaWriter::create(const OutputSpec &spec) {
    av_log_set_level(AV_LOG_FATAL);
    if (spec.path.empty())
        throw UsageError("no output given");
    if (spec.path.back() == '/')
        cannotWrite(spec.path, "give a file name or an image sequence pattern, not a folder");
    if (baseName(spec.path).size() > NAME_MAX)
        cannotWrite(spec.path, "the file name is longer than " + std::to_string(NAME_MAX) + " characters");
    if (::access(folderOf(spec.path).c_str(), W_OK | X_OK) != 0)
        cannotWrite(spec.path, std::strerror(errno));
    if (spec.path.find('%') != std::string::npos) {
        auto writer = std::make_unique<ImageWriter>(spec, false);
        writer->open();
        return writer;
    }
    refuseFolder(spec.path);
    if (imageCodecFor(spec.path) != AV_CODEC_ID_NONE) {
        auto writer = std::make_unique<ImageWriter>(spec, true);
        writer->open();
        return writer;
    }
    InputFiles(spec.inputs).check(spec.path);
    auto writer = std::make_unique<VideoWriter>(spec);
    writer->open();
    return writer;
}

} // namespace Vek::App
