#include "xpc/Wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Vek::Xpc {
namespace {

// Lays out a frame's fields, in order, on a sink that takes bytes and strings.
template <class Sink> void layOut(const Frame &frame, Sink &w) {
    w.u32(0); // the length, filled in once the rest is known
    w.u8(std::uint8_t(frame.type));
    w.u32(frame.callId);
    if (auto *load = std::get_if<LoadRequest>(&frame.body)) {
        w.string(load->url);
        w.string(load->bearer);
        w.string(load->username);
        w.string(load->password);
    } else if (auto *resume = std::get_if<ResumeRequest>(&frame.body)) {
        w.string(resume->username);
        w.string(resume->password);
        w.string(resume->domain);
        w.u8(resume->save ? 1 : 0);
    } else if (auto *reply = std::get_if<Reply>(&frame.body)) {
        w.u32(std::uint32_t(reply->code));
        w.string(reply->data);
        w.string(reply->error);
        w.string(reply->realm);
        w.string(reply->host);
        w.u8(reply->proxy ? 1 : 0);
    }
}

// Lays the bytes out in one buffer; a gathering writer keeps long strings where they are
// instead, as pieces of one gathered write, so that a large body is never copied to be sent.
class Writer {
public:
    explicit Writer(bool gather = false) : gather_(gather) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out_.push_back(std::uint8_t(v >> (8 * i)));
    }
    void string(const OptionalString &s) {
        u8(s ? 1 : 0);
        if (!s)
            return;
        u32(std::uint32_t(s->size()));
        if (gather_ && s->size() > kCopiedUpTo) {
            pieces_.push_back({out_.size(), s->data(), s->size()});
            gathered_ += s->size();
        } else {
            out_.insert(out_.end(), s->begin(), s->end());
        }
    }
    // Fills in the length field once everything is laid out.
    void finish() {
        const std::uint32_t length = std::uint32_t(out_.size() + gathered_ - kHeaderBytes);
        for (int i = 0; i < 4; ++i)
            out_[i] = std::uint8_t(length >> (8 * i));
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }
    // The whole frame as pieces in order, the writer's buffer and the kept strings.
    std::vector<iovec> pieces() {
        std::vector<iovec> all;
        std::size_t from = 0;
        for (const Piece &p : pieces_) {
            if (p.at > from)
                all.push_back({out_.data() + from, p.at - from});
            all.push_back({const_cast<char *>(p.bytes), p.size});
            from = p.at;
        }
        if (out_.size() > from)
            all.push_back({out_.data() + from, out_.size() - from});
        return all;
    }

private:
    // Short strings are cheaper copied than sent as pieces of their own.
    static constexpr std::size_t kCopiedUpTo = 4096;
    struct Piece {
        std::size_t at; // where in the buffer the string belongs
        const char *bytes;
        std::size_t size;
    };
    bool gather_;
    std::vector<std::uint8_t> out_;
    std::vector<Piece> pieces_;
    std::size_t gathered_ = 0;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool u8(std::uint8_t &v) {
        if (pos_ >= bytes_.size())
            return false;
        v = bytes_[pos_++];
        return true;
    }
    bool u32(std::uint32_t &v) {
        if (bytes_.size() - pos_ < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(bytes_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool flag(bool &v) {
        std::uint8_t b;
        if (!u8(b) || b > 1)
            return false;
        v = b == 1;
        return true;
    }
    bool string(OptionalString &s) {
        bool present;
        if (!flag(present))
            return false;
        if (!present) {
            s.reset();
            return true;
        }
        std::uint32_t n;
        // The length is checked against what is left before any allocation.
        if (!u32(n) || n > bytes_.size() - pos_)
            return false;
        s.emplace(reinterpret_cast<const char *>(bytes_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

} // namespace

std::vector<std::uint8_t> encodeFrame(const Frame &frame) {
    Writer w;
    layOut(frame, w);
    w.finish();
    return w.take();
}

std::optional<Frame> decodeFrame(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Frame f;
    std::uint8_t type;
    if (!r.u8(type) || !r.u32(f.callId))
        return std::nullopt;
    bool ok = false;
    switch (type) {
    case std::uint8_t(FrameType::Load): {
        LoadRequest load;
        ok = r.string(load.url) && r.string(load.bearer) && r.string(load.username) && r.string(load.password);
        f.body = std::move(load);
        break;
    }
    case std::uint8_t(FrameType::Cancel):
        ok = true;
        break;
    case std::uint8_t(FrameType::Resume): {
        ResumeRequest resume;
        ok = r.string(resume.username) && r.string(resume.password) && r.string(resume.domain) && r.flag(resume.save);
        f.body = std::move(resume);
        break;
    }
    case std::uint8_t(FrameType::Reply): {
        Reply reply;
        std::uint32_t code = 0;
        ok = r.u32(code) && r.string(reply.data) && r.string(reply.error) && r.string(reply.realm) &&
             r.string(reply.host) && r.flag(reply.proxy);
        reply.code = std::int32_t(code);
        f.body = std::move(reply);
        break;
    }
    default:
        return std::nullopt;
    }
    if (!ok || !r.atEnd())
        return std::nullopt;
    f.type = FrameType(type);
    return f;
}

namespace {

// Reads exactly n bytes; answers how many arrived before end of file or an error, and
// whether that error was a reset.
std::size_t readUpTo(int fd, std::uint8_t *into, std::size_t n, bool *reset = nullptr) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ECONNRESET && reset)
            *reset = true;
        if (r <= 0)
            break;
        got += std::size_t(r);
    }
    return got;
}

// Reads a frame's length field: End or Reset at an end between frames, Bad for a cut one or
// a length too short to hold a type and call id.
ReadStatus readLength(int fd, std::uint32_t &length) {
    std::uint8_t header[kHeaderBytes];
    bool reset = false;
    const std::size_t got = readUpTo(fd, header, kHeaderBytes, &reset);
    if (got == 0)
        return reset ? ReadStatus::Reset : ReadStatus::End;
    if (got < kHeaderBytes)
        return ReadStatus::Bad;
    length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
             std::uint32_t(header[3]) << 24;
    return length < kMinFrameLength ? ReadStatus::Bad : ReadStatus::Frame;
}

ReadStatus readBody(int fd, std::uint32_t length, Frame &frame) {
    std::vector<std::uint8_t> body(length);
    if (readUpTo(fd, body.data(), length) < length)
        return ReadStatus::Bad;
    auto decoded = decodeFrame(body);
    if (!decoded)
        return ReadStatus::Bad;
    frame = std::move(*decoded);
    return ReadStatus::Frame;
}

} // namespace

ReadStatus readFrame(int fd, std::size_t maxLength, Frame &frame) {
    std::uint32_t length = 0;
    const ReadStatus status = readLength(fd, length);
    if (status != ReadStatus::Frame)
        return status;
    if (length > maxLength)
        return ReadStatus::Bad;
    return readBody(fd, length, frame);
}

ReadStatus readOrSkipFrame(int fd, std::size_t maxLength, Frame &frame) {
    std::uint32_t length = 0;
    const ReadStatus status = readLength(fd, length);
    if (status != ReadStatus::Frame)
        return status;
    if (length <= maxLength)
        return readBody(fd, length, frame);
    std::uint8_t start[kMinFrameLength];
    if (readUpTo(fd, start, kMinFrameLength) < kMinFrameLength || start[0] != std::uint8_t(FrameType::Reply))
        return ReadStatus::Bad;
    // Read past in pieces: nothing the size of the stated length is ever allocated.
    std::vector<std::uint8_t> scrap(64 * 1024);
    for (std::size_t left = length - kMinFrameLength; left > 0;) {
        const std::size_t n = std::min(left, scrap.size());
        if (readUpTo(fd, scrap.data(), n) < n)
            return ReadStatus::Bad;
        left -= n;
    }
    frame = Frame{FrameType::Reply,
                  std::uint32_t(start[1]) | std::uint32_t(start[2]) << 8 | std::uint32_t(start[3]) << 16 |
                      std::uint32_t(start[4]) << 24,
                  {}};
    return ReadStatus::Over;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += std::size_t(r);
    }
    return true;
}

bool writeFrame(int fd, const Frame &frame) {
    Writer w(true);
    layOut(frame, w);
    w.finish();
    std::vector<iovec> pieces = w.pieces();
    std::size_t next = 0;
    while (next < pieces.size()) {
        msghdr message{};
        message.msg_iov = pieces.data() + next;
        message.msg_iovlen = pieces.size() - next; // a frame has at most nine pieces
        const ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // Past the pieces sent whole, into the one sent in part.
        for (std::size_t sent = std::size_t(r); sent > 0;) {
            iovec &p = pieces[next];
            const std::size_t n = std::min(sent, p.iov_len);
            p.iov_base = static_cast<std::uint8_t *>(p.iov_base) + n;
            p.iov_len -= n;
            sent -= n;
            if (p.iov_len == 0)
                ++next;
        }
    }
    return true;
}

} // namespace Vek::Xpc
