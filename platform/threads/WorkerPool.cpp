#include "threads/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <stdexcept>

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vek::Platform {

namespace {

// How long a thread polls before it sleeps: long enough to catch the next node's fan-out
// in a render, short enough not to burn a core when the pool goes idle.
constexpr auto kSpin = std::chrono::microseconds(100);

// The pool whose call this thread is running now, if any. A call that runs the pool again
// (a band that renders a sub-graph) must not wait for a run that is waiting for it.
thread_local const WorkerPool *tCurrentPool = nullptr;

// Marks the thread as inside one of the pool's calls for a scope.
class InCall {
public:
    explicit InCall(const WorkerPool *pool) : saved_(tCurrentPool) { tCurrentPool = pool; }
    ~InCall() { tCurrentPool = saved_; }
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;

private:
    const WorkerPool *saved_;
};

template <class Ready> bool spinUntil(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
        if (ready())
            return true;
        _mm_pause();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end)
            return false;
    }
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

// The sleepers wait on raw futex words: std::atomic::wait cannot wake n waiters, only one or all.
// Sleeps while `word` holds `seen`; may return early, so callers check again.
void sleepOn(std::atomic<std::uint32_t> &word, std::uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Changes `word` and wakes up to `count` of the threads sleeping on it.
void wake(std::atomic<std::uint32_t> &word, int count) {
    word.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Sleeps on `word` until `ready()`, counted in `sleeping` so that a waker knows to wake. The
// word is read before the thread counts itself in and checks once more: whoever makes
// `ready()` true and then finds no sleeper counted has made it true before that check.
template <class Ready> void sleepUntil(std::atomic<std::uint32_t> &word, std::atomic<int> &sleeping, Ready ready) {
    while (!ready()) {
        const std::uint32_t seen = word.load();
        // Sequentially consistent store, then load: the count against the check. With a waker's
        // work, then its load of the count (publish, runCall), one of the two sees the other's
        // store; with acquire and release both could miss, and the thread sleep through its work.
        sleeping.fetch_add(1);
        if (!ready())
            sleepOn(word, seen);
        sleeping.fetch_sub(1);
    }
}

} // namespace

WorkerPool::WorkerPool(int threads) {
    start(threads);
}

WorkerPool::WorkerPool(int threads, PinHook hook, void *context) : pinHook_(hook), pinContext_(context) {
    start(threads);
}

void WorkerPool::start(int threads) {
    try {
        grow(std::max(threads - 1, 0));
    } catch (...) {
        // The destructor does not run for a constructor that throws: the workers already
        // started must be stopped here, or their threads would end the process.
        stopping_.store(true);
        wake(wakeWord_, INT_MAX);
        for (auto &t : threads_)
            t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    wake(wakeWord_, INT_MAX);
    for (auto &t : threads_)
        t.join();
}

int WorkerPool::hardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

void WorkerPool::grow(int workers) {
    // The count only decides whether to take the lock; the threads are touched under it alone.
    if (workers_.load(std::memory_order_relaxed) >= workers)
        return;
    std::lock_guard lock(growMutex_);
    while (int(threads_.size()) < workers) {
        if (pinHook_)
            threads_.emplace_back([this] { workerLoop<true>(); });
        else
            threads_.emplace_back([this] { workerLoop<false>(); });
        workers_.store(int(threads_.size()), std::memory_order_relaxed);
    }
}

WorkerPool::Place &WorkerPool::publish(Run &run) {
    for (;;) {
        for (int i = 0; i < kBlocks * kBlockPlaces; ++i) {
            if (i % kBlockPlaces == 0 && !blocks_[i / kBlockPlaces].load()) {
                std::lock_guard lock(growMutex_);
                std::unique_ptr<Place[]> &block = ownedBlocks_[i / kBlockPlaces];
                if (!block) {
                    block = std::make_unique<Place[]>(kBlockPlaces);
                    blocks_[i / kBlockPlaces].store(block.get());
                }
            }
            Place &p = place(i);
            bool owned = false;
            if (p.owned.load() || !p.owned.compare_exchange_strong(owned, true))
                continue;
            int used = placesUsed_.load();
            while (used < i + 1 && !placesUsed_.compare_exchange_weak(used, i + 1)) {
            }
            p.count.store(run.count);
            p.next.store(1); // call 0 is the caller's
            p.order.store(published_.fetch_add(1));
            waiting_.fetch_add(run.count - 1);
            p.run.store(&run);
            // Sequentially consistent store, then load: the calls counted in against the count
            // of sleepers (sleepUntil), so a worker either sees the calls or is woken.
            if (sleepingWorkers_.load() > 0)
                wake(wakeWord_, run.count - 1);
            return p;
        }
        // Thousands of runs at once: one of them ends soon, as its caller runs its calls.
        std::this_thread::yield();
    }
}

void WorkerPool::retire(Place &place) {
    // Sequentially consistent store, then load: the clearing against the pins (take pins, then
    // reads the run). A worker either sees the place cleared or is seen pinned and waited for;
    // with acquire and release each could miss the other, and the place pass to another run
    // while the worker claims from its counters.
    place.run.store(nullptr);
    // A worker that pinned the place before it was cleared may still read its counters.
    for (int i = 0; place.pins.load() != 0; ++i)
        if (i < 64)
            _mm_pause();
        else
            std::this_thread::yield();
    place.owned.store(false);
}

template <bool Hooked> bool WorkerPool::take(Run *&run, int &index) {
    for (;;) {
        Place *oldest = nullptr;
        std::uint64_t oldestOrder = std::numeric_limits<std::uint64_t>::max();
        const int used = placesUsed_.load();
        for (int i = 0; i < used; ++i) {
            Place &p = place(i);
            if (!p.run.load() || p.next.load(std::memory_order_relaxed) >= p.count.load(std::memory_order_relaxed))
                continue;
            const std::uint64_t order = p.order.load(std::memory_order_relaxed);
            if (order < oldestOrder) {
                oldest = &p;
                oldestOrder = order;
            }
        }
        if (!oldest)
            return false;
        // Pinned, the place's run and counters stay those of one run while they are read.
        // Sequentially consistent store, then load: the pin against the clearing (retire).
        oldest->pins.fetch_add(1);
        if constexpr (Hooked)
            pinHook_(pinContext_);
        Run *r = oldest->run.load();
        const int i = r ? oldest->next.fetch_add(1) : 0;
        const bool got = r && i < oldest->count.load();
        oldest->pins.fetch_sub(1);
        if (got) {
            waiting_.fetch_sub(1);
            run = r;
            index = i;
            return true;
        }
    }
}

void WorkerPool::runCall(Run &run, int index) {
    try {
        const InCall inCall(this);
        run.fn(index, run.count, std::uintptr_t(index), run.data);
    } catch (...) {
        run.errors[std::size_t(index)] = std::current_exception();
    }
    // The caller may return as soon as the count reaches zero: the run is not touched after.
    // Sequentially consistent store, then load: the last call's count against the count of
    // sleeping callers (sleepUntil). Every caller sleeps on the one word, and a wake cannot pick
    // the caller of this run, so all are woken: the others find their runs unfinished and sleep
    // again.
    if (run.remaining.fetch_sub(1) == 1 && sleepingCallers_.load() > 0)
        wake(doneWord_, INT_MAX);
}

void WorkerPool::waitUntilDone(Run &run) {
    const auto done = [&] { return run.remaining.load() == 0; };
    if (!spinUntil(done))
        sleepUntil(doneWord_, sleepingCallers_, done);
}

void WorkerPool::run(Function fn, void *data, int count) {
    if (count <= 0)
        return;
    if (tCurrentPool == this) {
        runNested(fn, data, count);
        return;
    }
    grow(count - 1);
    Run run;
    run.fn = fn;
    run.data = data;
    run.count = count;
    run.remaining.store(count);
    run.errors.assign(std::size_t(count), nullptr);
    if (count == 1) {
        runCall(run, 0);
    } else {
        Place &place = publish(run);
        runCall(run, 0);
        // Calls that no worker has taken yet run here rather than wait for one.
        for (int i; (i = place.next.fetch_add(1)) < count;) {
            waiting_.fetch_sub(1);
            runCall(run, i);
        }
        retire(place);
        waitUntilDone(run);
    }
    for (auto &e : run.errors)
        if (e)
            std::rethrow_exception(e);
}

void WorkerPool::runNested(Function fn, void *data, int count) {
    // Every other thread of the pool may be busy with the outer run (and this thread is
    // one of them), so the calls run here, one after the other. They keep their indices
    // and contexts, and, as in a parallel run, all of them run before the failure of the
    // lowest index is raised.
    std::exception_ptr first;
    for (int i = 0; i < count; ++i) {
        try {
            fn(i, count, std::uintptr_t(i), data);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

template <bool Hooked> void WorkerPool::workerLoop() {
    // Named for per-thread views of a profile ("top -H", perf's comm).
    pthread_setname_np(pthread_self(), "worker-pool");
    const auto ready = [this] { return waiting_.load() > 0 || stopping_.load(); };
    for (;;) {
        if (!spinUntil(ready))
            sleepUntil(wakeWord_, sleepingWorkers_, ready);
        if (stopping_.load())
            return;
        Run *run = nullptr;
        int index = 0;
        if (take<Hooked>(run, index))
            runCall(*run, index);
    }
}

} // namespace Vek::Platform
