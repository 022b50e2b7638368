#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Vek::Platform {

// A persistent pool of worker threads: the host's thread API as the plug-in sees it.
// run() hands call i of n to worker i, so n calls really run at once, and returns when all
// have finished. A failure in a worker is raised again on the calling thread (the one of
// the lowest index when several fail). Calls to run() from several threads take turns.
class WorkerPool {
public:
    using Function = void (*)(int index, int count, std::uintptr_t context, void* data);

    explicit WorkerPool(int threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn(i, count, i, data) for i in [0, count), one call per worker thread.
    void run(Function fn, void* data, int count);

    int size() const;

    static int hardwareThreads();

private:
    void grow(int count);
    void workerLoop(int index, std::uint64_t seen);

    std::mutex runMutex_; // one run() at a time
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> errors_;
    Function fn_ = nullptr;
    void* data_ = nullptr;
    int count_ = 0;
    int remaining_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

} // namespace Vek::Platform
