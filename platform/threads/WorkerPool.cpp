#include "threads/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <immintrin.h>
#include <pthread.h>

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
    std::lock_guard lock(growMutex_);
    while (int(threads_.size()) < workers)
        threads_.emplace_back([this] { workerLoop(); });
}

bool WorkerPool::take(Run *own, Run *&run, int &index) {
    std::lock_guard lock(mutex_);
    auto it = own ? std::find(queue_.begin(), queue_.end(), own) : queue_.begin();
    if (it == queue_.end())
        return false;
    run = *it;
    index = run->next++;
    if (run->next == run->count)
        queue_.erase(it);
    waiting_.fetch_sub(1);
    return true;
}

void WorkerPool::runCall(Run &run, int index) {
    try {
        const InCall inCall(this);
        run.fn(index, run.count, std::uintptr_t(index), run.data);
    } catch (...) {
        run.errors[std::size_t(index)] = std::current_exception();
    }
    // The caller may return as soon as the count reaches zero: the run is not touched after.
    if (run.remaining.fetch_sub(1) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_all();
    }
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
    run.next = 1; // call 0 is the caller's
    run.remaining.store(count);
    run.errors.assign(std::size_t(count), nullptr);
    if (count > 1) {
        {
            // Publishing under the mutex pairs with the sleepers' predicate check.
            std::lock_guard lock(mutex_);
            queue_.push_back(&run);
            waiting_.fetch_add(count - 1);
        }
        if (count == 2)
            wake_.notify_one();
        else
            wake_.notify_all();
    }

    runCall(run, 0);
    // Calls that no worker has taken yet run here rather than wait for one.
    Run *taken = nullptr;
    int index = 0;
    while (take(&run, taken, index))
        runCall(run, index);

    if (!spinUntil([&] { return run.remaining.load() == 0; })) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return run.remaining.load() == 0; });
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

void WorkerPool::workerLoop() {
    // Named for per-thread views of a profile ("top -H", perf's comm).
    pthread_setname_np(pthread_self(), "bands");
    for (;;) {
        const auto ready = [this] { return waiting_.load() > 0 || stopping_.load(); };
        if (!spinUntil(ready)) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, ready);
        }
        if (stopping_.load())
            return;
        Run *run = nullptr;
        int index = 0;
        if (take(nullptr, run, index))
            runCall(*run, index);
    }
}

} // namespace Vek::Platform
