/*
 * Formats into a buffer that vasprintf allocates, then copies it into a string and frees it.
 */
#include "core/FormatToString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Vek {

std::string formatToString(const char *format, ...) noexcept {
    std::string result;
    char *buffer = nullptr;
    va_list args;
    va_start(args, format);
    const int length = vasprintf(&buffer, format, args);
    va_end(args);
    // After a failed call the buffer pointer may be indeterminate, so it is not freed here.
    if (length < 0 || buffer == nullptr)
        return result;
    // The copy may throw, which would end the program in a noexcept function and skip the free.
    try {
        result.assign(buffer);
    } catch (...) {
        result.clear();
    }
    std::free(buffer);
    return result;
}

} // namespace Vek
