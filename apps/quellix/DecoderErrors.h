#pragma once

// What goes wrong while a clip decodes.

#include <string>

namespace Vek::App {

// Throws for a clip that cannot be read or decoded at `code` (an FFmpeg error): a machine that
// ran out of memory fails the render (std::runtime_error); anything else is the input's fault
// (UsageError). `message` goes before the library's text for the error.
[[noreturn]] void throwDecodeFailure(const std::string &message, int code);

} // namespace Vek::App
