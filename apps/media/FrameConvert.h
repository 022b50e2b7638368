#pragma once

// Conversions between FFmpeg frames and the host's RGBA pictures.

#include <string>

#include "Picture.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace Vek::App {

// The FFmpeg error text of a negative return value.
std::string avError(int code);

// The range of samples of a frame in `pixelFormat` tagged `range` (AVColorRange): full for
// the yuvj formats, whose name says it, else the tag, unspecified included.
int rangeOf(int pixelFormat, int range);

// A frame with buffers for the encoder: its pixel format, size, colour tags and pixel shape.
// Throws std::bad_alloc when the buffers cannot be had.
AVFrame *makeFrame(const AVCodecContext *ctx);

// A cached swscale context, freed with its owner.
class Scaler {
public:
    Scaler() = default;
    Scaler(const Scaler &) = delete;
    Scaler &operator=(const Scaler &) = delete;
    ~Scaler();

    // Any decoded frame into RGBA at the picture's depth (float: 16-bit samples / 65535),
    // scaled to width x height (bicubic) when that differs from the frame's size.
    void toPicture(const AVFrame &frame, Picture &out, Depth depth, int width, int height);
    // An RGBA picture into an allocated frame of the frame's format and size. Float samples
    // are clamped to [0, 1] and rounded half to even onto 16 bits. YUV frames are converted
    // with the matrix and range they are tagged with, as toPicture reads them (BT.601 and
    // limited range where the tag says nothing).
    void fromPicture(const Picture &in, AVFrame &frame);

private:
    SwsContext *context_ = nullptr;
    Picture staging_;
};

} // namespace Vek::App
