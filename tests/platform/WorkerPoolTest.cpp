// The worker pool on its own: runs of every size, runs from several threads at once, nested
// runs, and a worker that still has a run's place pinned when the run leaves it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "threads/WorkerPool.h"

using Vek::Platform::WorkerPool;

namespace {

// Holds the first worker that pins a place there until the test lets it go; every later pin
// passes straight through.
class HeldPin {
public:
    static void hook(void *self) { static_cast<HeldPin *>(self)->pinned(); }

    // Waits up to ten seconds for a worker to be held; false when none came.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    void letGo() {
        {
            std::lock_guard lock(mutex_);
            let_ = true;
        }
        changed_.notify_all();
    }

private:
    void pinned() {
        std::unique_lock lock(mutex_);
        if (held_)
            return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return let_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool let_ = false;
};

} // namespace

// A worker holds a run's place pinned, before it has read which run the place holds, while
// the run's caller finishes every call itself: the run may not leave its place (and return)
// until the worker lets go, the worker then takes no call of the run it saw, and a run
// started meanwhile from another thread finishes without waiting for the pinned place.
TEST(WorkerPool, ARunLeavesItsPlaceOnlyOnceNoWorkerHasItPinned) {
    HeldPin pin;
    WorkerPool pool(2, HeldPin::hook, &pin); // one worker
    struct Calls {
        HeldPin *pin;
        std::atomic<int> calls[2] = {};
        std::atomic<bool> held{true};
        std::atomic<bool> onTheCaller{true};
        std::thread::id caller;
    } calls{&pin};
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        calls.caller = std::this_thread::get_id();
        pool.run(
            [](int i, int, std::uintptr_t, void *d) {
                auto &c = *static_cast<Calls *>(d);
                // Call 0 waits for the worker to pin the place, so that the caller claims
                // call 1 itself and then leaves the place with the worker still on it.
                if (i == 0 && !c.pin->waitUntilHeld())
                    c.held = false;
                if (std::this_thread::get_id() != c.caller)
                    c.onTheCaller = false;
                c.calls[i]++;
            },
            &calls, 2);
        returned = true;
    });
    ASSERT_TRUE(pin.waitUntilHeld()) << "no worker pinned the run's place";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.calls[1].load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(calls.calls[1].load(), 1) << "the caller did not run the call the worker had not claimed";

    // Another run from this thread takes a place of its own and finishes on it alone.
    std::atomic<int> others{0};
    pool.run([](int, int, std::uintptr_t, void *d) { ++*static_cast<std::atomic<int> *>(d); }, &others, 3);
    EXPECT_EQ(others.load(), 3);

    // Given time to leave too early, the first run is still waiting for the pin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the run left its place while a worker had it pinned";
    pin.letGo();
    runner.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(calls.held.load());
    EXPECT_EQ(calls.calls[0].load(), 1);
    EXPECT_EQ(calls.calls[1].load(), 1);
    EXPECT_TRUE(calls.onTheCaller.load()) << "the pinned worker ran a call of a run that had left";

    // The worker is free again: a run that waits for two calls at once finishes.
    std::atomic<int> met{0};
    pool.run(
        [](int, int, std::uintptr_t, void *d) {
            auto &m = *static_cast<std::atomic<int> *>(d);
            m++;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (m.load() < 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
        },
        &met, 2);
    EXPECT_EQ(met.load(), 2);
}

// Back-to-back runs of changing sizes: each run calls every index exactly once and no
// worker carries a call over into the next run.
TEST(WorkerPool, RepeatedRunsOfChangingSizeCallEachIndexOnce) {
    WorkerPool pool(3);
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
// more at once than a block of places holds, so that the pool makes a second block.
TEST(WorkerPool, RunsFromSeveralThreadsShareTheWorkersAndKeepTheirCalls) {
    constexpr int kRunners = 3, kCalls = 2;
    WorkerPool pool(kRunners * kCalls);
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
TEST(WorkerPool, NestedRunsFinishOnTheCallingThread) {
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

    WorkerPool pool(4);
    struct Shared {
        WorkerPool *pool;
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
        WorkerPool *pool;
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
