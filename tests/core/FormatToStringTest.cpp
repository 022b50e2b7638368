#include <string>

#include <gtest/gtest.h>

#include "core/FormatToString.h"

using namespace Vek;

TEST(FormatToString, FormatsShortLongAndInvalid) {
    EXPECT_EQ(formatToString("%d", 7), "7");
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
