/*
 * Runs one selector on a group of new threads and blocks until they have all finished; with no
 * target or a thread count of zero it does nothing.
 */
#include "fxplug/Threads.h"

#include <thread>
#include <vector>

namespace Fx {

void performSelectorOnThreads(Selector selector, NSObject *target, NSObjectPtr object, std::uint32_t threads) {
    if (!target || threads == 0)
        return;
    // The dictionaries are complete before a thread starts and outlive the joins, so the threads
    // can share the vector by reference.
    std::vector<std::shared_ptr<NSDictionary>> arguments;
    arguments.reserve(threads);
    for (std::uint32_t i = 0; i < threads; ++i) {
        auto d = std::make_shared<NSDictionary>();
        d->setObject(NSNumber::numberWithUnsignedInt(i), "FxThreadNumber");
        d->setObject(object, "FxThreadObject");
        arguments.push_back(std::move(d));
    }
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (std::uint32_t i = 0; i < threads; ++i)
            pool.emplace_back([&, i] { target->performSelector(selector, arguments[i].get()); });
    } catch (...) {
        // A thread that cannot be started: wait for those that did before reporting it.
        for (auto &t : pool)
            t.join();
        throw;
    }
    for (auto &t : pool)
        t.join();
}

} // namespace Fx
