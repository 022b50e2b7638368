/*
 * Checks how a filter's output is split into horizontal bands, one per thread, and how those bands
 * run, stop and fail together. RecordingFilter notes the band and context of each call, which the
 * partition and concurrency tests compare with the expected split. ReportingFilter sends progress
 * from every band, so that a cancellation or an exception in one band can be followed out through
 * renderToLayer. The thread count is set on the test host's bridge before rendering and fixes the
 * number of bands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/Progress.h"
#include "graph/BandRunner.h"
#include "graph/Filter.h"
#include "graph/HostProgress.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::TestHost;

struct BandRecord {
    Rect band;
    std::uintptr_t context;
};

// Records every band it is handed and marks each row it is given.
class RecordingFilter final : public Filter {
public:
    std::mutex mutex;
    std::vector<BandRecord> bands;
    // One counter per output row. Size it to the output's height before rendering, because
    // processBand indexes it without growing it.
    std::vector<int> rowWrites;
    // Set it before rendering: the bands read it from several threads without taking the mutex.
    std::function<void(const Rect &, std::uintptr_t)> hook;

    void processBand(const Rect &band, std::uintptr_t context) override {
        // Runs before the lock is taken. A hook that waits for the other bands would otherwise
        // hold the mutex and keep them from finishing their own calls.
        if (hook)
            hook(band, context);
        std::lock_guard lock(mutex);
        bands.push_back({band, context});
        const Rect d = outputLayer->dataRect();
        for (int y = band.y0; y < band.y1; ++y)
            ++rowWrites[std::size_t(y - d.y0)];
    }
};

TEST(BandRunner, PartitionFollowsTheFormulaForEveryHeightAndThreadCount) {
    for (int height : {0, 1, 3, 10, 1080})
        for (int threads : {1, 4, 8, 16}) {
            SCOPED_TRACE(testing::Message() << height << " rows, " << threads << " threads");
            TestHost t;
            t.bridge.setThreadCount(threads);
            // The origin (5, 7) is not zero, so a split that forgot to add the output's origin
            // would fail.
            auto out = t.makeLayer({5, 7, 9, 7 + height}, 8);
            auto node = std::make_shared<RecordingFilter>();
            node->rowWrites.assign(std::size_t(height), 0);
            node->processCpu(t.host, out.get(), nullptr);
            ASSERT_EQ(node->bands.size(), std::size_t(threads)); // empty bands are delivered too
            std::vector<bool> seen(std::size_t(threads), false);
            for (const auto &b : node->bands) {
                ASSERT_LT(b.context, std::uintptr_t(threads));
                seen[b.context] = true;
                // The context is the band index: the band must be the formula's band for it.
                const std::int64_t i = std::int64_t(b.context);
                // The product is computed in 64 bits and divided last, so neighbouring bands share
                // a boundary and the rows are covered without gaps. With 10 rows and 4 threads,
                // band 1 spans rows 7 + 2 to 7 + 5, that is 9 to 12 with the end excluded.
                const Rect expected{5, int(7 + height * i / threads), 9, int(7 + height * (i + 1) / threads)};
                EXPECT_EQ(b.band, expected);
            }
            for (bool s : seen)
                EXPECT_TRUE(s);
            for (int w : node->rowWrites)
                EXPECT_EQ(w, 1);
        }
}

TEST(BandRunner, WorkedPartitions) {
    const Rect d{0, 0, 1, 10};
    const std::vector<std::pair<int, int>> four{{0, 2}, {2, 5}, {5, 7}, {7, 10}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rowBand(d, i, 4), (Rect{0, four[i].first, 1, four[i].second}));
    const Rect e{0, 0, 1, 3};
    // With fewer rows than bands some bands are empty: 3 * i / 8 yields the boundaries 0, 0, 0, 1,
    // 1, 1, 2, 2, 3, so just bands 2, 5 and 7 hold a row.
    const std::vector<std::pair<int, int>> eight{{0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rowBand(e, i, 8), (Rect{0, eight[i].first, 1, eight[i].second}));
    // Columns use the same arithmetic; heights beyond 2^31 rows do not wrap.
    EXPECT_EQ(columnBand(Rect{0, 0, 10, 1}, 1, 4), (Rect{2, 0, 5, 1}));
    // The height is 2^32 - 1, too large for an int. Half of it, rounded down, is 2^31 - 1, which
    // puts the boundary between the two bands at row -1.
    const Rect huge{0, INT_MIN, 1, INT_MAX};
    EXPECT_EQ(rowBand(huge, 1, 2).y0, rowBand(huge, 0, 2).y1);
    EXPECT_EQ(rowBand(huge, 1, 2).y1, INT_MAX);
}

TEST(BandRunner, BandsRunConcurrently) {
    // Every band waits until all bands have arrived; run one after another, they would
    // never all arrive, and the wait times out.
    for (int threads : {4, 8}) {
        TestHost t;
        t.bridge.setThreadCount(threads);
        auto out = t.makeLayer({0, 0, 4, 64}, 8);
        auto node = std::make_shared<RecordingFilter>();
        node->rowWrites.assign(64, 0);
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<int> timedOut{0};
        node->hook = [&](const Rect &, std::uintptr_t) {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // The predicate is tested before sleeping, so the last band to arrive passes at once.
            // The timeout turns a serial run into a failed expectation instead of a hang.
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == threads; }))
                ++timedOut;
        };
        node->processCpu(t.host, out.get(), nullptr);
        EXPECT_EQ(timedOut.load(), 0);
        EXPECT_EQ(arrived, threads);
    }
}

// Reports progress after every row, as a kernel does every 32 rows.
class ReportingFilter final : public Filter {
public:
    explicit ReportingFilter(const FilterBase::Ptr &in) { addInput(in); }
    Vek::Test::TestHostBridge *bridge = nullptr;
    // Counts reports that returned normally although the host was already cancelled when they
    // began.
    std::atomic<int> passedAfterCancel{0};
    // Index of the band that throws before its first row; -1 matches no band.
    std::atomic<int> failAtBand{-1};

    void processBand(const Rect &band, std::uintptr_t context) override {
        if (int(context) == failAtBand.load())
            throw std::bad_alloc();
        Vek::Image::HostProgress progress(host, context);
        for (int y = band.y0; y < band.y1; ++y) {
            // Read before the report, so a cancellation that arrives during the report is not
            // counted against it.
            const bool cancelledBefore = bridge->cancelled();
            progress.progress(y - band.y0, band.y1 - band.y0);
            if (cancelledBefore)
                ++passedAfterCancel;
            std::this_thread::yield();
        }
    }
};

TEST(BandRunner, CancelAtBandZerosReportStopsEveryBand) {
    TestHost t;
    t.bridge.setThreadCount(8);
    auto in = t.makeLayer({0, 0, 8, 400}, 8);
    auto leaf = std::make_shared<Vek::Test::TestLeaf>(in);
    auto node = std::make_shared<ReportingFilter>(leaf);
    node->bridge = &t.bridge;
    // Each of the 8 bands has 50 rows, so the fifth report comes while plenty of rows are left in
    // band 0.
    t.bridge.cancelAtReport(5);
    auto out = t.makeLayer({0, 0, 8, 400}, 8);
    EXPECT_THROW(renderToLayer(*node, t.host, out.get()), Vek::Interrupted);
    EXPECT_EQ(node->passedAfterCancel.load(), 0);
    // Only band 0 reached the host: 5 reports, the last one cancelling.
    EXPECT_EQ(t.bridge.reports().size(), 5u);
}

TEST(BandRunner, FailureInOneBandArrivesUnchanged) {
    TestHost t;
    t.bridge.setThreadCount(8);
    auto in = t.makeLayer({0, 0, 8, 64}, 8);
    auto leaf = std::make_shared<Vek::Test::TestLeaf>(in);
    auto node = std::make_shared<ReportingFilter>(leaf);
    node->bridge = &t.bridge;
    // Band 3 throws before reporting anything. The caller must see std::bad_alloc itself, not an
    // interruption or a wrapped error.
    node->failAtBand = 3;
    auto out = t.makeLayer({0, 0, 8, 64}, 8);
    EXPECT_THROW(renderToLayer(*node, t.host, out.get()), std::bad_alloc);
    // The pool stays usable: the next render on the same host succeeds.
    node->failAtBand = -1;
    EXPECT_NO_THROW(renderToLayer(*node, t.host, out.get()));
}

} // namespace
