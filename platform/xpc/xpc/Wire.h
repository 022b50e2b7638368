#pragma once

// The byte form of the service protocol on its socket. A frame is
//   u32 length | u8 type | u32 call id | fields
// little-endian, where length counts the bytes after itself. A string field is a
// present flag (0 or 1), then, when present, a u32 length and the bytes, so that a
// missing value and an empty one stay apart. A reply with call id 0 answers no call: the
// service sends it, error text only, when it refuses a connection, just before it closes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Vek::Xpc {

enum class FrameType : std::uint8_t { Load = 1, Cancel = 2, Resume = 3, Reply = 4 };

using OptionalString = std::optional<std::string>;

struct LoadRequest {
    OptionalString url, bearer, username, password;
    friend bool operator==(const LoadRequest &, const LoadRequest &) = default;
};

struct ResumeRequest {
    OptionalString username, password, domain;
    bool save = false;
    friend bool operator==(const ResumeRequest &, const ResumeRequest &) = default;
};

// The outcome of a load: code 0 data, 1 error, 2 credentials needed.
struct Reply {
    std::int32_t code = 0;
    OptionalString data;
    OptionalString error;
    OptionalString realm;
    OptionalString host;
    bool proxy = false;
    friend bool operator==(const Reply &, const Reply &) = default;
};

struct Frame {
    FrameType type = FrameType::Cancel;
    std::uint32_t callId = 0;
    // Load carries a LoadRequest, Resume a ResumeRequest, Reply a Reply, Cancel nothing.
    std::variant<std::monostate, LoadRequest, ResumeRequest, Reply> body;
};

constexpr std::size_t kHeaderBytes = 4;
// Type and call id: the smallest length a frame can state.
constexpr std::size_t kMinFrameLength = 5;
constexpr std::size_t kMaxRequestLength = 64 * 1024;
constexpr std::size_t kReplyOverhead = 64 * 1024;
constexpr std::size_t kDefaultMaxBody = 32 * 1024 * 1024;
// The call id of a reply that answers no call (clients never use it for a call).
constexpr std::uint32_t kNoticeCallId = 0;

// The whole frame, length first.
std::vector<std::uint8_t> encodeFrame(const Frame &frame);

// Decodes what follows the length field. Empty for an unknown type, a field that runs
// past the end, a flag other than 0 or 1, or bytes left over. Never allocates more than
// the input's size.
std::optional<Frame> decodeFrame(std::span<const std::uint8_t> bytes);

enum class ReadStatus {
    Frame, // one whole, well-formed frame
    End,   // the peer closed between frames
    Reset, // the peer closed between frames, leaving bytes sent to it unread (ECONNRESET)
    Bad,   // a length of 0 or over the limit, a cut frame or a malformed one
    Over,  // (readOrSkipFrame only) a reply longer than the limit, read past
};

// Reads one frame from a stream socket. A stated length over maxLength is refused before
// anything is allocated or read.
ReadStatus readFrame(int fd, std::size_t maxLength, Frame &frame);

// As readFrame, except that a reply longer than maxLength is read past rather than refused,
// so that the stream stays in step: the answer is Over, with the reply's call id in frame and
// nothing kept of its fields. Other frames over the limit are Bad.
ReadStatus readOrSkipFrame(int fd, std::size_t maxLength, Frame &frame);

// Writes all bytes without raising SIGPIPE; false when the peer is gone.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// Writes the frame as encodeFrame lays it out, without raising SIGPIPE, sending its long
// strings from where they are instead of copying them into one buffer; false when the peer
// is gone.
bool writeFrame(int fd, const Frame &frame);

} // namespace Vek::Xpc
