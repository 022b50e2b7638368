#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Vek::Platform {

// A persistent pool of worker threads: the host's thread API as the plug-in sees it.
// run() executes call i of n on its own thread (call 0 on the calling thread, the others
// on pool workers), so n calls really run at once, and returns when all have finished.
// A failure in any call is raised again on the calling thread (the one of the lowest
// index when several fail). Calls to run() from several threads take turns. A call that
// runs the same pool again from inside one of its calls (a band that renders a sub-graph)
// does not wait for the outer run, which waits for it: its calls run one after the other on
// the calling thread.
//
// A render fans out once per node, many times per frame, so waking sleeping threads
// would dominate small nodes: workers and the caller spin briefly on the run counters
// before they block.
class WorkerPool {
public:
    using Function = void (*)(int index, int count, std::uintptr_t context, void *data);

    explicit WorkerPool(int threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs fn(i, count, i, data) for i in [0, count), each call on its own thread.
    void run(Function fn, void *data, int count);

    static int hardwareThreads();

private:
    void grow(int workers);
    void workerLoop(int worker, std::uint64_t seen);
    void runOne(int index);
    static void runNested(Function fn, void *data, int count);

    std::mutex runMutex_; // one run() at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> errors_;
    Function fn_ = nullptr;
    void *data_ = nullptr;
    int count_ = 0;
    std::atomic<int> remaining_{0};
    // Generation of the current run in the high bits and its call count in the low 16, read
    // together so a worker can never pair one run's count with another run's work.
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<bool> stopping_{false};
};

} // namespace Vek::Platform
