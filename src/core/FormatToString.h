#pragma once

#include <string>

namespace Vek {

// printf-style formatting into a fresh string. Never throws: a format the C library
// rejects, or a failure to allocate, gives the empty string.
std::string formatToString(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace Vek
