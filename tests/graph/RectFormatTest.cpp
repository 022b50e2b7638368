/*
 * Checks the value types that the graph relies on: rectangles, pixel formats, the key that selects
 * a kernel variant, and the pair of CPU and GPU images. Most tests run a table of inputs and
 * expected answers, including out-of-range values that must fall back to a default. Formats are
 * derived from a layer's depth, channel order and row direction, and a layer pair prefers its GPU
 * side as long as that holds device memory.
 */
#include <climits>
#include <optional>

#include <gtest/gtest.h>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "graph/LayerFormat.h"
#include "graph/LayerPair.h"
#include "support/TestHost.h"

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;

TEST(Rect, CanonicalRectanglesBehaveUnderUnionAndIntersection) {
    // The empty rectangle has inverted extreme corners, so taking minima and maxima makes it
    // neutral for unite(). The infinite one is neutral for intersect() in the same way.
    const Rect e = Rect::empty(), inf = Rect::infinite(), r{-5, 2, 10, 7};
    EXPECT_TRUE(e.isEmpty());
    EXPECT_FALSE(e.hasPixels());
    EXPECT_TRUE(inf.isInfinite());
    // The span from INT_MIN to INT_MAX does not fit in an int, so widths are 64-bit. The empty
    // rectangle has a negative width, yet its area is reported as 0, not as a positive product of
    // two negatives.
    EXPECT_EQ(inf.width(), std::int64_t(UINT32_MAX));
    EXPECT_EQ(e.width(), std::int64_t(INT_MIN) - INT_MAX);
    EXPECT_EQ(e.area(), 0);
    EXPECT_EQ(Rect::unite(e, r), r);
    EXPECT_EQ(Rect::unite(r, e), r);
    EXPECT_EQ(Rect::unite(e, e), e);
    EXPECT_EQ(Rect::intersect(inf, r), r);
    EXPECT_EQ(Rect::unite(inf, r), inf);
    EXPECT_FALSE(Rect::intersect(e, r).hasPixels());
    EXPECT_TRUE(inf.contains(r));
    EXPECT_TRUE(r.contains(e));
    EXPECT_FALSE(r.contains(inf));
    // Not normalised: disjoint rectangles keep their inverted corners.
    EXPECT_EQ(Rect::intersect(Rect{0, 0, 10, 10}, Rect{20, 0, 30, 10}), (Rect{20, 0, 10, 10}));
    EXPECT_EQ(r.width(), 15);
    EXPECT_EQ(r.height(), 5);
    EXPECT_EQ(r.area(), 75);
}

TEST(LayerFormatKey, SelectsOneOfFifteenInstances) {
    struct Case {
        int depth, white, red;
        std::optional<FormatSuffix> suffix;
    };
    using F = FormatSuffix;
    // An unlisted red position falls back to R0 at 8 and 32 bits, so 7 and 9 act like 0. White
    // level 32768 has only R1 and R2 and falls back to R1. Other 16-bit white levels, except
    // 16384, share one instance whatever the red position. Depths other than 8, 16 and 32 select
    // nothing.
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

TEST(PixelFormat, FromLayerReadsTypeOrderAndRowDirection) {
    TestHost th;
    struct Case {
        int depth;
        LayerStyle style;
        PixelFormat expected;
    };
    LayerStyle bottomUp;
    bottomUp.bottomUp = true;
    LayerStyle bottomUpNegative = bottomUp;
    bottomUpNegative.negativeStride = true;
    LayerStyle topDownNegative;
    topDownNegative.negativeStride = true;
    LayerStyle argb;
    argb.order = std::array<unsigned, 4>{1, 2, 3, 0};
    LayerStyle noOrder;
    noOrder.order.reset();
    LayerStyle u16;
    u16.whiteLevel = 32768;
    // The fourth value packs the channel order in base 4: the default 0, 1, 2, 3 gives 0 * 64 + 1
    // * 16 + 2 * 4 + 3 = 27, also when a layer names no order, and 1, 2, 3, 0 gives 108. The fifth
    // is 2 when exactly one of bottom-up and negative stride is set. With both set the two cancel
    // out and it is 0.
    const Case cases[] = {
        {8, {}, PixelFormat{4, 1.0f, 0, 27, 0, 0}},
        {8, bottomUp, PixelFormat{4, 1.0f, 0, 27, 2, 0}},
        {8, bottomUpNegative, PixelFormat{4, 1.0f, 0, 27, 0, 0}},
        {8, topDownNegative, PixelFormat{4, 1.0f, 0, 27, 2, 0}},
        {32, argb, PixelFormat{4, 1.0f, 5, 1 * 64 + 2 * 16 + 3 * 4 + 0, 0, 0}},
        {16, noOrder, PixelFormat{4, 1.0f, 4, 27, 0, 0}}, // host 16-bit layers are deep: half float
        {16, u16, PixelFormat{4, 1.0f, 4, 27, 0, 0}},
    };
    for (const auto &c : cases) {
        auto layer = th.makeLayer(Rect{0, 0, 3, 2}, c.depth, c.style);
        EXPECT_EQ(pixelFormatOf(*layer), c.expected) << c.depth;
    }
    auto argbLayer = th.makeLayer(Rect{0, 0, 1, 1}, 8, argb);
    // The order lists positions by channel, so channel 0 sits at 1 here. Without an order, channel
    // 0 is at position 0.
    EXPECT_EQ(argbLayer->channelPosition(0), 1u);
    EXPECT_EQ(th.makeLayer(Rect{0, 0, 1, 1}, 8)->channelPosition(0), 0u);
    EXPECT_EQ(th.makeLayer(Rect{0, 0, 1, 1}, 8, noOrder)->channelPosition(0), 0u);
}

TEST(LayerPair, AnswersFromGpuThenCpuThenDefaults) {
    TestHost th;
    LayerPair empty;
    EXPECT_EQ(empty.format(), PixelFormat{});
    EXPECT_EQ(empty.dataRect(), Rect::empty());
    EXPECT_EQ(empty.bounds(), Rect::empty());

    LayerPair pair;
    pair.cpu = th.makeLayer(Rect{1, 2, 5, 6}, 32);
    pair.gpu = std::make_shared<GPGPULayer>(nullptr); // no device memory: does not count
    EXPECT_EQ(pair.dataRect(), (Rect{1, 2, 5, 6}));
    EXPECT_EQ(pair.format().type, 5);

    pair.gpu->memory = &pair; // any non-null memory object
    pair.gpu->dataRect = Rect{0, 0, 8, 8};
    // Bounds without pixels count as not set, so bounds() falls back to the data rectangle of the
    // GPU image.
    pair.gpu->bounds = Rect{0, 0, 0, 0};
    pair.gpu->format.type = 4;
    EXPECT_EQ(pair.dataRect(), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(pair.bounds(), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(pair.format().type, 4);
    // The pointer refers to the local pair and not to device memory, so it is cleared before the
    // GPU layer is destroyed.
    pair.gpu->memory = nullptr;
}

TEST(GPGPUContext, PixelScaleRelatesWhiteLevelToFullScale) {
    struct Case {
        bool scaling;
        int type, max;
        float scale;
    };
    // The scale is the white level divided by the largest value of the type: 255 and 65535 for
    // types 0 and 2, 127 and 32767 for the signed types 1 and 3. Type 5, a white level of 0, or
    // scaling switched off all give 1. A signed 16-bit white of 16384 thus maps to about 0.5.
    const Case cases[] = {
        {true, 2, 65535, 1.0f}, {true, 3, 16384, 16384.0f / 32767.0f},
        {true, 0, 255, 1.0f},   {true, 1, 100, 100.0f / 127.0f},
        {true, 5, 7, 1.0f},     {false, 3, 16384, 1.0f},
        {true, 3, 0, 1.0f},
    };
    for (const auto &c : cases) {
        GPGPUContext context;
        context.scaling = c.scaling;
        context.format.type = c.type;
        context.format.max = c.max;
        EXPECT_EQ(context.pixelScale(), c.scale) << c.type << "/" << c.max;
    }
}
