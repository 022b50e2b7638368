#include <atomic>
#include <barrier>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/Progress.h"
#include "graph/HostProgress.h"
#include "support/TestHost.h"

using Vek::Test::TestHost;

// A barrier that every band must reach proves the bands run at once: run one after the
// other, the first band would wait forever (the timeout turns that into a failure).
TEST(TestHostParallel, BandsRunAtOnceAndEachIsDelivered) {
    for (int threads : {1, 4, 8, 16}) {
        TestHost th;
        struct Shared {
            std::barrier<> barrier;
            std::atomic<int> calls{0};
            std::vector<std::atomic<int>> seen;
            std::atomic<bool> contextsMatch{true};
            int n;
            explicit Shared(int n) : barrier(n), seen(n), n(n) {}
        } shared(threads);
        th.host.runParallel(
            [](int i, int n, std::uintptr_t ctx, void *d) {
                auto &s = *static_cast<Shared *>(d);
                if (std::uintptr_t(i) != ctx || n != s.n)
                    s.contextsMatch = false;
                s.seen[i]++;
                s.calls++;
                s.barrier.arrive_and_wait();
            },
            &shared, threads);
        EXPECT_EQ(shared.calls.load(), threads);
        for (auto &s : shared.seen)
            EXPECT_EQ(s.load(), 1);
        EXPECT_TRUE(shared.contextsMatch);
    }
    TestHost th(6);
    std::atomic<int> calls{0};
    th.host.runParallel([](int, int, std::uintptr_t, void *d) { ++*static_cast<std::atomic<int> *>(d); }, &calls, 0);
    EXPECT_EQ(calls.load(), 6) << "0 threads means the host's thread count";
}

TEST(TestHostParallel, AWorkersFailureReachesTheCaller) {
    TestHost th;
    auto failIn = [&](auto thrower) {
        th.host.runParallel(
            [](int i, int, std::uintptr_t, void *d) {
                if (i == 5)
                    (*static_cast<decltype(thrower) *>(d))();
            },
            &thrower, 8);
    };
    EXPECT_THROW(failIn([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(failIn([] { throw Vek::Interrupted(); }), Vek::Interrupted);
    EXPECT_THROW(failIn([] { throw Vek::Exception("band", "failed"); }), Vek::Exception);
    // The pool survives failures.
    std::atomic<int> calls{0};
    th.host.runParallel([](int, int, std::uintptr_t, void *d) { ++*static_cast<std::atomic<int> *>(d); }, &calls, 8);
    EXPECT_EQ(calls.load(), 8);
}

// Worker 0 cancels at its third report; every band stops at its next check and none
// passes it.
TEST(TestHostParallel, CancelStopsEveryBandAtItsNextCheck) {
    TestHost th;
    th.bridge.cancelAtReport(3);
    struct Shared {
        TestHost *th;
        std::atomic<int> passedAfterCancel{0};
        std::atomic<int> interrupted{0};
    } shared{&th};
    EXPECT_THROW(th.host.runParallel(
                     [](int i, int, std::uintptr_t ctx, void *d) {
                         auto &s = *static_cast<Shared *>(d);
                         Vek::Image::HostProgress progress(&s.th->host, ctx);
                         try {
                             for (int step = 1; step <= 1000; ++step) {
                                 const bool wasCancelled = s.th->bridge.cancelled();
                                 progress.progress(step, 1000);
                                 if (wasCancelled)
                                     s.passedAfterCancel++;
                                 if (i != 0)
                                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                             }
                         } catch (const Vek::Interrupted &) {
                             s.interrupted++;
                             throw;
                         }
                     },
                     &shared, 8),
                 Vek::Interrupted);
    EXPECT_EQ(shared.passedAfterCancel.load(), 0);
    EXPECT_EQ(shared.interrupted.load(), 8);
    const auto reports = th.bridge.reports();
    ASSERT_EQ(reports.size(), 3u) << "only band 0 reports";
    EXPECT_EQ(reports[2].done, 3);
    EXPECT_THROW(th.host.checkCancel(5), Vek::Interrupted);
}

// A released frame must not be readable through a view the graph kept by mistake: the
// view keeps the memory alive, so the clip overwrites the pixels as it lets them go.
TEST(TestClip, ReleasedFramesReadAsPoison) {
    TestHost th;
    const Vek::IP::Rect rect{2, 1, 9, 5};
    for (int depth : {8, 32}) {
        Vek::Test::TestClip clip(th.bridge, 2, rect, depth);
        clip.fetch(1);
        Vek::IP::Layer view(th.host, clip.frame(1));
        ASSERT_EQ(view.pixelAddress(3, 2)[1], Vek::Test::TestClip::pattern(1, 3, 2, 1));
        clip.release(1);
        EXPECT_EQ(clip.held(), 0u);
        for (std::int64_t y = rect.y0; y < rect.y1; ++y)
            for (std::int64_t x = rect.x0; x < rect.x1; ++x)
                for (int b = 0; b < view.pixelBytes(); ++b)
                    ASSERT_EQ(view.pixelAddress(x, y)[b], Vek::Test::TestClip::kReleasedByte);
        // The clip's own copy is untouched and the frame can be fetched again.
        clip.fetch(1);
        Vek::IP::Layer again(th.host, clip.frame(1));
        EXPECT_EQ(again.pixelAddress(3, 2)[1], Vek::Test::TestClip::pattern(1, 3, 2, 1));
    }
}
