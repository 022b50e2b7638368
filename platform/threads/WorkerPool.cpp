#include "threads/WorkerPool.h"

#include <algorithm>

namespace Vek::Platform {

WorkerPool::WorkerPool(int threads) { grow(std::max(threads, 0)); }

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

int WorkerPool::hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

int WorkerPool::size() const {
    std::lock_guard lock(mutex_);
    return int(threads_.size());
}

void WorkerPool::grow(int count) {
    std::lock_guard lock(mutex_);
    while (int(threads_.size()) < count) {
        const int index = int(threads_.size());
        const std::uint64_t generation = generation_;
        threads_.emplace_back([this, index, generation] { workerLoop(index, generation); });
    }
}

void WorkerPool::run(Function fn, void* data, int count) {
    if (count <= 0)
        return;
    std::lock_guard runLock(runMutex_);
    grow(count);
    std::unique_lock lock(mutex_);
    fn_ = fn;
    data_ = data;
    count_ = count;
    remaining_ = count;
    errors_.assign(count, nullptr);
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [this] { return remaining_ == 0; });
    fn_ = nullptr;
    for (auto& e : errors_)
        if (e) {
            std::exception_ptr first = e;
            errors_.clear();
            lock.unlock();
            std::rethrow_exception(first);
        }
}

// A worker starts from the generation current when it was made, so a run() that made it
// is never missed however late the thread gets going.
void WorkerPool::workerLoop(int index, std::uint64_t seen) {
    for (;;) {
        Function fn;
        void* data;
        int count;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            if (index >= count_)
                continue;
            fn = fn_;
            data = data_;
            count = count_;
        }
        std::exception_ptr error;
        try {
            fn(index, count, std::uintptr_t(index), data);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        errors_[index] = error;
        if (--remaining_ == 0)
            done_.notify_all();
    }
}

} // namespace Vek::Platform
