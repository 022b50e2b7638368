/*
 * Ties each error line in FFmpeg's process-wide log to the decoder that wrote it, and judges
 * frames and failures from FFmpeg's flags and codes. A counter enters a mutex-guarded registry and
 * puts its address in the context's `opaque`; the log callback looks that address up before using
 * it, then passes the line on to FFmpeg's printer.
 */
#include "DecoderErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "FrameConvert.h"
#include "Picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace Vek::App {

namespace {

// The counters that live; a context's `opaque` is only read as one of them once it is found
// here, since other contexts (encoders, the probe) may hold anything there.
std::mutex &registryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<DecoderErrors *> &registry() {
    static std::vector<DecoderErrors *> counters;
    return counters;
}

} // namespace

DecoderErrors::DecoderErrors(AVCodecContext *decoder) {
    {
        std::lock_guard lock(registryMutex());
        registry().push_back(this);
    }
    decoder->opaque = this;
    listen();
}

// Waits for a callback that is counting, since route() holds this mutex through its increment;
// later lines no longer find the address.
DecoderErrors::~DecoderErrors() {
    std::lock_guard lock(registryMutex());
    auto &counters = registry();
    counters.erase(std::remove(counters.begin(), counters.end(), this), counters.end());
}

void DecoderErrors::listen() {
    av_log_set_callback(&DecoderErrors::route);
}

void DecoderErrors::route(void *context, int level, const char *format, va_list arguments) {
    // The level may carry a colour in its higher bits.
    if ((level & 0xff) <= AV_LOG_ERROR && context &&
        *static_cast<const AVClass *const *>(context) == avcodec_get_class()) {
        void *owner = static_cast<const AVCodecContext *>(context)->opaque;
        std::lock_guard lock(registryMutex());
        const auto &counters = registry();
        if (owner && std::find(counters.begin(), counters.end(), owner) != counters.end())
            static_cast<DecoderErrors *>(owner)->count_.fetch_add(1, std::memory_order_relaxed);
    }
    av_log_default_callback(context, level, format, arguments);
}

bool frameDamaged(const AVFrame &frame, int packetFlags) {
    if (frame.decode_error_flags || (frame.flags & AV_FRAME_FLAG_CORRUPT))
        return true;
    // The sign is tested first because -1 has every bit set and would pass for a corrupt packet.
    return packetFlags >= 0 &&
           ((packetFlags & AV_PKT_FLAG_CORRUPT) || ((packetFlags & AV_PKT_FLAG_KEY) && !frame.key_frame));
}

namespace {

int clearedBuffer(AVCodecContext *decoder, AVFrame *frame, int flags) {
    const int rc = avcodec_default_get_buffer2(decoder, frame, flags);
    // A failed allocation skips the loop, and the first null buffer ends it.
    for (int i = 0; rc >= 0 && i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        std::memset(frame->buf[i]->data, 0, frame->buf[i]->size);
    return rc;
}

} // namespace

void clearEachFrame(AVCodecContext &decoder) {
    decoder.get_buffer2 = clearedBuffer;
}

void throwDecodeFailure(const std::string &message, int code) {
    const std::string text = message + ": " + avError(code);
    if (code == AVERROR(ENOMEM))
        throw std::runtime_error(text);
    throw UsageError(text);
}

} // namespace Vek::App
