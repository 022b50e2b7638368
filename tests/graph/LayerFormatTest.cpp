/*
 * Checks how a pixel format is derived from a host layer, how a CPU/GPU pair picks the side that
 * answers, and how a white level becomes a scale factor. The format and scale tests run tables of
 * cases, the latter on a context filled in by hand. The pair test changes one pair step by step,
 * so its checks depend on their order.
 */
#include <array>
#include <memory>

#include <gtest/gtest.h>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "graph/LayerFormat.h"
#include "graph/LayerPair.h"
#include "support/TestHost.h"

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;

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
    // The fourth value packs the channel order, two bits per channel: 0,1,2,3 gives 0 + 16 + 8 + 3
    // = 27, also expected when no order is given. The fifth is 2 when exactly one of bottomUp and
    // negativeStride is set; both together cancel out.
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
    // Empty GPU bounds next to a filled dataRect: bounds() must then answer with the data
    // rectangle.
    pair.gpu->bounds = Rect{0, 0, 0, 0};
    pair.gpu->format.type = 4;
    EXPECT_EQ(pair.dataRect(), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(pair.bounds(), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(pair.format().type, 4);
    // The pointer refers to the local pair, not a device allocation, so it is cleared before the
    // GPU layer is destroyed.
    pair.gpu->memory = nullptr;
}

TEST(GPGPUContext, PixelScaleRelatesWhiteLevelToFullScale) {
    struct Case {
        bool scaling;
        int type, max;
        float scale;
    };
    // The scale is max over the type's full scale, so type 1 with max 100 gives 100 / 127, about
    // 0.787. Type 5, scaling switched off and a max of 0 all give 1.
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
