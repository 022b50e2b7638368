#include <atomic>
#include <barrier>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/Exception.h"
#include "graph/Progress.h"
#include "support/TestHost.h"
#include "threads/WorkerPool.h"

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

// Back-to-back runs of changing sizes: each run calls every index exactly once and no
// worker carries a call over into the next run.
TEST(TestHostParallel, RepeatedRunsOfChangingSizeCallEachIndexOnce) {
    Vek::Platform::WorkerPool pool(3);
    struct Shared {
        std::atomic<int> calls[16];
        std::atomic<bool> wrongCount{false};
        int expected = 0;
    } shared;
    for (int run = 0; run < 3000; ++run) {
        const int count = 1 + run % 13;
        shared.expected = count;
        for (auto &c : shared.calls)
            c = 0;
        pool.run(
            [](int i, int n, std::uintptr_t, void *d) {
                auto &s = *static_cast<Shared *>(d);
                if (n != s.expected)
                    s.wrongCount = true;
                s.calls[i]++;
            },
            &shared, count);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(shared.calls[i].load(), i < count ? 1 : 0) << "run " << run << " index " << i;
    }
    EXPECT_FALSE(shared.wrongCount);
}
