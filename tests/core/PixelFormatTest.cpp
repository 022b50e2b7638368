/*
 * Checks how a depth, a white level and a red value together select a format instance, or none
 * when the depth is not 8, 16 or 32.
 */
#include <optional>

#include <gtest/gtest.h>

#include "core/FormatList.h"
#include "core/PixelFormat.h"

using namespace Vek::IP;

TEST(LayerFormatKey, SelectsOneOfFifteenInstances) {
    struct Case {
        int depth, white, red;
        std::optional<FormatSuffix> suffix;
    };
    using F = FormatSuffix;
    // An unlisted red value falls back by family: 7 at depth 32 gives F32R0, but 0 or 3 with white
    // 32768 gives U16W32768R1. At depth 16 the white levels 1 and 4095 land on U16W65535R0, even
    // with red 2 or 3.
    const Case cases[] = {
        {32, 1, 0, F::F32R0},           {32, 1, 1, F::F32R1},           {32, 1, 2, F::F32R2},
        {32, 1, 3, F::F32R3},           {32, 1, 7, F::F32R0},           {16, 32768, 1, F::U16W32768R1},
        {16, 32768, 2, F::U16W32768R2}, {16, 32768, 0, F::U16W32768R1}, {16, 32768, 3, F::U16W32768R1},
        {16, 16384, 0, F::S16W16384R0}, {16, 16384, 1, F::S16W16384R1}, {16, 16384, 2, F::S16W16384R2},
        {16, 16384, 3, F::S16W16384R3}, {16, 65535, 0, F::U16W65535R0}, {16, 1, 2, F::U16W65535R0},
        {16, 4095, 3, F::U16W65535R0},  {8, 255, 0, F::U8R0},           {8, 255, 1, F::U8R1},
        {8, 255, 2, F::U8R2},           {8, 255, 3, F::U8R3},           {8, 255, 9, F::U8R0},
        {24, 255, 0, std::nullopt},     {0, 0, 0, std::nullopt},        {64, 1, 0, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(selectFormat(LayerFormatKey{c.depth, c.white, c.red}), c.suffix)
            << c.depth << "/" << c.white << "/" << c.red;
    EXPECT_STREQ(formatSuffixName(F::S16W16384R2), "S16W16384R2");
}
