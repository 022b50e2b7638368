/*
 * Turns an FFmpeg error code into an exception whose type tells a machine short of memory from a
 * clip that cannot be read.
 */
#include "DecoderErrors.h"

#include <cerrno>
#include <stdexcept>

#include "FrameConvert.h"
#include "Picture.h"

extern "C" {
#include <libavutil/error.h>
}

namespace Vek::App {

void throwDecodeFailure(const std::string &message, int code) {
    const std::string text = message + ": " + avError(code);
    if (code == AVERROR(ENOMEM))
        throw std::runtime_error(text);
    throw UsageError(text);
}

} // namespace Vek::App
