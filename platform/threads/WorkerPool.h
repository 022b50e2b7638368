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
// run() executes calls 0 to n - 1 of a function and returns when all have finished: call 0
// on the calling thread, the others on pool workers (and on the caller, once its own call is
// done, for those no worker has taken yet). The pool grows to n - 1 workers, so on a pool
// that no other thread uses the n calls really run at once. A failure in any call is raised
// again on the calling thread (the one of the lowest index when several fail).
//
// Calls to run() from several threads share the workers at once instead of taking turns:
// each run's calls wait in one queue, oldest run first, and a worker that finishes a call
// takes the next one waiting, whichever run it belongs to. So frames rendered at the same
// time fill the gaps in one another's fan-outs (a run of 16 bands on 15 threads leaves 14
// threads idle for its last band), and no run waits for another to end before it starts.
//
// A call that runs the same pool again from inside one of its calls (a band that renders a
// sub-graph) does not wait for the outer run, which waits for it: its calls run one after
// the other on the calling thread.
//
// A render fans out once per node, many times per frame, so waking sleeping threads
// would dominate small nodes: workers and the caller spin briefly before they block.
class WorkerPool {
public:
    using Function = void (*)(int index, int count, std::uintptr_t context, void *data);

    explicit WorkerPool(int threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs fn(i, count, i, data) for i in [0, count).
    void run(Function fn, void *data, int count);

    static int hardwareThreads();

private:
    // One run() in progress, on its caller's stack. The calls not yet taken are handed out
    // under mutex_; a run leaves the queue when its last call is taken, so no worker looks
    // at it after its caller has returned.
    struct Run {
        Function fn = nullptr;
        void *data = nullptr;
        int count = 0;
        int next = 0;                  // the next call to hand out; guarded by mutex_
        std::atomic<int> remaining{0}; // calls not yet finished
        std::vector<std::exception_ptr> errors;
    };

    void grow(int workers);
    void workerLoop();
    // The next call of the oldest run waiting, or of `own` only when given; false when none.
    bool take(Run *own, Run *&run, int &index);
    void runCall(Run &run, int index);
    static void runNested(Function fn, void *data, int count);

    std::mutex growMutex_; // threads_
    std::mutex mutex_;     // queue_ and each run's next
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    std::vector<Run *> queue_;    // runs with calls not yet taken, oldest first
    std::atomic<int> waiting_{0}; // calls in the queue not yet taken
    std::atomic<bool> stopping_{false};
};

} // namespace Vek::Platform
