// The high-pass recombination node: its name and kernel follow the unmultiply flag and
// whether the threshold is below 1; the GPU weight constant; equality by parameters.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "filters/temporal/AddHighPassFilter.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/highpass/HighPass.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// A NaN threshold fails every ordered comparison and never equals itself, so it probes both the
// choice of kernel and the comparison of parameters.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The layers are built by member initialisers from t and r, so those two must stay declared first.
// The fixed seed gives each Images the same pixels.
struct Images {
    TestHost t;
    Rect r{0, 0, 19, 7};
    std::shared_ptr<Layer> frame = t.makeLayer(r, 8), reference = t.makeLayer(r, 8), detail = t.makeLayer(r, 32);
    Images() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> v(-0.25f, 1.25f);
        for (std::int64_t y = 0; y < r.y1; ++y)
            for (std::int64_t x = 0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    frame->pixelAddress(x, y)[c] = std::uint8_t(rng() >> 24);
                    reference->pixelAddress(x, y)[c] = std::uint8_t(rng() >> 24);
                    // The detail is signed and runs past 1, so the sums can leave the 8-bit range
                    // at both ends.
                    const float d = v(rng);
                    std::memcpy(detail->pixelAddress(x, y) + 4 * c, &d, 4);
                }
    }
    // Each call wraps the same layers in new leaves, so two nodes from one Images share pixels but
    // not input nodes.
    std::shared_ptr<AddHighPassFilter> node(float t, bool n) {
        return std::make_shared<AddHighPassFilter>(std::make_shared<TestLeaf>(frame), std::make_shared<TestLeaf>(reference),
                                                   std::make_shared<TestLeaf>(detail), t, n);
    }
};

// Copies row by row, taking width times pixel size from each, so padding between rows never enters
// a comparison.
std::vector<std::uint8_t> bytesOf(const Layer &layer) {
    const Rect &r = layer.dataRect();
    std::vector<std::uint8_t> b;
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        b.insert(b.end(), layer.pixelAddress(r.x0, y), layer.pixelAddress(r.x0, y) + r.width() * layer.pixelBytes());
    return b;
}

TEST(AddHighPassFilter, ChoosesTheKernelByItsFlags) {
    struct Case {
        float t;
        bool n;
        const char *name;
    };
    // The limit is strict: 1.0 takes the plain kernel, 0.999 the threshold one. NaN is not below 1
    // and so goes with the plain kernel, while a negative threshold counts as below.
    const Case cases[] = {
        {1.0f, true, "AddHighPassN"},         {0.999f, true, "AddHighPassThresholdN"},
        {2.0f, false, "AddHighPass"},         {0.2f, false, "AddHighPassThreshold"},
        {kNaN, true, "AddHighPassN"},         {-0.5f, false, "AddHighPassThreshold"},
    };
    for (const Case &c : cases) {
        Images im;
        auto node = im.node(c.t, c.n);
        EXPECT_STREQ(node->name(), c.name);
        auto out = im.t.makeLayer(im.r, 8);
        renderToLayer(*node, im.t.host, out.get());

        // The same band through the kernel the flags name.
        auto expected = im.t.makeLayer(im.r, 8);
        const ImageRef o = imageRefOf(*expected), a = imageRefOf(*im.frame), b = imageRefOf(*im.reference),
                       d = imageRefOf(*im.detail);
        Vek::Image::Progress progress;
        const FormatSuffix f = FormatSuffix::U8R0;
        // The expected name also picks the direct kernel call, so a node that reports the right
        // name but runs another kernel fails on the bytes. The threshold forms take t as a last
        // argument.
        if (std::string(c.name) == "AddHighPassN")
            Vek::Kernels::addHighPassN(f, o, a, b, d, im.r, progress);
        else if (std::string(c.name) == "AddHighPassThresholdN")
            Vek::Kernels::addHighPassThresholdN(f, o, a, b, d, im.r, progress, c.t);
        else if (std::string(c.name) == "AddHighPass")
            Vek::Kernels::addHighPass(f, o, a, b, d, im.r, progress);
        else
            Vek::Kernels::addHighPassThreshold(f, o, a, b, d, im.r, progress, c.t);
        EXPECT_EQ(bytesOf(*out), bytesOf(*expected)) << c.name << " t " << c.t;
    }
}

TEST(AddHighPassFilter, GpuWeightConstantAndEquality) {
    Images im;
    struct Case {
        float t;
        bool argument;
        float k;
    };
    // The constant is -0.5 / max(t * t, 0.001). For 0.2 that is -0.5 / 0.04 = -12.5. For 0.01 the
    // square 0.0001 is raised to 0.001, giving -500, the same as for 0, where the floor prevents a
    // division by zero.
    const Case cases[] = {{1.0f, false, 0}, {0.2f, true, -12.5f}, {0.0f, true, -500.0f}, {0.01f, true, -500.0f}};
    for (const Case &c : cases) {
        std::vector<KernelArgument> args;
        im.node(c.t, true)->kernelArguments(args);
        ASSERT_EQ(args.size(), c.argument ? 1u : 0u) << c.t;
        if (c.argument) {
            EXPECT_STREQ(args[0].name, "threshold");
            EXPECT_EQ(args[0].type, 1);
            EXPECT_FLOAT_EQ(args[0].values[0].f, c.k) << c.t;
            // Exact equality pins the float arithmetic itself, where the check above allows a few
            // units of rounding against the decimal value.
            EXPECT_EQ(args[0].values[0].f, -0.5f / std::max(c.t * c.t, 0.001f));
        }
    }
    EXPECT_TRUE(im.node(0.5f, true)->equals(*im.node(0.5f, true)));
    EXPECT_FALSE(im.node(0.5f, true)->equals(*im.node(0.25f, true)));
    EXPECT_FALSE(im.node(0.5f, true)->equals(*im.node(0.5f, false)));
    // Equal NaN parameters still make unequal nodes, because the float comparison fails.
    EXPECT_FALSE(im.node(kNaN, true)->equals(*im.node(kNaN, true)));
    auto n = im.node(0.5f, true);
    // Index -1 asks about the output. Input 2, the float detail, must answer differently from the
    // 8-bit frame and output.
    EXPECT_EQ(n->imageAccess(-1), 2);
    EXPECT_EQ(n->imageAccess(2), 1);
    EXPECT_EQ(n->imageAccess(0), 2);
}

} // namespace
