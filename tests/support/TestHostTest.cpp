#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/Progress.h"
#include "graph/HostProgress.h"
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

// Runs started from several threads at once (frames rendering side by side) share the workers
// instead of taking turns: every call of each run here waits until calls of all the runs have
// started, which runs that took turns could never reach (a bounded wait turns that into a
// failure). Many short runs from several threads then check that each run still calls each
// of its indices exactly once and hands no call to another run: from a few threads, and from
// more at once than the pool keeps places for runs, so that some wait for a place.
TEST(TestHostParallel, RunsFromSeveralThreadsShareTheWorkersAndKeepTheirCalls) {
    constexpr int kRunners = 3, kCalls = 2;
    Vek::Platform::WorkerPool pool(kRunners * kCalls);
    std::atomic<int> started{0};
    std::atomic<int> timedOut{0};
    auto meet = [](int, int, std::uintptr_t, void *d) {
        auto &[started, timedOut] = *static_cast<std::pair<std::atomic<int> *, std::atomic<int> *> *>(d);
        started->fetch_add(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started->load() < kRunners * kCalls)
            if (std::chrono::steady_clock::now() > end) {
                timedOut->fetch_add(1);
                return;
            }
    };
    std::pair<std::atomic<int> *, std::atomic<int> *> shared{&started, &timedOut};
    {
        std::vector<std::jthread> runners;
        for (int r = 0; r < kRunners; ++r)
            runners.emplace_back([&] { pool.run(meet, &shared, kCalls); });
    }
    EXPECT_EQ(started.load(), kRunners * kCalls);
    EXPECT_EQ(timedOut.load(), 0) << "runs from several threads took turns";

    struct Counts {
        std::atomic<int> calls[8];
        std::atomic<bool> wrong{false};
        int count = 0;
    };
    for (const int threads : {4, 40}) {
        std::atomic<bool> miscounted{false};
        std::vector<std::jthread> runners;
        for (int r = 0; r < threads; ++r)
            runners.emplace_back([&, r] {
                Counts counts;
                for (int run = 0; run < 8000 / threads; ++run) {
                    counts.count = 1 + (run + r) % 8;
                    for (auto &c : counts.calls)
                        c = 0;
                    pool.run(
                        [](int i, int n, std::uintptr_t ctx, void *d) {
                            auto &c = *static_cast<Counts *>(d);
                            if (n != c.count || ctx != std::uintptr_t(i))
                                c.wrong = true;
                            c.calls[i]++;
                        },
                        &counts, counts.count);
                    for (int i = 0; i < 8; ++i)
                        if (counts.calls[i].load() != (i < counts.count ? 1 : 0))
                            miscounted = true;
                }
                if (counts.wrong)
                    miscounted = true;
            });
        runners.clear();
        EXPECT_FALSE(miscounted.load()) << threads << " threads";
    }
}

// A band that runs the pool again (a filter that renders a sub-graph inside its bands)
// must not wait for the run it is part of. A deadlock here would hang the test binary, so
// a watchdog ends the process with a message instead.
TEST(TestHostParallel, NestedRunsFinishOnTheCallingThread) {
    struct Watchdog {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::thread thread{[this] {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(30), [this] { return done; })) {
                std::fprintf(stderr, "NestedRunsFinishOnTheCallingThread: nested WorkerPool::run deadlocked\n");
                std::_Exit(1);
            }
        }};
        ~Watchdog() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            cv.notify_all();
            thread.join();
        }
    } watchdog;

    Vek::Platform::WorkerPool pool(4);
    struct Shared {
        Vek::Platform::WorkerPool *pool;
        std::atomic<int> inner{0};
        std::atomic<int> innermost{0};
        std::atomic<bool> wrongContext{false};
        std::atomic<bool> foreignThread{false};
    } shared{&pool};
    for (int repeat = 0; repeat < 50; ++repeat)
        pool.run(
            [](int, int, std::uintptr_t, void *d) {
                auto &s = *static_cast<Shared *>(d);
                const auto self = std::this_thread::get_id();
                struct Inner {
                    Shared *s;
                    std::thread::id caller;
                } inner{&s, self};
                s.pool->run(
                    [](int i, int n, std::uintptr_t ctx, void *d) {
                        auto &in = *static_cast<Inner *>(d);
                        if (ctx != std::uintptr_t(i) || n != 3)
                            in.s->wrongContext = true;
                        if (std::this_thread::get_id() != in.caller)
                            in.s->foreignThread = true;
                        in.s->inner++;
                        // Two levels deep as well.
                        in.s->pool->run(
                            [](int, int, std::uintptr_t, void *d) { static_cast<Shared *>(d)->innermost++; }, in.s, 2);
                    },
                    &inner, 3);
            },
            &shared, 4);
    EXPECT_EQ(shared.inner.load(), 50 * 4 * 3);
    EXPECT_EQ(shared.innermost.load(), 50 * 4 * 3 * 2);
    EXPECT_FALSE(shared.wrongContext);
    EXPECT_FALSE(shared.foreignThread) << "nested calls run on the thread that asked for them";

    // A nested failure reaches the outer caller, the lowest index's, after every nested
    // call has run.
    struct Failing {
        Vek::Platform::WorkerPool *pool;
        std::atomic<int> calls{0};
    } failing{&pool};
    try {
        pool.run(
            [](int, int, std::uintptr_t, void *d) {
                auto &f = *static_cast<Failing *>(d);
                f.pool->run(
                    [](int i, int, std::uintptr_t, void *d) {
                        static_cast<Failing *>(d)->calls++;
                        if (i == 1 || i == 3)
                            throw Vek::Exception("nested", std::to_string(i));
                    },
                    &f, 4);
            },
            &failing, 1);
        ADD_FAILURE() << "the nested failure was lost";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "nested: 1");
    }
    EXPECT_EQ(failing.calls.load(), 4);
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
