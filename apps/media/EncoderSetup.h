#pragma once

// Opening an encoder for the rendered pictures, for a video file or for images: the pixel
// format they are encoded in, the colour description and options the encoder is opened with,
// and a refusal said in one line of this program's with the encoder's own reason.

#include <string>
#include <vector>

#include "MediaWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Vek::App {

struct CodecContext {
    AVCodecContext *ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};

// The samples the pictures come from: the source's pixel format, or RGBA at the working
// depth when the source is not known.
AVPixelFormat sourceFormatOf(const OutputSpec &spec);
// Whether the pictures hold more than 8 bits a sample: a source deeper than 8 bits, worked
// on deeper than 8.
bool deepPictures(const OutputSpec &spec);

// The format the pictures are encoded in: the one --pix-fmt names, checked against the
// encoder; else the source's layout for lossless encoders, 4:2:0 (10 bits for deeper
// pictures) for H.264 and HEVC, or the encoder's format closest to the source's. Throws
// UsageError for a format the encoder cannot take, naming `target`.
AVPixelFormat pixelFormatFor(const AVCodec *codec, const OutputSpec &spec, const std::string &target);

// Opens an encoder for the pictures in `format`: the host's choices for it, then each
// --codec-option, which wins over them and which the encoder checks (setEncoderOptions).
// `ownSlices` leaves FFV1's grid of slices to the encoder, for frames whose planes are too
// large for the grid asked for. What the encoder says of the options it was given goes to
// `notes`. Throws UsageError, naming the output's path, when the encoder refuses to open.
AVCodecContext *openEncoder(const AVCodec *codec, const OutputSpec &spec, AVPixelFormat format, bool globalHeader,
                            bool oneFramePerPacket, std::vector<std::string> &notes, bool ownSlices = false);

// The line for alpha that the encoder's format has no place for, when the source has an
// alpha channel and the output has none; empty otherwise. Whether anything is lost shows
// only in the pictures: an alpha channel that is opaque throughout loses nothing.
std::string alphaLoss(const OutputSpec &spec, const AVCodecContext *ctx);

// An interlaced field order the container cannot tag is said at once.
void noteLosses(const OutputSpec &spec, const AVCodecContext *ctx, const char *container, bool keepsFieldOrder,
                std::vector<std::string> &notes);

} // namespace Vek::App
