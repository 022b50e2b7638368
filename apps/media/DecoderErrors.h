#pragma once

// What goes wrong while a clip decodes that a decoder does not say in what it answers. FFmpeg's
// FFV1 decoder finds a damaged slice by its checksum and its MJPEG decoder a damaged scan, but
// both conceal it, hand the frame back as good and say so only in the library's log; FFV1 takes
// no option to refuse such a frame. The log is one for the process, and each line names the
// context that wrote it, so the lines of each decoder are counted apart.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFrame;

namespace Vek::App {

// The error lines one decoder context writes to the library's log while this lives. The
// context's `opaque` pointer is taken to tell its lines from the others'. A decoder that works
// on one thread or on slice threads writes them within the call that decodes the frame they
// are about, so a count taken before and after that call says whether that frame was damaged.
class DecoderErrors {
public:
    explicit DecoderErrors(AVCodecContext *decoder);
    ~DecoderErrors();
    DecoderErrors(const DecoderErrors &) = delete;
    DecoderErrors &operator=(const DecoderErrors &) = delete;

    std::int64_t count() const { return count_.load(std::memory_order_relaxed); }

    // Takes the library's log for the counting (lines go on to the library's own printer, as
    // before). Opening an encoder borrows the log for the encoder's own lines, hands the others
    // on here, and gives it back when the encoder is open.
    static void listen();
    // The log callback that listen() installs, for a callback that borrows the log to hand
    // on the lines it does not take.
    static void route(void *context, int level, const char *format, va_list arguments);

private:
    std::atomic<std::int64_t> count_{0};
};

// Whether the decoder says `frame` is damaged, by the frame's flags or by those of the packet
// it was decoded from alone (`packetFlags`; negative: not known): a packet the demuxer marks as
// corrupt, or as a key frame that the decoder did not take for one. Such a frame builds on
// what the decoder holds of frames before it, which need not be those of its group.
bool frameDamaged(const AVFrame &frame, int packetFlags);

// Has the decoder decode each frame into memory cleared to zeros. What a damaged frame leaves
// unwritten (FFV1 without checksums stops decoding a slice where its data runs out, without a
// word) then does not depend on the frames the decoder decoded before, which the pool of frame
// buffers would otherwise show there: one decoder and several that take groups in turn give
// the same frame. Set before the decoder is opened.
void clearEachFrame(AVCodecContext &decoder);

// Throws for a clip that cannot be read or decoded at `code` (an FFmpeg error): a machine that
// ran out of memory fails the render (std::runtime_error); anything else is the input's fault
// (UsageError). `message` goes before the library's text for the error.
[[noreturn]] void throwDecodeFailure(const std::string &message, int code);

} // namespace Vek::App
