/*
 * Checks the mask that tells whether two frames differ by more than a gain and an offset, from its
 * smallest part up to a full render. GuidedCorrelationFilter supplies per-pixel products, which
 * are first checked on single pixels with exact values. AffineSimilarityFilter starts as one node
 * and, on expand, rewires itself into blurred products followed by an exponential stage, so those
 * tests inspect the graph and not pixels. The last test sends painted frames through the CPU
 * renderer and compares mean mask values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "filters/motion/AffineSimilarityFilter.h"
#include "filters/motion/GuidedCorrelationFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "motion/MotionFixtures.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::floatAt;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// Builds a 1 x 1 float layer; v must hold four values, one for each channel, as the loop reads
// v[0] to v[3].
std::shared_ptr<Layer> floatPixel(TestHost &t, std::vector<float> v) {
    auto l = t.makeLayer({0, 0, 1, 1}, 32);
    for (int c = 0; c < 4; ++c)
        floatAt(*l, 0, 0, c) = v[c];
    return l;
}

// Renders the node over the single pixel at the origin and returns its four channels, so a test
// can compare them with one vector.
std::vector<float> render1(TestHost &t, FilterBase &node) {
    auto out = t.makeLayer({0, 0, 1, 1}, 32);
    renderToLayer(node, t.host, out.get());
    return {floatAt(*out, 0, 0, 0), floatAt(*out, 0, 0, 1), floatAt(*out, 0, 0, 2), floatAt(*out, 0, 0, 3)};
}

TEST(GuidedCorrelationFilter, ProductsOfTwoAndOfFourInputs) {
    TestHost t;
    auto a = std::make_shared<TestLeaf>(floatPixel(t, {0.5f, -0.25f, 1.0f, 1.0f}));
    auto b = std::make_shared<TestLeaf>(floatPixel(t, {0.5f, 2.0f, -1.0f, 1.0f}));
    auto ab = std::make_shared<GuidedCorrelationFilter>(a, b);
    EXPECT_STREQ(ab->name(), "guidedCorrelationFilter2");
    EXPECT_EQ(ab->fusionKind(), 3);
    EXPECT_FALSE(ab->imagesAlways());
    PixelFormat u8;
    u8.type = 0;
    u8.order = 0x4e;
    // Type and channel count are set by the node whatever is asked for, while the channel order
    // passes through: 0x4e in, 0x4e out.
    const PixelFormat f = ab->outputFormat(u8);
    EXPECT_EQ(f.type, 5);
    EXPECT_EQ(f.channels, 4);
    EXPECT_EQ(f.order, 0x4e);
    // A product needs just the pixel it is computed for, so the region asked of an input is the
    // output region without a margin.
    EXPECT_EQ(ab->inputRegion({3, 4, 5, 6}, 1), (Rect{3, 4, 5, 6}));
    // Exact comparison works because the inputs and products are binary fractions: 0.5 * 0.5 =
    // 0.25 and -0.25 * 2 = -0.5.
    EXPECT_EQ(render1(t, *ab), (std::vector<float>{0.25f, -0.5f, -1.0f, 1.0f}));

    // One leaf may serve as both inputs, which gives squares: -0.25 becomes 0.0625.
    auto aa = std::make_shared<GuidedCorrelationFilter>(a, a);
    EXPECT_EQ(render1(t, *aa), (std::vector<float>{0.25f, 0.0625f, 1.0f, 1.0f}));

    auto c = std::make_shared<TestLeaf>(floatPixel(t, {1.0f, 1.0f, 1.0f, 1.0f}));
    auto d = std::make_shared<TestLeaf>(floatPixel(t, {0.0f, 0.5f, 3.0f, -1.0f}));
    // The constructor takes two inputs and addInput appends the others; with four the name and the
    // formula change. Second channel: (-0.25 - 2) * (1 - 0.5) = -1.125.
    auto four = std::make_shared<GuidedCorrelationFilter>(a, b);
    four->addInput(c);
    four->addInput(d);
    EXPECT_STREQ(four->name(), "guidedCorrelationFilter");
    // (a - b) * (c - d) per channel.
    EXPECT_EQ(render1(t, *four), (std::vector<float>{0.0f, -1.125f, -4.0f, 0.0f}));
}

TEST(GuidedCorrelationFilter, IntegerInputsAreScaledAndTheOutputIsFloat) {
    TestHost t;
    auto l = t.makeLayer({0, 0, 3, 2}, 8);
    Vek::Test::fillBytes(*l, 51); // 0.2
    auto leaf = std::make_shared<TestLeaf>(l);
    auto sq = std::make_shared<GuidedCorrelationFilter>(leaf, leaf);
    auto out = t.makeLayer({0, 0, 3, 2}, 32);
    renderToLayer(*sq, t.host, out.get());
    // The factor is 1/255 as a float. The comparison below is exact, so the expected value has to
    // be formed with this same constant and in float: 51 gives about 0.2, and its square about
    // 0.04.
    const float v = 51.0f * 0.003921569f;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(floatAt(*out, x, y, c), v * v);
}

TEST(AffineSimilarityFilter, ExpandsOnceIntoMomentsAndAnExponentialStage) {
    TestHost t;
    // The pixels are left unpainted because this test looks at nodes, names and links and renders
    // nothing.
    auto a = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    auto b = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    auto node = std::make_shared<AffineSimilarityFilter>(a, b, AffineSimilarityParams(3.0f, 2.0f, 0.0f), false);
    EXPECT_STREQ(node->name(), "affFilterExp");
    // The mask takes its format from frame A, so the node remembers A even after expand has
    // replaced its inputs.
    EXPECT_EQ(node->formatSource, a);
    std::vector<KernelArgument> args;
    node->kernelArguments(args);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_STREQ(args[0].name, "sigma");
    // About -1 / (0.001 * 0.001) = -1000000; the difference of 0.125 comes from float rounding.
    // Without the lower limit a sigma of 0 would divide by zero.
    EXPECT_EQ(args[0].values[0].f, -999999.875f); // sigma 0 counts as 0.001

    node->expand(t.host, nullptr, nullptr);
    // The two frames have been replaced by three blurred products, and the node itself has become
    // the exponential stage that reads them.
    ASSERT_EQ(node->inputs.size(), 3u);
    EXPECT_STREQ(node->name(), "affFilterExp");
    EXPECT_TRUE(a->consumers.size() == 1 && b->consumers.size() == 1); // only their high-pass nodes
    for (auto &blur : node->inputs) {
        EXPECT_STREQ(blur->name(), "gaussianBlur");
        EXPECT_STREQ(blur->inputs.at(0)->name(), "guidedCorrelationFilter2");
    }
    // A copy of the pointers, so the comparison after the second expand detects new nodes even if
    // they have the same names.
    const auto moments = node->inputs;
    node->expand(t.host, nullptr, nullptr); // a second expand changes nothing
    EXPECT_EQ(node->inputs, moments);
    EXPECT_EQ(node->formatSource, a);

    // With true as the last argument the node expands differently: it ends with a single input,
    // whose own input is the affFilter stage, and it keeps no format source.
    auto blurred = std::make_shared<AffineSimilarityFilter>(a, b, AffineSimilarityParams(3, 2, 0, 1.5f, 0.2f), true);
    blurred->expand(t.host, nullptr, nullptr);
    ASSERT_EQ(blurred->inputs.size(), 1u);
    EXPECT_STREQ(blurred->name(), "affExp");
    EXPECT_STREQ(blurred->inputs[0]->inputs.at(0)->name(), "affFilter");
    EXPECT_FALSE(blurred->formatSource);
}

TEST(AffineSimilarityFilter, EqualsComparesScaleAndWindows) {
    TestHost t;
    auto a = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    auto b = std::make_shared<TestLeaf>(t.makeLayer({0, 0, 8, 8}, 8));
    // Both nodes of a comparison share a and b, so the parameters alone decide the result.
    auto make = [&](AffineSimilarityParams p) { return std::make_shared<AffineSimilarityFilter>(a, b, p, false); };
    EXPECT_TRUE(make({3, 3, 0.1f})->equals(*make({3, 3, 0.1f})));
    EXPECT_FALSE(make({3, 3, 0.1f})->equals(*make({3, 3, 0.2f})));
    EXPECT_FALSE(make({3, 3, 0.1f})->equals(*make({4, 3, 0.1f})));
    EXPECT_FALSE(make({3, 3, 0.1f})->equals(*make({3, 3, 0, 2, 0.1f})));
    // NaN is unequal to itself, so two nodes with a NaN value do not count as equal even over the
    // same input.
    auto exp1 = std::make_shared<AffineSimilarityExpFilter>(a, NAN);
    EXPECT_FALSE(exp1->equals(*std::make_shared<AffineSimilarityExpFilter>(a, NAN)));
    // The inputs here are a and b, yet the nodes are equal: this stage compares its value and
    // leaves the inputs out.
    EXPECT_TRUE(std::make_shared<AffineSimilarityExpFilter>(a, 0.5f)->equals(
        *std::make_shared<AffineSimilarityExpFilter>(b, 0.5f)));
}

// The mask of two frames through the CPU renderer: near 1 where B is an affine copy of A
// (flicker changes gain and offset), clearly lower where the structure differs. The mask
// comes out in frame A's format.
TEST(AffineSimilarityFilter, MaskRendersThroughTheCpuRenderer) {
    const Rect frame{0, 0, 96, 64};
    // Filled by the 32-bit pass and read by the 8-bit pass, so 32 has to come first in the list of
    // depths.
    double sameFloat = 0;
    for (int depth : {32, 8}) {
        SCOPED_TRACE(depth);
        TestHost t;
        t.bridge.setThreadCount(3);
        auto a = t.makeLayer(frame, depth), flick = t.makeLayer(frame, depth), moved = t.makeLayer(frame, depth);
        Vek::Test::paint(*a, [](double &, double &) {});
        Vek::Test::paint(*moved, [](double &x, double &y) { x = 3.0 * y + 50, y = 0.5 * x; });
        // Gain and offset, as flicker changes a frame: 0.8 v + 0.1.
        auto gain = [](double v) { return 0.8 * v + 0.1; };
        Vek::Test::paint(*flick, [](double &, double &) {});
        // Colour channels are changed and the fourth is left alone. For inputs from 0 to 1 the
        // result stays between 0.1 and 0.9, so nothing is clipped; in 8 bits 51 becomes 0.8 * 51 +
        // 25.5 = 66.3, stored as 66.
        for (int y = 0; y < frame.y1; ++y)
            for (int x = 0; x < frame.x1; ++x)
                for (int c = 0; c < 3; ++c) {
                    if (depth == 32)
                        floatAt(*flick, x, y, c) = float(gain(floatAt(*flick, x, y, c)));
                    else
                        flick->pixelAddress(x, y)[c] =
                            std::uint8_t(std::lround(gain(flick->pixelAddress(x, y)[c] / 255.0) * 255.0));
                }
        auto la = std::make_shared<TestLeaf>(a);
        auto render = [&](const std::shared_ptr<Layer> &bLayer) {
            // A fresh node for each render, since expanding a node replaces its inputs for good.
            auto node = std::make_shared<AffineSimilarityFilter>(la, std::make_shared<TestLeaf>(bLayer),
                                                                 AffineSimilarityParams(4.0f, 4.0f, 0.05f), false);
            auto out = t.makeLayer(frame, depth);
            renderToLayer(*node, t.host, out.get());
            double mean = 0;
            // The outer 8 pixels are left out of the mean, because filter windows there reach past
            // the frame.
            for (int y = 8; y < frame.y1 - 8; ++y)
                for (int x = 8; x < frame.x1 - 8; ++x) {
                    const float w = depth == 32 ? floatAt(*out, x, y, 0) : out->pixelAddress(x, y)[0] / 255.0f;
                    EXPECT_TRUE(w >= 0.0f && w <= 1.0f);
                    if (depth == 32) {
                        // The float mask carries the same weight in the fourth channel as in the
                        // first.
                        EXPECT_EQ(floatAt(*out, x, y, 3), w);
                    }
                    mean += w;
                }
            // The divisor is the number of pixels visited: 80 * 48 = 3840.
            return mean / ((frame.x1 - 16) * (frame.y1 - 16));
        };
        const double same = render(flick), different = render(moved);
        EXPECT_GT(same, 0.9);
        // The limit is relative to the affine pair, so the test asks for a clear gap between the
        // two masks and not for a fixed value.
        EXPECT_LT(different, same - 0.3);
        if (depth == 32)
            sameFloat = same;
        else
            EXPECT_NEAR(same, sameFloat, 0.05);
    }
}

} // namespace
