#include "xpc/Wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Vek::Xpc {
namespace {

class Writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    }
    void string(const OptionalString &s) {
        u8(s ? 1 : 0);
        if (!s)
            return;
        u32(std::uint32_t(s->size()));
        out.insert(out.end(), s->begin(), s->end());
    }
    std::vector<std::uint8_t> out;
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
    w.u32(0);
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
    const std::uint32_t length = std::uint32_t(w.out.size() - kHeaderBytes);
    for (int i = 0; i < 4; ++i)
        w.out[i] = std::uint8_t(length >> (8 * i));
    return std::move(w.out);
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

// Reads exactly n bytes; answers how many arrived before end of file or an error.
std::size_t readUpTo(int fd, std::uint8_t *into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += std::size_t(r);
    }
    return got;
}

} // namespace

ReadStatus readFrame(int fd, std::size_t maxLength, Frame &frame) {
    std::uint8_t header[kHeaderBytes];
    const std::size_t got = readUpTo(fd, header, kHeaderBytes);
    if (got == 0)
        return ReadStatus::End;
    if (got < kHeaderBytes)
        return ReadStatus::Bad;
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    if (length < kMinFrameLength || length > maxLength)
        return ReadStatus::Bad;
    std::vector<std::uint8_t> body(length);
    if (readUpTo(fd, body.data(), length) < length)
        return ReadStatus::Bad;
    auto decoded = decodeFrame(body);
    if (!decoded)
        return ReadStatus::Bad;
    frame = std::move(*decoded);
    return ReadStatus::Frame;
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

} // namespace Vek::Xpc
