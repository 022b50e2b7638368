/*
 * Checks copying, allocating and freeing pixels in host memory, the host's parallel loops and the
 * rectangle helpers. The copy tests run on a host that counts its loops, so they can tell whether
 * a copy was spread over threads, and compare the destination with a pixel mapping they work out
 * themselves. Allocation and the wrapped loops go through a test bridge instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/HostPixels.h"
#include "support/TestHost.h"

namespace {

using Vek::GPGPU::DriverMemoryHead;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// Exactly sized pixel storage of a host-memory object: any access past it is a heap overflow.
struct HostImage {
    DriverMemoryHead head;
    std::vector<std::uint8_t> bytes;

    HostImage(const Rect &r, int channels, int type, std::uint8_t fill) {
        head.rect = r;
        head.format.channels = channels;
        head.format.type = type;
        head.kind = 0;
        // Rows have no padding: 5 pixels of 4 one-byte channels take 20 bytes. pixels points into
        // bytes, so a copy of a HostImage would still point at the first one's storage.
        head.rowBytes = std::int32_t(r.width() * channels * PixelFormat::sampleBytes(type));
        bytes.assign(std::size_t(head.rowBytes * r.height()), fill);
        head.pixels = bytes.data();
    }
    // Takes coordinates in the object's own plane. In {10, 10, 20, 20} with 40-byte rows, (11, 12)
    // is byte 2 * 40 + 1 * 4 = 84. Nothing is checked, so the point must lie inside the rectangle.
    std::uint8_t *at(std::int64_t x, std::int64_t y) {
        return bytes.data() + (y - head.rect.y0) * head.rowBytes +
               (x - head.rect.x0) * head.format.channels * PixelFormat::sampleBytes(head.format.type);
    }
};

// A GPU host that counts parallel loops and runs them on its threads.
struct CountingHost : Vek::GPGPU::Host {
    std::atomic<int> loops{0};
    std::atomic<int> otherThreadBands{0};
    void *allocate(std::uint64_t n) override { return ::operator new(std::size_t(n)); }
    void free(void *b) override { ::operator delete(b); }
    // Starts three bands whatever count is asked for. They are joined before returning because the
    // threads use the parameters by reference; i is captured by value since the loop changes it.
    void parallelFor(ParallelCallback cb, void *data, int) override {
        ++loops;
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                ++otherThreadBands;
                cb(this, i, 3, i, data);
            });
        for (auto &t : threads)
            t.join();
    }
};

struct CopyCase {
    const char *what;
    Rect srcObject, dstObject, S, D;
    Rect copied; // destination pixels that receive source pixels
};

TEST(HostPixels, CopyTouchesOnlyPixelsInsideBothRectanglesAndObjects) {
    const CopyCase cases[] = {
        {"whole equal objects (one block)", {0, 0, 5, 4}, {0, 0, 5, 4}, {0, 0, 5, 4}, {0, 0, 5, 4}, {0, 0, 5, 4}},
        {"part of a row, moved", {0, 0, 8, 6}, {10, 10, 20, 20}, {2, 1, 5, 4}, {11, 12, 14, 15}, {11, 12, 14, 15}},
        {"source rectangle larger than the source object",
         {0, 0, 4, 4},
         {0, 0, 8, 8},
         {-2, -2, 6, 6},
         {0, 0, 8, 8},
         {2, 2, 6, 6}},
        {"destination rectangle larger than the destination object",
         {0, 0, 8, 8},
         {0, 0, 3, 3},
         {0, 0, 8, 8},
         {0, 0, 8, 8},
         {0, 0, 3, 3}},
        {"unequal rectangles copy their common size",
         {0, 0, 8, 8},
         {0, 0, 8, 8},
         {0, 0, 8, 8},
         {4, 4, 6, 5},
         {4, 4, 6, 5}},
        {"no overlap", {0, 0, 4, 4}, {0, 0, 4, 4}, {10, 10, 12, 12}, {0, 0, 2, 2}, {0, 0, 0, 0}},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.what);
        HostImage src(c.srcObject, 4, 0, 0), dst(c.dstObject, 4, 0, 0xEE);
        // 7 is odd, so values repeat only after 256 bytes, the size of the largest source here (8
        // * 8 * 4), and a byte from the wrong place differs. The destination's 0xEE marks pixels
        // that must stay untouched.
        for (std::size_t i = 0; i < src.bytes.size(); ++i)
            src.bytes[i] = std::uint8_t(i * 7 + 1);
        CountingHost host;
        Vek::GPGPU::copyHostPixels(&host, nullptr, c.S, c.D, &src.head, &dst.head);
        // The shift from source to destination. With S at (-2, -2) and D at (0, 0) it is 2, so a 4
        // x 4 source at the origin lands on {2, 2, 6, 6}. Widening comes before the subtraction,
        // so far-apart corners cannot overflow.
        const std::int64_t ox = std::int64_t(c.D.x0) - c.S.x0, oy = std::int64_t(c.D.y0) - c.S.y0;
        for (std::int64_t y = c.dstObject.y0; y < c.dstObject.y1; ++y)
            for (std::int64_t x = c.dstObject.x0; x < c.dstObject.x1; ++x) {
                const bool in = x >= c.copied.x0 && x < c.copied.x1 && y >= c.copied.y0 && y < c.copied.y1;
                for (int k = 0; k < 4; ++k) {
                    const std::uint8_t want = in ? src.at(x - ox, y - oy)[k] : 0xEE;
                    ASSERT_EQ(dst.at(x, y)[k], want) << x << "," << y << " byte " << k;
                }
            }
    }
}

TEST(HostPixels, OneRowCopiesOnTheCallingThreadTwoRowsOnTheHostThreads) {
    for (int rows : {1, 2}) {
        HostImage src({0, 0, 3, rows}, 4, 5, 1), dst({0, 0, 3, rows}, 4, 5, 2);
        CountingHost host;
        Vek::GPGPU::copyHostPixels(&host, nullptr, src.head.rect, dst.head.rect, &src.head, &dst.head);
        // A single row must not start the host's threads. Two rows must start one loop, whose
        // three bands have to fill both rows between them.
        EXPECT_EQ(host.loops.load(), rows == 1 ? 0 : 1) << rows;
        EXPECT_EQ(dst.bytes, src.bytes);
    }
}

TEST(HostPixels, CopyIgnoresObjectsThatAreNotHostMemory) {
    HostImage src({0, 0, 2, 2}, 4, 0, 1), dst({0, 0, 2, 2}, 4, 0, 2);
    // Kind 0 marks host memory. The block is still real and writable, so a copy that ignored kind
    // would show up as bytes of 1.
    dst.head.kind = 2;
    CountingHost host;
    Vek::GPGPU::copyHostPixels(&host, nullptr, src.head.rect, dst.head.rect, &src.head, &dst.head);
    EXPECT_EQ(dst.bytes, std::vector<std::uint8_t>(dst.bytes.size(), 2));
}

TEST(HostPixels, OwnBlocksHaveSixteenByteRowsAndGoBackToTheHost) {
    Vek::Test::TestHost th;
    Vek::GPGPU::HostWrap<Vek::Test::TestHostBridge> host(&th.bridge);
    struct Case {
        Rect rect;
        int channels, type;
        std::int32_t rowBytes;
    };
    // Row length is rounded up to 16 bytes: 3 * 4 * 1 = 12 becomes 16, 4 * 4 * 4 = 64 stays, and a
    // single 2-byte sample still takes 16. The last rectangle has x1 below x0 and gets rows of 0
    // bytes.
    const Case cases[] = {
        {{0, 0, 3, 2}, 4, 0, 16}, {{5, 5, 9, 6}, 4, 5, 64}, {{0, 0, 1, 1}, 1, 2, 16}, {{4, 0, 0, 3}, 4, 0, 0}};
    for (const Case &c : cases) {
        auto m = std::make_unique<DriverMemoryHead>();
        m->rect = c.rect;
        m->format.channels = c.channels;
        m->format.type = c.type;
        Vek::GPGPU::allocateHostPixels(&host, nullptr, m.get());
        EXPECT_EQ(m->rowBytes, c.rowBytes);
        EXPECT_EQ(m->kind, 0);
        if (c.rowBytes > 0)
            std::memset(m->pixels, 0x5A, std::size_t(m->rowBytes * c.rect.height()));
        // release() gives up the head before the call, so the unique_ptr does not delete it as
        // well.
        Vek::GPGPU::freeHostPixels(&host, nullptr, m.release());
    }
}

TEST(GpuHost, ParallelLoopsGiveEveryBandItsIndexCountAndThread) {
    struct Seen {
        std::mutex m;
        std::vector<std::array<int, 3>> calls;
        Vek::GPGPU::Host *host = nullptr;
    };
    // Captures nothing and reaches its record through data, like a C callback. The mutex is needed
    // because bands run at the same time.
    auto record = [](Vek::GPGPU::Host *h, int band, int bands, int thread, void *data) {
        auto *s = static_cast<Seen *>(data);
        std::lock_guard<std::mutex> g(s->m);
        s->calls.push_back({band, bands, thread});
        s->host = h;
    };
    Vek::Test::TestHost th(4);
    Vek::GPGPU::HostWrap<Vek::Test::TestHostBridge> wrapped(&th.bridge);
    Seen seen;
    wrapped.parallelFor(record, &seen, 0);
    // The 0 passed above gives as many bands as threads, here 4. They finish in no fixed order,
    // hence the sort.
    std::sort(seen.calls.begin(), seen.calls.end());
    EXPECT_EQ(seen.calls, (std::vector<std::array<int, 3>>{{0, 4, 0}, {1, 4, 1}, {2, 4, 2}, {3, 4, 3}}));
    EXPECT_EQ(seen.host, &wrapped);
    EXPECT_EQ(wrapped.threadCount(), 4);
    wrapped.setThreadCount(2);
    EXPECT_EQ(wrapped.threadCount(), 2);
    EXPECT_EQ(wrapped.maxThreads(), 4);

    // The default host runs one band on the calling thread.
    CountingHost plain;
    Seen single;
    // The qualified name bypasses CountingHost's override, which a plain virtual call would reach.
    plain.Vek::GPGPU::Host::parallelFor(record, &single, 0);
    EXPECT_EQ(single.calls, (std::vector<std::array<int, 3>>{{0, 1, 0}}));
    EXPECT_EQ(plain.Vek::GPGPU::Host::threadCount(), 1);
}

TEST(HostPixels, RectangleHelpers) {
    // The offset is subtracted, so 10 becomes 5. For the infinite rectangle below, the left edge
    // would pass INT_MIN and the bottom edge INT_MAX; both stay at the limit while the other two
    // edges move by 1.
    EXPECT_EQ(Vek::GPGPU::offsetRect({10, 20, 30, 40}, 5, 5), (Rect{5, 15, 25, 35}));
    // The canonical rectangles never overflow when moved.
    EXPECT_EQ(Vek::GPGPU::offsetRect(Rect::infinite(), 1, -1), (Rect{INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX}));
    EXPECT_TRUE(Vek::GPGPU::isEmptyRect(Rect::empty()));
    EXPECT_TRUE(Vek::GPGPU::isEmptyRect({0, 0, 0, 5}));
    EXPECT_FALSE(Vek::GPGPU::isEmptyRect({0, 0, 1, 1}));
    EXPECT_TRUE(Vek::GPGPU::containsRect({0, 0, 10, 10}, {0, 0, 10, 10}));
    EXPECT_FALSE(Vek::GPGPU::containsRect({0, 0, 10, 10}, {0, 0, 11, 10}));
}

} // namespace
