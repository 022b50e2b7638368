// The motion-detection node: its answers in both modes, merging, input regions, and CPU
// renders through the test host that equal the kernels run on the same layers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "filters/motion/DetectMotionFilter.h"
#include "filters/temporal/TemporalAddFilter.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "graph/FilterCodes.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/motion/DetectMotion.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

std::vector<KernelArgument> argumentsOf(DetectMotionFilter &node) {
    std::vector<KernelArgument> a;
    node.kernelArguments(a);
    return a;
}

TEST(DetectMotionFilter, AnswersInBothModes) {
    TestHost t;
    auto a = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    auto b = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    DetectMotionFilter node(a, b, false, 0.2f, 1.0f);
    EXPECT_STREQ(node.name(), "detectMotion");
    EXPECT_EQ(node.fusionKind(), 0);
    EXPECT_FALSE(node.imagesAlways());
    PixelFormat eight;
    eight.type = 0;
    eight.scale = 255.0f;
    eight.order = 99;
    EXPECT_EQ(node.outputFormat(eight), eight);
    auto args = argumentsOf(node);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_STREQ(args[0].name, "limit");
    EXPECT_EQ(args[0].type, 1);
    EXPECT_EQ(args[0].values[0].f, 0.2f);
    for (int i : {-1, 0, 1})
        EXPECT_EQ(node.imageAccess(i), ImageAccess::LayerFormat);

    node.setMultAdd(true, 0.25f);
    EXPECT_STREQ(node.name(), "TemporalMultAddDetectMotion");
    EXPECT_TRUE(node.imagesAlways());
    const PixelFormat f = node.outputFormat(eight);
    EXPECT_EQ(f.channels, 4);
    EXPECT_EQ(f.type, 5);
    EXPECT_EQ(f.scale, 255.0f);
    EXPECT_EQ(f.order, 99);
    args = argumentsOf(node);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_STREQ(args[0].name, "limit");
    EXPECT_EQ(args[0].values[0].f, 0.2f);
    EXPECT_STREQ(args[1].name, "w");
    EXPECT_EQ(args[1].values[0].f, 0.25f);
    EXPECT_EQ(node.imageAccess(-1), ImageAccess::Float4);
    EXPECT_EQ(node.imageAccess(0), ImageAccess::LayerFormat);
    EXPECT_EQ(node.imageAccess(1), ImageAccess::Float4);
    EXPECT_EQ(node.limit, 0.2f);
}

TEST(DetectMotionFilter, EqualsComparesLimitModeAndWeight) {
    TestHost t;
    auto a = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    auto b = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    DetectMotionFilter p(a, b, false, 0.2f, 1.0f), q(a, b, false, 0.2f, 1.0f), r(a, b, false, 0.3f, 1.0f),
        m(a, b, true, 0.2f, 1.0f), n(a, b, false, std::numeric_limits<float>::quiet_NaN(), 1.0f),
        v(a, b, false, 0.2f, 0.5f);
    EXPECT_TRUE(p.equals(q));
    EXPECT_FALSE(p.equals(r));
    EXPECT_FALSE(p.equals(m));
    EXPECT_FALSE(m.equals(p));
    EXPECT_FALSE(n.equals(n));
    EXPECT_FALSE(p.equals(v));
}

TEST(DetectMotionFilter, InputRegionGrowsByTwo) {
    TestHost t;
    auto a = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 100, 100}, 8));
    auto b = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 100, 100}, 8));
    DetectMotionFilter node(a, b, false, 0.2f, 1.0f);
    EXPECT_EQ(node.inputRegion({10, 10, 20, 20}, 0), (Rect{8, 8, 22, 22}));
    EXPECT_EQ(node.inputRegion({0, 0, 10, 10}, 1), (Rect{0, 0, 12, 12}));
    EXPECT_EQ(node.inputRegion(Rect::infinite(), 0), (Rect{0, 0, 100, 100}));
}

// A CPU render of each mode equals its kernel on the same layers, over several bands.
TEST(DetectMotionFilter, RendersWhatTheKernelsCompute) {
    const Rect r{-3, 1, 61, 45};
    for (bool multAdd : {false, true}) {
        TestHost t;
        auto frame = t.makeLayer(r, 8), other = t.makeLayer(r, multAdd ? 32 : 8);
        // Near the frame, so that the mask takes many values.
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x) {
                std::uint8_t *f = frame->pixelAddress(x, y);
                std::uint8_t *o = other->pixelAddress(x, y);
                for (int c = 0; c < 4; ++c) {
                    f[c] = std::uint8_t(100 + (x + 2 * y + 5 * c) % 40);
                    const int v = f[c] + ((x * 7 + y * 3 + c) % 5 == 0 ? 60 : 0);
                    if (multAdd) {
                        const float s = float(v % 256) / 255.0f;
                        std::memcpy(o + 4 * c, &s, 4);
                    } else {
                        o[c] = std::uint8_t(v);
                    }
                }
            }
        auto node = std::make_shared<DetectMotionFilter>(std::make_shared<TestLeaf>(frame),
                                                         std::make_shared<TestLeaf>(other), multAdd, 0.2f, 0.5f);
        auto out = t.makeLayer(r, multAdd ? 32 : 8);
        renderToLayer(*node, t.host, out.get());

        std::vector<std::uint8_t> expected(std::size_t(out->rowBytes()) * std::size_t(r.height()));
        const ImageRef e{r, expected.data(), out->rowBytes()};
        Vek::Image::Progress progress;
        if (multAdd)
            Vek::Kernels::temporalMultAddDetectMotion(FormatSuffix::U8R0, e, imageRefOf(*frame), imageRefOf(*other), r,
                                                      progress, 0.2f, 0.5f);
        else
            Vek::Kernels::detectMotion(FormatSuffix::U8R0, e, imageRefOf(*frame), imageRefOf(*other), r, progress,
                                       0.2f);
        const int P = multAdd ? 16 : 4;
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            EXPECT_EQ(std::memcmp(out->pixelAddress(r.x0, y), expected.data() + (y - r.y0) * out->rowBytes(),
                                  std::size_t(r.width() * P)),
                      0)
                << (multAdd ? "multiply-add" : "mask") << " row " << y;
    }
}

} // namespace

namespace {

// Writes the sample value v (0..1 of white) into channel c (R, G, B, A) of pixel (x, y).
void putSample(Layer &layer, int depth, int white, std::int64_t x, std::int64_t y, int channel, float v) {
    std::uint8_t *p = layer.pixelAddress(x, y);
    const int c = int(layer.channelPosition(channel));
    if (depth == 8) {
        p[c] = std::uint8_t(std::lround(v * 255.0f));
    } else if (depth == 16) {
        const auto s = std::uint16_t(std::lround(v * float(white)));
        std::memcpy(p + 2 * c, &s, 2);
    } else {
        std::memcpy(p + 4 * c, &v, 4);
    }
}

// The masked accumulation step as the deflicker graph builds it: the frame is compared with
// the running sum unmultiplied, and where they differ the sum is scaled down before the
// frame is added. Rendered as one graph, the step folds into TemporalMultAddDetectMotion;
// rendered node by node through stored images, nothing can fold. Both must agree bit for
// bit in every sample depth, including the integer ones where the unmultiplied sum and the
// mask are stored quantized.
TEST(DetectMotionFilter, RewrittenStepEqualsTheStepRenderedNodeByNode) {
    const Rect r{-5, 2, 70, 41};
    const struct {
        int depth, white;
    } formats[] = {{8, 255}, {16, 65535}, {16, 32768}, {32, 1}};
    for (const auto &f : formats) {
        SCOPED_TRACE(testing::Message() << "depth " << f.depth << " white " << f.white);
        TestHost t;
        LayerStyle style;
        if (f.depth == 16)
            style.whiteLevel = f.white;
        if (f.white == 32768) // this depth comes only with alpha first
            style.order = std::array<unsigned, 4>{1, 2, 3, 0};
        LayerStyle floatStyle = style;
        floatStyle.whiteLevel.reset();
        // Two frames of a textured scene with a square that moves and a brightness step, so
        // that the mask takes values from 0 to 1.
        std::vector<std::shared_ptr<Layer>> frames;
        for (int k = 0; k < 2; ++k) {
            auto l = t.makeLayer(r, f.depth, style);
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x) {
                    const bool square = x >= 10 + 12 * k && x < 26 + 12 * k && y >= 12 && y < 28;
                    for (int c = 0; c < 4; ++c) {
                        float v = c == 3 ? (x < 50 ? 1.0f : 0.6f)
                                         : 0.4f + 0.2f * std::sin(0.3f * float(x + 2 * c) + 0.17f * float(y));
                        if (c < 3 && square)
                            v = 0.9f;
                        if (c < 3 && k == 1)
                            v *= 1.04f;
                        putSample(*l, f.depth, f.white, x, y, c, v);
                    }
                }
            frames.push_back(l);
        }
        const float w0 = 0.31f, w1 = 0.27f;

        // The running sum after the first frame, stored as the graph stores it.
        auto sum = t.makeLayer(r, 32, floatStyle);
        renderToLayer(*std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(frames[0]), w0), t.host,
                      sum.get());

        // Node by node.
        auto frameLeaf = std::make_shared<TestLeaf>(frames[1]);
        auto sumLeaf = std::make_shared<TestLeaf>(sum);
        auto unmult = t.makeLayer(r, f.depth, style);
        renderToLayer(*std::make_shared<TemporalUnmultFilter>(frameLeaf, sumLeaf), t.host, unmult.get());
        auto mask = t.makeLayer(r, f.depth, style);
        renderToLayer(
            *std::make_shared<DetectMotionFilter>(frameLeaf, std::make_shared<TestLeaf>(unmult), false, 0.2f, 1.0f),
            t.host, mask.get());
        auto expected = t.makeLayer(r, 32, floatStyle);
        renderToLayer(*std::make_shared<TemporalAddFilter>(frameLeaf, sumLeaf, std::make_shared<TestLeaf>(mask), true, w1),
                      t.host, expected.get());

        // One graph.
        auto motion = std::make_shared<DetectMotionFilter>(
            frameLeaf, std::make_shared<TemporalUnmultFilter>(frameLeaf, sumLeaf), false, 0.2f, 1.0f);
        auto step = std::make_shared<TemporalAddFilter>(frameLeaf, sumLeaf, motion, true, w1);
        auto actual = t.makeLayer(r, 32, floatStyle);
        renderToLayer(*step, t.host, actual.get());
        EXPECT_STREQ(motion->name(), "TemporalMultAddDetectMotion");

        int masked = 0;
        for (std::int64_t y = r.y0; y < r.y1; ++y) {
            EXPECT_EQ(std::memcmp(actual->pixelAddress(r.x0, y), expected->pixelAddress(r.x0, y),
                                  std::size_t(r.width() * 16)),
                      0)
                << "row " << y;
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                masked += Vek::Test::floatAt(*actual, x, y, int(actual->channelPosition(3))) <
                          Vek::Test::floatAt(*sum, x, y, int(sum->channelPosition(3))) + 0.5f * w1;
        }
        EXPECT_GT(masked, 100); // the mask did scale the sum down somewhere
        if (HasFailure())
            break;
    }
}

} // namespace
