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
    grow(std::max(threads - 1, 0));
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
