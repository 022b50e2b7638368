#pragma once

// The threads of a set of coder lanes (each a struct with a `thread`), which wait on one
// condition variable for work or for `stopping`.

#include <condition_variable>
#include <mutex>

namespace Vek::App {

// Tells every lane's thread to stop and waits for each that was started.
template <class Lanes>
void stopLaneThreads(std::mutex &mutex, std::condition_variable &changed, bool &stopping, Lanes &lanes) {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    for (auto &lane : lanes)
        if (lane->thread.joinable())
            lane->thread.join();
}

} // namespace Vek::App
