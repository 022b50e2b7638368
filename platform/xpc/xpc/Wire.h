#pragma once

// The byte form of the service protocol on its socket. A frame is
//   u32 length | u8 type | u32 call id | fields
// little-endian, where length counts the bytes after itself. A string field is a
// present flag (0 or 1), then, when present, a u32 length and the bytes, so that a
// missing value and an empty one stay apart.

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

// The whole frame, length first.
std::vector<std::uint8_t> encodeFrame(const Frame &frame);

// Decodes what follows the length field. Empty for an unknown type, a field that runs
// past the end, a flag other than 0 or 1, or bytes left over. Never allocates more than
// the input's size.
std::optional<Frame> decodeFrame(std::span<const std::uint8_t> bytes);

enum class ReadStatus {
    Frame, // one whole, well-formed frame
    End,   // the peer closed between frames
    Bad,   // a length of 0 or over the limit, a cut frame or a malformed one
};

// Reads one frame from a stream socket. A stated length over maxLength is refused before
// anything is allocated or read.
ReadStatus readFrame(int fd, std::size_t maxLength, Frame &frame);

// Writes all bytes without raising SIGPIPE; false when the peer is gone.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

} // namespace Vek::Xpc
