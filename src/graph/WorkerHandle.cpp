/*
 * Clears a worker's handle or joins its thread, dropping the started flag after the join.
 */
#include "graph/WorkerHandle.h"

namespace Vek {

void resetWorker(WorkerHandle &handle) noexcept {
    handle = WorkerHandle{};
}

void joinWorker(WorkerHandle &handle) noexcept {
    if (!handle.started)
        return;
    pthread_join(handle.thread, nullptr);
    handle.started = false;
}

} // namespace Vek
