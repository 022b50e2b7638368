/*
 * Checks the texts that what() returns, the error number SysException keeps, and that Interrupted
 * stays outside std::exception.
 */
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "core/Exception.h"

using namespace Vek;

TEST(Exception, TextsJoinPlaceAndMessage) {
    EXPECT_STREQ(Exception("ConstHostWrapper", "unimplemented").what(), "ConstHostWrapper: unimplemented");
    EXPECT_STREQ(Exception("Input region mismatch.").what(), "Input region mismatch.");

    const SysException zero("open", 0);
    // The expected text comes from strerror at run time because its wording depends on the C
    // library and locale. Zero is formatted like any other error number.
    EXPECT_EQ(std::string(zero.what()), std::string("open: ") + std::strerror(0));
    EXPECT_EQ(zero.error(), 0);
    const SysException noent("Vek::Host::FxPlug::Thread::thread", ENOENT);
    EXPECT_EQ(std::string(noent.what()), std::string("Vek::Host::FxPlug::Thread::thread: ") + std::strerror(ENOENT));
    EXPECT_EQ(noent.error(), ENOENT);

    // A cancel is not an error text: a handler for std::exception must not catch it.
    bool caughtAsError = false, caughtAsCancel = false;
    // The inner handler would take the throw if Interrupted derived from std::exception; as it
    // does not, the throw passes on to the outer one.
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
