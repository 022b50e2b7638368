#pragma once

#include <pthread.h>

namespace Vek {

// The operating-system thread of a background worker and whether it was started.
struct WorkerHandle {
    pthread_t thread{};
    bool started = false;
};

void resetWorker(WorkerHandle &handle) noexcept;

// Waits for a started thread to end (its result is ignored); a reset handle is left alone,
// so joining twice is harmless.
void joinWorker(WorkerHandle &handle) noexcept;

} // namespace Vek
