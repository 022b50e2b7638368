#pragma once

#include <exception>
#include <string>

namespace Vek {

// The system's one error type with a text. The text is "where: what", or exactly the
// message when made from a message alone (region checks use that form).
class Exception : public std::exception {
public:
    Exception(const std::string &where, const std::string &what);
    explicit Exception(std::string message);
    ~Exception() override;

    const char *what() const noexcept override;

protected:
    std::string message_;
};

// An operating-system failure: the text is "where: strerror(error)".
class SysException : public Exception {
public:
    SysException(const char *where, int error);
    ~SysException() override;

    int error() const noexcept { return error_; }

private:
    int error_;
};

// The user cancelled. Deliberately not derived from any exception class: handlers that
// report error texts never see it, and a cancel ends a render silently.
class Interrupted {};

} // namespace Vek
