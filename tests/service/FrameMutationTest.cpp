// Seeded random mutations of valid frames through the decoder: it must never fault, and it
// must never allocate more than the frame it was given, whatever lengths the bytes claim.
// Run under the sanitizers in the debug build.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "xpc/Wire.h"

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
} // namespace

// The largest single allocation while tracking is on.
void *operator new(std::size_t size) {
    if (g_tracking.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load();
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

namespace Vek::Xpc {
namespace {

TEST(FrameMutationTest, MutatedFramesNeverFaultOrOverAllocate) {
    Reply reply;
    reply.code = 2;
    reply.data = std::string(300, 'd');
    reply.realm = "R";
    reply.host = "127.0.0.1";
    const std::vector<std::vector<std::uint8_t>> seeds = {
        encodeFrame({FrameType::Load, 1, LoadRequest{"http://127.0.0.1/ok", "T", "u", "p"}}),
        encodeFrame({FrameType::Load, 2, LoadRequest{std::nullopt, "", std::nullopt, ""}}),
        encodeFrame({FrameType::Cancel, 3, {}}),
        encodeFrame({FrameType::Resume, 4, ResumeRequest{"u", "p", "d", true}}),
        encodeFrame({FrameType::Reply, 5, reply}),
    };
    std::mt19937 random(20261218);
    int decoded = 0;
    for (int i = 0; i < 200000; ++i) {
        std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
        bytes.erase(bytes.begin(), bytes.begin() + kHeaderBytes);
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 5) {
            case 0: // flip a byte
                if (!bytes.empty())
                    bytes[random() % bytes.size()] = std::uint8_t(random());
                break;
            case 1: // a huge length or flag at some place
                if (bytes.size() >= 4) {
                    const std::size_t at = random() % (bytes.size() - 3);
                    for (int k = 0; k < 4; ++k)
                        bytes[at + k] = 0xff;
                }
                break;
            case 2: // cut
                bytes.resize(random() % (bytes.size() + 1));
                break;
            case 3: // append
                bytes.insert(bytes.end(), random() % 8, std::uint8_t(random()));
                break;
            case 4: // drop a byte in the middle
                if (!bytes.empty())
                    bytes.erase(bytes.begin() + std::ptrdiff_t(random() % bytes.size()));
                break;
            }
        }
        g_largest = 0;
        g_tracking = true;
        auto frame = decodeFrame(bytes);
        g_tracking = false;
        // Strings come out of the input: nothing bigger than it may be allocated (a short
        // allowance covers the empty containers' own bookkeeping).
        ASSERT_LE(g_largest.load(), bytes.size() + 64) << "iteration " << i;
        if (frame) {
            ++decoded;
            // Whatever decodes encodes back to the same bytes.
            auto again = encodeFrame(*frame);
            again.erase(again.begin(), again.begin() + kHeaderBytes);
            ASSERT_EQ(again, bytes) << "iteration " << i;
        }
    }
    EXPECT_GT(decoded, 0);
}

} // namespace
} // namespace Vek::Xpc
