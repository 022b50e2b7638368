#include "core/Exception.h"

#include <cstring>

namespace Vek {

Exception::Exception(const std::string &where, const std::string &what) : message_(where + ": " + what) {}

Exception::Exception(std::string message) : message_(std::move(message)) {}

Exception::~Exception() = default;

const char *Exception::what() const noexcept {
    return message_.c_str();
}

namespace {
std::string systemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}
} // namespace

SysException::SysException(const char *where, int error)
    : Exception(where ? where : "", systemErrorText(error)), error_(error) {}

SysException::~SysException() = default;

} // namespace Vek
