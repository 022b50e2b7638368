/*
 * Checks what error objects report, how printf-style text becomes a std::string, and how a pthread
 * is joined through a handle. The exception and formatting cases compare returned values only. The
 * thread case depends on order: the handle is reset before the first join, and the caller sets its
 * started flag once pthread_create has succeeded.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "graph/WorkerHandle.h"

using namespace Vek;

TEST(Exception, TextsJoinPlaceAndMessage) {
    EXPECT_STREQ(Exception("ConstHostWrapper", "unimplemented").what(), "ConstHostWrapper: unimplemented");
    EXPECT_STREQ(Exception("Input region mismatch.").what(), "Input region mismatch.");

    // Error number 0 still gets the separator and strerror's text; it does not shorten the message
    // to the place alone.
    const SysException zero("open", 0);
    EXPECT_EQ(std::string(zero.what()), std::string("open: ") + std::strerror(0));
    EXPECT_EQ(zero.error(), 0);
    const SysException noent("Vek::Host::FxPlug::Thread::thread", ENOENT);
    EXPECT_EQ(std::string(noent.what()), std::string("Vek::Host::FxPlug::Thread::thread: ") + std::strerror(ENOENT));
    EXPECT_EQ(noent.error(), ENOENT);

    // A cancel is not an error text: a handler for std::exception must not catch it.
    bool caughtAsError = false, caughtAsCancel = false;
    try {
        try {
            throw Interrupted();
        } catch (const std::exception &) {
            caughtAsError = true;
        }
    } catch (const Interrupted &) {
        caughtAsCancel = true;
    }
    EXPECT_FALSE(caughtAsError);
    EXPECT_TRUE(caughtAsCancel);
}

TEST(FormatToString, FormatsShortLongAndInvalid) {
    EXPECT_EQ(formatToString("%d", 7), "7");
    // Width five with zero padding gives 002.2: 2.25 is exact in binary, so the tie rounds to the
    // even digit 2.
    EXPECT_EQ(formatToString("%s-%05.1f", "a", 2.25), "a-002.2");
    const std::string big(100000, 'x');
    EXPECT_EQ(formatToString("[%s]", big.c_str()), "[" + big + "]");
    // Padding wider than INT_MAX makes vasprintf fail: the answer is empty, nothing throws.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_EQ(formatToString("%2147483648d", 1), "");
#pragma GCC diagnostic pop
}

TEST(WorkerHandle, JoinsOnlyStartedThreads) {
    WorkerHandle h;
    resetWorker(h);
    joinWorker(h); // nothing to join
    EXPECT_FALSE(h.started);

    // Static storage lets the lambda write it without a capture; a capturing lambda would not
    // convert to the function pointer pthread_create takes.
    static int ran = 0;
    ASSERT_EQ(pthread_create(
                  &h.thread, nullptr,
                  [](void *) -> void * {
                      ran = 1;
                      return nullptr;
                  },
                  nullptr),
              0);
    // Set after the ASSERT, because h.thread holds a joinable id only when pthread_create returned
    // 0.
    h.started = true;
    joinWorker(h);
    EXPECT_FALSE(h.started);
    EXPECT_EQ(ran, 1);
    joinWorker(h); // a second join is harmless
}
