#include "threads/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <immintrin.h>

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

} // namespace

WorkerPool::WorkerPool(int threads) {
    try {
        grow(std::max(threads - 1, 0));
    } catch (...) {
        // The destructor does not run for a constructor that throws: the workers already
        // started must be stopped here, or their threads would end the process.
        {
            std::lock_guard lock(mutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto &t : threads_)
        t.join();
}

int WorkerPool::hardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

void WorkerPool::grow(int workers) {
    while (int(threads_.size()) < workers) {
        const int worker = int(threads_.size());
        // A worker starts from the current generation, so the run() that made it is never
        // missed however late the thread gets going.
        const std::uint64_t generation = ticket_.load();
        threads_.emplace_back([this, worker, generation] { workerLoop(worker, generation); });
    }
}

void WorkerPool::runOne(int index) {
    try {
        const InCall inCall(this);
        fn_(index, count_, std::uintptr_t(index), data_);
    } catch (...) {
        errors_[index] = std::current_exception();
    }
}

void WorkerPool::run(Function fn, void *data, int count) {
    if (count <= 0)
        return;
    if (count > 0xFFFF)
        throw std::invalid_argument("WorkerPool: too many threads");
    if (tCurrentPool == this) {
        runNested(fn, data, count);
        return;
    }
    std::lock_guard runLock(runMutex_);
    grow(count - 1);
    fn_ = fn;
    data_ = data;
    count_ = count;
    errors_.assign(count, nullptr);
    remaining_.store(count - 1);
    {
        // Publishing under the mutex pairs with the sleepers' predicate check.
        std::lock_guard lock(mutex_);
        const std::uint64_t generation = (ticket_.load() >> 16) + 1;
        ticket_.store(generation << 16 | std::uint64_t(count));
    }
    wake_.notify_all();

    runOne(0);

    if (!spinUntil([this] { return remaining_.load() == 0; })) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return remaining_.load() == 0; });
    }
    fn_ = nullptr;
    for (auto &e : errors_)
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

void WorkerPool::workerLoop(int worker, std::uint64_t seen) {
    const int index = worker + 1; // call 0 runs on the caller
    for (;;) {
        if (!spinUntil([&] { return ticket_.load() != seen || stopping_.load(); })) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return ticket_.load() != seen || stopping_.load(); });
        }
        if (stopping_.load())
            return;
        seen = ticket_.load();
        if (index >= int(seen & 0xFFFF))
            continue;
        runOne(index);
        if (remaining_.fetch_sub(1) == 1) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
}

} // namespace Vek::Platform
