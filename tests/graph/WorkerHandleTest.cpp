/*
 * Checks that joining a worker handle runs its thread to the end, clears the started flag, and
 * does nothing when no thread was started.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "graph/WorkerHandle.h"

using namespace Vek;

TEST(WorkerHandle, JoinsOnlyStartedThreads) {
    WorkerHandle h;
    resetWorker(h);
    joinWorker(h); // nothing to join
    EXPECT_FALSE(h.started);

    static int ran = 0;
    ASSERT_EQ(pthread_create(
                  &h.thread, nullptr,
                  [](void *) -> void * {
                      ran = 1;
                      return nullptr;
                  },
                  nullptr),
              0);
    // pthread_create does not set the flag, and joinWorker goes by it.
    h.started = true;
    joinWorker(h);
    EXPECT_FALSE(h.started);
    EXPECT_EQ(ran, 1);
    joinWorker(h); // a second join is harmless
}
