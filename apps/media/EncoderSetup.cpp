#include "EncoderSetup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <unistd.h>

#include "CodecOptions.h"
#include "DecoderErrors.h"
#include "FrameConvert.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Vek::App {

namespace {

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

std::vector<AVPixelFormat> formatsOf(const AVCodec *codec) {
    std::vector<AVPixelFormat> list;
    for (const AVPixelFormat *f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        list.push_back(*f);
    return list;
}

} // namespace

AVPixelFormat sourceFormatOf(const OutputSpec &spec) {
    if (spec.tags.pixelFormat >= 0 && av_pix_fmt_desc_get(AVPixelFormat(spec.tags.pixelFormat)))
        return AVPixelFormat(spec.tags.pixelFormat);
    return spec.depth == Depth::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
}

bool deepPictures(const OutputSpec &spec) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(sourceFormatOf(spec));
    return spec.depth != Depth::U8 && d && d->comp[0].depth > 8;
}

namespace {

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

} // namespace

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
            for (const AVPixelFormat f : list) {
                if (!takes.empty())
                    takes += ' ';
                takes += lowerName(f);
            }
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

AVCodecContext *openEncoder(const AVCodec *codec, const OutputSpec &spec, AVPixelFormat format, bool globalHeader,
                            bool oneFramePerPacket, std::vector<std::string> &notes, bool ownSlices) {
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
    if (rc < 0) {
        if (const std::string oddSize = oddSizeRefusal(codec, spec, format); !oddSize.empty())
            cannotWrite(spec.path, oddSize);
        cannotWrite(spec.path, "the " + std::string(codec->name) + " encoder refused the frames in " +
                                   lowerName(format) + ": " + (said.empty() ? avError(rc) : said.front()));
    }
    // What the encoder had to say about options it was given (a setting it could not parse
    // and passed over) is worth a line each.
    if (!spec.codecOptions.empty())
        for (const std::string &line : said)
            notes.push_back("warning: " + std::string(codec->name) + ": " + line);
    free.keep = true;
    return ctx;
}

std::string alphaLoss(const OutputSpec &spec, const AVCodecContext *ctx) {
    if (spec.tags.pixelFormat < 0 || !hasAlpha(sourceFormatOf(spec)) || hasAlpha(ctx->pix_fmt))
        return {};
    return "warning: the alpha channel is dropped: " + std::string(ctx->codec->name) + " in " +
           lowerName(ctx->pix_fmt) + " has none (.mkv keeps it)";
}

void noteLosses(const OutputSpec &spec, const AVCodecContext *ctx, const char *container, bool keepsFieldOrder,
                std::vector<std::string> &notes) {
    static const char *const kOrders[] = {"",
                                          "",
                                          "top field first",
                                          "bottom field first",
                                          "top field first, shown bottom first",
                                          "bottom field first, shown top first"};
    const int order = spec.tags.fieldOrder;
    if (interlaced(order) && !keepsFieldOrder)
        notes.push_back(std::string("warning: the interlaced field order (") + kOrders[order] + ") is not kept: " +
                        ctx->codec->name + " in the " + container + " format has no place for it (.mkv keeps it)");
}

} // namespace Vek::App
