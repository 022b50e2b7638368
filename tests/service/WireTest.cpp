// The frame format: what goes in comes out, nil and "" stay apart, and every malformed
// frame is refused before anything is allocated for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "xpc/Socket.h"
#include "xpc/Wire.h"

namespace Vek::Xpc {
namespace {

// Checks the framing at two levels: encodeFrame and decodeFrame on byte vectors alone, then the
// reading and writing calls over connected socket pairs. A frame is a length prefix followed by a
// body of type, call id and fields; decodeFrame takes the body only, so this helper cuts the
// prefix off and needs a frame at least kHeaderBytes long. In the socket tests the writer's end is
// closed to mark the end of input. Threads serve the tests whose data may not fit in a socket's
// buffer, and each is joined before its sockets and vectors go away.
std::vector<std::uint8_t> bodyOf(const std::vector<std::uint8_t> &frame) {
    return {frame.begin() + kHeaderBytes, frame.end()};
}

TEST(WireTest, FramesRoundTripAndMissingDiffersFromEmpty) {
    Reply reply;
    reply.code = 2;
    // The realm is present but empty while error stays unset, so one reply carries both states
    // that must not be confused.
    reply.realm = "";
    reply.host = "127.0.0.1";
    reply.proxy = true;
    Reply binary;
    // The explicit length keeps all four bytes; without it the string would stop at the zero byte
    // and hold just "a".
    binary.data = std::string("a\0b\xff", 4);
    const Frame frames[] = {
        {FrameType::Load, 1, LoadRequest{"http://x/", std::nullopt, "", std::nullopt}},
        {FrameType::Load, 2, LoadRequest{"http://x/", "", std::nullopt, ""}},
        {FrameType::Cancel, 3, {}},
        {FrameType::Resume, 0xffffffffu, ResumeRequest{"u", std::nullopt, "", true}},
        {FrameType::Reply, 5, reply},
        {FrameType::Reply, 6, binary},
        {FrameType::Reply, 7, Reply{-1, std::nullopt, "x", std::nullopt, std::nullopt, false}},
    };
    for (const Frame &f : frames) {
        const auto bytes = encodeFrame(f);
        // The length counts the bytes after the prefix, so a cancel gives 5: one for the type and
        // four for the call id. The top byte is widened before its shift because a byte promotes
        // to int, where shifting by 24 could reach the sign bit.
        const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
        EXPECT_EQ(length, bytes.size() - kHeaderBytes);
        auto back = decodeFrame(bodyOf(bytes));
        // A failed decode has to end the test here, since the next lines dereference the result.
        ASSERT_TRUE(back) << f.callId;
        EXPECT_EQ(back->type, f.type);
        EXPECT_EQ(back->callId, f.callId);
        // An absent optional never equals one holding "", so this comparison catches an encoder or
        // decoder that merges the two.
        EXPECT_EQ(back->body, f.body) << f.callId;
    }
    // Little-endian on the wire, whatever the host.
    EXPECT_EQ(bodyOf(encodeFrame({FrameType::Cancel, 0x04030201u, {}})), (std::vector<std::uint8_t>{2, 1, 2, 3, 4}));
}

TEST(WireTest, MalformedFramesAreRefused) {
    const auto load = encodeFrame({FrameType::Load, 1, LoadRequest{"http://x/"}});
    auto body = bodyOf(load);
    // Spoils one byte in a copy, leaving the valid body intact for the next case. Offset 0 is the
    // type, 1 to 4 the call id, 5 the present flag of the first string, and its length starts at
    // 6.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto b = body;
        b[at] = value;
        return b;
    };
    // All fields still decode here, so the refusal must come from checking that the body was used
    // up.
    auto extra = body;
    extra.push_back(0);
    const std::vector<std::uint8_t> cases[] = {
        {},                             // nothing
        {1, 0, 0, 0},                   // no room for a call id
        with(0, 0),                     // type 0
        with(0, 5),                     // unknown type
        with(5, 2),                     // present flag 2
        with(6, 0xff),                  // string length past the frame
        {body.begin(), body.end() - 1}, // the last field cut
        extra,                          // a byte left over
        {2, 1, 0, 0, 0, 0},             // a cancel with a byte left over
        {3, 1, 0, 0, 0, 0, 0, 0},       // a resume without its save flag
        {3, 1, 0, 0, 0, 0, 0, 0, 2},    // a save flag of 2
    };
    int i = 0;
    for (const auto &c : cases)
        EXPECT_FALSE(decodeFrame(c)) << "case " << i++;
}

TEST(WireTest, ReadFrameRefusesBadLengthsCutsAndEnds) {
    const auto good = encodeFrame({FrameType::Load, 9, LoadRequest{"http://x/"}});
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
        ReadStatus expected;
        bool leftUnread = false; // the peer closes without reading what the reader sent it
    };
    // Lengths are little-endian: {1, 0, 1, 0} reads as 65537, and {4, 0, 0, 0} is one short of the
    // 5 bytes that type and call id take. An end of file is End only when it falls between frames;
    // after even one byte of a frame it is Bad.
    const Case cases[] = {
        {"a whole frame", good, ReadStatus::Frame},
        {"nothing, then end of file", {}, ReadStatus::End},
        {"nothing, then a close that left our bytes unread", {}, ReadStatus::Reset, true},
        {"a frame before that close", good, ReadStatus::Frame, true},
        {"length 0", {0, 0, 0, 0}, ReadStatus::Bad},
        {"length under the header", {4, 0, 0, 0, 1, 0, 0, 0}, ReadStatus::Bad},
        {"length over the limit", {1, 0, 1, 0}, ReadStatus::Bad},
        {"length of 4 GiB", {0xff, 0xff, 0xff, 0xff}, ReadStatus::Bad},
        {"cut inside the length", {5, 0}, ReadStatus::Bad},
        {"cut inside the frame", {good.begin(), good.end() - 1}, ReadStatus::Bad},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Fd reader(fds[0]), writer(fds[1]);
        // These inputs are small enough to wait in the socket's buffer, so one thread can write,
        // close and then read.
        writeAll(writer.get(), c.bytes);
        if (c.leftUnread) {
            // This byte stays unread in the writer's queue. On Linux, closing a Unix socket in
            // that state gives the other end a connection reset in place of a plain end of file,
            // though bytes already sent are delivered first.
            ASSERT_TRUE(writeAll(reader.get(), std::vector<std::uint8_t>{1}));
        }
        writer.reset();
        Frame f;
        EXPECT_EQ(readFrame(reader.get(), kMaxRequestLength, f), c.expected) << c.what;
    }
}

// Sending on a stream whose other end is closed fails with EPIPE and by default raises SIGPIPE as
// well, so writeAll has to suppress the signal and report false.
TEST(WireTest, WritingToAGonePeerFailsWithoutASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd a(fds[0]);
    ::close(fds[1]);
    const std::vector<std::uint8_t> bytes(1000, 1);
    EXPECT_FALSE(writeAll(a.get(), bytes)); // a SIGPIPE would end the test program here
}

// Everything the socket holds until the writer closes its end.
std::vector<std::uint8_t> drain(int fd) {
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[65536];
    ssize_t n;
    // recv gives 0 once the writer has closed and its bytes are used up, and a negative value on
    // error; both end the loop. While the writer stays open, this blocks.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        all.insert(all.end(), buffer, buffer + n);
    return all;
}

TEST(WireTest, GatheredWritesSendTheEncodedBytes) {
    Reply big;
    big.data = std::string(3 * 1024 * 1024 + 7, 'd'); // far past a socket's buffer: sent in parts
    big.error = std::string(5000, 'e');
    big.realm = "r";
    big.host = std::string(4097, 'h');
    big.proxy = true;
    const Frame frames[] = {
        {FrameType::Reply, 1, big},
        {FrameType::Reply, 2, Reply{1, std::nullopt, "Error", std::nullopt, std::nullopt, false}},
        {FrameType::Load, 3, LoadRequest{std::string(8000, 'u'), "T", std::nullopt, ""}},
        {FrameType::Cancel, 4, {}},
    };
    for (const Frame &f : frames) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Fd reader(fds[0]), writer(fds[1]);
        std::vector<std::uint8_t> got;
        // The reader must run alongside the write: with nobody emptying the socket, a blocking
        // send of 3 MiB would wait forever.
        std::thread drainer([&] { got = drain(reader.get()); });
        EXPECT_TRUE(writeFrame(writer.get(), f)) << f.callId;
        // Closing comes before the join, because drain returns only at end of file. The join in
        // turn makes "got" ready to read here.
        writer.reset();
        drainer.join();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data; the size
        // is shown instead.
        EXPECT_TRUE(got == encodeFrame(f)) << f.callId << ": " << got.size() << " bytes";
    }
}

TEST(WireTest, ReadOrSkipReadsPastRepliesOverTheLimitOnly) {
    Reply over;
    over.data = std::string(100000, 'x');
    const auto tooLong = encodeFrame({FrameType::Reply, 7, over});
    const auto fits = encodeFrame({FrameType::Reply, 8, Reply{0, "ok"}});
    const auto request = encodeFrame({FrameType::Load, 9, LoadRequest{std::string(2000, 'u')}});
    struct Case {
        const char *what;
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<std::pair<ReadStatus, std::uint32_t>> expected; // status and call id
    };
    // With the limit of 1000 used below, the 100000-byte reply is skipped, but the 2000-character
    // request is Bad because only replies may be passed over. A skip must also reach the frame's
    // end, so a reply missing its last byte is Bad and not Over.
    const Case cases[] = {
        {"a long reply, then one that fits",
         {tooLong, fits},
         {{ReadStatus::Over, 7}, {ReadStatus::Frame, 8}, {ReadStatus::End, 0}}},
        {"a long request is not read past", {request, fits}, {{ReadStatus::Bad, 0}}},
        {"a long reply cut short", {{tooLong.begin(), tooLong.end() - 1}}, {{ReadStatus::Bad, 0}}},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Fd reader(fds[0]), writer(fds[1]);
        // A long reply may overfill the socket, so it is fed from a second thread while this one
        // reads.
        std::thread feeder([&] {
            for (const auto &f : c.frames)
                writeAll(writer.get(), f);
            writer.reset();
        });
        // The reads share one stream: reply 8 comes out whole only if skipping reply 7 consumed
        // exactly its bytes.
        for (const auto &[status, id] : c.expected) {
            Frame f;
            // A failure is recorded without leaving the test, since returning with the feeder
            // unjoined would terminate the program.
            EXPECT_EQ(readOrSkipFrame(reader.get(), 1000, f), status) << c.what;
            // A skipped reply still yields its type and call id, so the caller can tell which call
            // it belonged to. For the other statuses the 0 in the table is a filler and is not
            // compared.
            if (status == ReadStatus::Over || status == ReadStatus::Frame) {
                EXPECT_EQ(f.type, FrameType::Reply) << c.what;
                EXPECT_EQ(f.callId, id) << c.what;
            }
        }
        reader.reset(); // a feeder still writing fails instead of waiting
        feeder.join();
    }
}

} // namespace
} // namespace Vek::Xpc
