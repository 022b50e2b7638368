/*
 * Converts through libswscale between FFmpeg frames and RGBA pictures, and makes the frames that
 * encoders are fed. Both directions of Scaler share one cached context and one 16-bit staging
 * picture, which float pictures pass through. Each call may replace either, so a Scaler serves one
 * call at a time, and one that alternates directions rebuilds its context each time.
 */
#include "FrameConvert.h"

#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Vek::App {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A format with no descriptor, such as -1, keeps the given tag.
int rangeOf(int pixelFormat, int range) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(pixelFormat));
    return d && d->name && std::strncmp(d->name, "yuvj", 4) == 0 ? AVCOL_RANGE_JPEG : range;
}

// The caller owns the frame and frees it with av_frame_free. Its timestamp is left for the caller
// to set.
AVFrame *makeFrame(const AVCodecContext *ctx) {
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        throw std::bad_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->colorspace = ctx->colorspace;
    frame->color_range = ctx->color_range;
    frame->color_primaries = ctx->color_primaries;
    frame->color_trc = ctx->color_trc;
    frame->sample_aspect_ratio = ctx->sample_aspect_ratio;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        throw std::bad_alloc();
    }
    return frame;
}

Scaler::~Scaler() {
    sws_freeContext(context_);
}

namespace {

// Exact conversions only: no filtering, the same rounding on every machine.
constexpr int kScaleFlags = SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// Matrices without a case here, unspecified included, fall to swscale's default, BT.601.
int swsSpace(AVColorSpace colorspace) {
    int space = SWS_CS_DEFAULT;
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        space = SWS_CS_ITU709;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        space = SWS_CS_BT2020;
        break;
    case AVCOL_SPC_SMPTE240M:
        space = SWS_CS_SMPTE240M;
        break;
    default:
        break;
    }
    return space;
}

bool fullRange(const AVFrame &frame) {
    return rangeOf(frame.format, frame.color_range) == AVCOL_RANGE_JPEG;
}

// The frame's tags describe the source side; the RGBA side is full range. Brightness 0 with
// contrast and saturation of 1 << 16 (1.0 in 16.16 fixed point) leaves the samples unadjusted.
void setColourDetails(SwsContext *ctx, const AVFrame &frame) {
    const int *coefficients = sws_getCoefficients(swsSpace(frame.colorspace));
    const int srcFull = fullRange(frame) ? 1 : 0;
    sws_setColorspaceDetails(ctx, coefficients, srcFull, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
}

std::uint16_t quantize16(float v) {
    // Clamp (NaN to 0), then nearest with ties to even through the current rounding mode.
    if (!(v > 0.0f))
        return 0;
    // Also catches infinity and values above 1, which would not fit the 16-bit result.
    if (v >= 1.0f)
        return 65535;
    // For example, 0.5 gives 32767.5, a tie that goes to the even 32768.
    return std::uint16_t(std::nearbyint(v * 65535.0f));
}

} // namespace

void Scaler::toPicture(const AVFrame &frame, Picture &out, Depth depth, int width, int height) {
    const AVPixelFormat target = depth == Depth::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
    const bool resize = width != frame.width || height != frame.height;
    // The point flag has to go when bicubic comes in, since swscale takes one scaling method at a
    // time.
    const int flags = resize ? (kScaleFlags & ~SWS_POINT) | SWS_BICUBIC : kScaleFlags;
    // Returns the same context while sizes, formats and flags match, and otherwise frees it and
    // makes another, so the result must be stored back.
    context_ = sws_getCachedContext(context_, frame.width, frame.height, AVPixelFormat(frame.format), width, height,
                                    target, flags, nullptr, nullptr, nullptr);
    if (!context_)
        throw UsageError(std::string("cannot convert frames of pixel format ") +
                         (av_get_pix_fmt_name(AVPixelFormat(frame.format)) ?: "unknown"));
    // Set for each frame because the cached context is not keyed on colour tags: two frames alike
    // in size and format may differ in matrix or range.
    setColourDetails(context_, frame);
    Picture *dest = &out;
    // The samples are produced as 16-bit integers in the staging picture, then divided by 65535,
    // so 65535 becomes exactly 1.0.
    if (depth == Depth::Float) {
        staging_.reshape(width, height, Depth::U16);
        dest = &staging_;
    }
    out.reshape(width, height, depth); // every pixel is written below
    std::uint8_t *planes[4] = {dest->pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {int(dest->rowBytes), 0, 0, 0};
    sws_scale(context_, frame.data, frame.linesize, 0, frame.height, planes, strides);
    if (depth == Depth::Float) {
        for (int y = 0; y < height; ++y) {
            const auto *s = reinterpret_cast<const std::uint16_t *>(staging_.row(y));
            auto *d = reinterpret_cast<float *>(out.row(y));
            for (int i = 0; i < width * 4; ++i)
                d[i] = float(s[i]) / 65535.0f;
        }
    }
}

void Scaler::fromPicture(const Picture &in, AVFrame &frame) {
    const Picture *src = &in;
    // Float samples are brought to 16 bits first, so swscale sees only integer RGBA; the caller's
    // picture is left untouched.
    if (in.depth == Depth::Float) {
        staging_.reshape(in.width, in.height, Depth::U16);
        for (int y = 0; y < in.height; ++y) {
            const auto *s = reinterpret_cast<const float *>(in.row(y));
            auto *d = reinterpret_cast<std::uint16_t *>(staging_.row(y));
            for (int i = 0; i < in.width * 4; ++i)
                d[i] = quantize16(s[i]);
        }
        src = &staging_;
    }
    const AVPixelFormat source = src->depth == Depth::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
    // Point sampling applies even if the frame's size differs from the picture's, so pixels are
    // then picked rather than filtered.
    context_ = sws_getCachedContext(context_, in.width, in.height, source, frame.width, frame.height,
                                    AVPixelFormat(frame.format), kScaleFlags, nullptr, nullptr, nullptr);
    if (!context_)
        throw UsageError(std::string("cannot convert frames to pixel format ") +
                         (av_get_pix_fmt_name(AVPixelFormat(frame.format)) ?: "unknown"));
    // YUV frames are written with the matrix and range they are tagged with.
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    // Here the full-range RGBA is the source side and the frame's tags set the destination, the
    // reverse of setColourDetails.
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB))
        sws_setColorspaceDetails(context_, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(swsSpace(frame.colorspace)), fullRange(frame) ? 1 : 0, 0, 1 << 16,
                                 1 << 16);
    const std::uint8_t *planes[4] = {src->pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(src->rowBytes), 0, 0, 0};
    sws_scale(context_, planes, strides, 0, in.height, frame.data, frame.linesize);
}

} // namespace Vek::App
