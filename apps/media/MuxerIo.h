#pragma once

// A muxer's output onto a file descriptor through FFmpeg's buffered I/O, and the reading back
// of that same file that some muxers make a second pass with (QuickTime's index moved to the
// front of the file once the samples are written).

struct AVFormatContext;
struct AVIOContext;

namespace Vek::App {

// Buffered output of `bufferBytes` onto `*fd`, which outlives the context; seeks move the
// file's offset. Null without memory. Freed with closeDescriptorOutput().
AVIOContext *openDescriptorOutput(const int *fd, int bufferBytes);
// Writes out what the buffer holds and frees the context; answers the first write error.
int closeDescriptorOutput(AVIOContext *&pb);

// Lets the muxer of `format` open the file it writes onto `*fd` for reading, under the name
// it was given (format->url), with a position of its own; it can open nothing else, so a
// second pass never reads another file of that name (the one the output is to replace).
// Uses format->opaque.
void allowReadingBack(AVFormatContext *format, const int *fd);

} // namespace Vek::App
