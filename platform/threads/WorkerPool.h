#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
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
//
// Handing out calls takes no lock, and neither does a run on a pool that has workers enough:
// a render's 16 bands are taken by up to 22 threads within microseconds, and behind a lock a
// holder that lost its core to one of the codec's threads would keep every worker and caller
// waiting for its time slice (some 7 ms) while cores go idle. Runs wait in a table of places
// instead, each with its own counter of calls handed out; a worker pins a place for the few
// instructions it takes to claim a call, and a run leaves its place only once no worker has it
// pinned.
class WorkerPool {
public:
    using Function = void (*)(int index, int count, std::uintptr_t context, void *data);
    // For the pool's own tests: called on a worker each time it has pinned a place, before it
    // reads which run the place holds, with the context given at construction.
    using PinHook = void (*)(void *context);

    explicit WorkerPool(int threads = 0);
    // A pool whose workers call `hook` at each pin. Its workers run a loop of their own, so a
    // pool made without a hook pays nothing for it.
    WorkerPool(int threads, PinHook hook, void *context);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs fn(i, count, i, data) for i in [0, count).
    void run(Function fn, void *data, int count);

    static int hardwareThreads();

private:
    // One run() in progress, on its caller's stack.
    struct Run {
        Function fn = nullptr;
        void *data = nullptr;
        int count = 0;
        std::atomic<int> remaining{0}; // calls not yet finished
        std::vector<std::exception_ptr> errors;
    };

    // A place in the table of runs whose calls are handed out. `run` is set once the place is
    // filled in, and cleared by the caller once every call is handed out; until `pins` is back
    // to zero a worker may still be reading the place's counters for that run, so the place
    // stays owned.
    struct alignas(64) Place {
        std::atomic<bool> owned{false};      // by a run: being filled in, published or leaving
        std::atomic<Run *> run{nullptr};     // the published run, null while free or leaving
        std::atomic<int> next{0};            // the next call to hand out
        std::atomic<int> count{0};           // the run's calls
        std::atomic<std::uint64_t> order{0}; // when the run was published: oldest first
        std::atomic<int> pins{0};            // workers reading this place's run
    };
    // Places come in blocks, made as more runs are under way at once than there are places,
    // and kept until the pool ends, so a worker may read any place it has seen counted.
    static constexpr int kBlockPlaces = 32;
    static constexpr int kBlocks = 64;

    void start(int threads);
    void grow(int workers);
    template <bool Hooked> void workerLoop();
    Place &place(int i) { return blocks_[i / kBlockPlaces].load()[i % kBlockPlaces]; }
    Place &publish(Run &run);
    void retire(Place &place);
    // A call of the oldest published run that has calls left; false when there is none.
    template <bool Hooked> bool take(Run *&run, int &index);
    void runCall(Run &run, int index);
    void waitUntilDone(Run &run);
    static void runNested(Function fn, void *data, int count);

    const PinHook pinHook_ = nullptr;
    void *const pinContext_ = nullptr;
    std::mutex growMutex_; // threads_ and the making of blocks
    std::vector<std::thread> threads_;
    // The workers started: a run that finds enough of them takes no lock.
    std::atomic<int> workers_{0};
    std::unique_ptr<Place[]> ownedBlocks_[kBlocks]; // made under growMutex_
    std::atomic<Place *> blocks_[kBlocks] = {};     // the same, for readers that take no lock
    std::atomic<int> placesUsed_{0};                // places ever owned: workers look no further
    std::atomic<std::uint64_t> published_{0};
    // Calls published and not yet handed out. A run counts its calls in before it publishes
    // them, so every claim finds its call counted and the count never drops below zero.
    std::atomic<int> waiting_{0};
    std::atomic<bool> stopping_{false};
    // Sleeping: a thread reads the word, counts itself in, checks for work once more and then
    // sleeps on the word for as long as it holds what it read. Whoever brings work or an end
    // changes the word and wakes the sleepers, when it sees any.
    std::atomic<std::uint32_t> wakeWord_{0};
    std::atomic<int> sleepingWorkers_{0};
    std::atomic<std::uint32_t> doneWord_{0};
    std::atomic<int> sleepingCallers_{0};
};

} // namespace Vek::Platform
