// A graph shaped like the deflicker graph without motion compensation, rendered end to end
// on the CPU test host: temporal average of three frames, its difference to the current
// frame, the Gaussian blur of that difference, and the recombination current + blur - 0 with
// a cleared image as the subtracted input. The pixel-wise temporal and recombination nodes
// are stand-ins with per-input weights; the blur and the clear are the real nodes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "filters/spatial/ClearFilter.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "graph/Filter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// out = sum of weight_i x input_i per channel, as float (8-bit inputs in units of 255).
class LinearNode final : public Filter {
public:
    LinearNode(std::vector<FilterBase::Ptr> ins, std::vector<float> w) : weights(std::move(w)) {
        for (auto &in : ins)
            addInput(in);
    }
    std::vector<float> weights;
    const char *name() override { return "linear"; }
    bool equals(FilterBase &other) override { return &other == this; }
    int fusionKind() override { return 0; }
    PixelFormat outputFormat(const PixelFormat &in) override {
        PixelFormat f = in;
        f.type = 5;
        return f;
    }
    void processBand(const Rect &band, std::uintptr_t) override {
        const Rect d = outputLayer->dataRect();
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = d.x0; x < d.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    for (std::size_t i = 0; i < inputs.size(); ++i)
                        v += weights[i] * Vek::Test::loadSample(*inputLayers[i], x, y, c);
                    Vek::Test::storeSample(*outputLayer, x, y, c, v);
                }
    }
};

TEST(DeflickerShape, RendersEndToEndOnTheCpu) {
    TestHost t;
    const Rect r{0, 0, 64, 48};
    std::vector<std::shared_ptr<Layer>> frames;
    for (int f = 0; f < 3; ++f) {
        frames.push_back(t.makeLayer(r, 8));
        Layer &l = *frames.back();
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    // Detail shared by all frames plus a flicker offset of frame f.
                    l.pixelAddress(x, y)[c] = std::uint8_t(100 + 40 * std::sin(0.9 * x + 0.7 * y + c) + 10 * f);
    }
    auto prev = std::make_shared<TestLeaf>(frames[0]), cur = std::make_shared<TestLeaf>(frames[1]),
         next = std::make_shared<TestLeaf>(frames[2]);
    const float third = 1.0f / 3.0f;
    auto average = std::make_shared<LinearNode>(std::vector<FilterBase::Ptr>{prev, cur, next},
                                                std::vector<float>{third, third, third});
    auto difference =
        std::make_shared<LinearNode>(std::vector<FilterBase::Ptr>{average, cur}, std::vector<float>{1.0f, -1.0f});
    auto blur = std::make_shared<GaussianBlurFilter>(difference, GaussianParams(4, 4, 0), 0, 0);
    auto result = std::make_shared<LinearNode>(std::vector<FilterBase::Ptr>{cur, std::make_shared<ClearFilter>(), blur},
                                               std::vector<float>{1, -1, 1});
    auto out = t.makeLayer(r, 32);
    renderToLayer(*result, t.host, out.get());

    // The flicker of the middle frame against the average is 0 here (offsets 0, 10, 20), so
    // the corrected frame is the current frame itself up to the blur of a zero difference.
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(Vek::Test::floatAt(*out, x, y, c), frames[1]->pixelAddress(x, y)[c] / 255.0f, 2e-5);

    // Correcting the first frame instead moves it by the average offset (+10 levels) and
    // keeps its detail.
    auto average2 = std::make_shared<LinearNode>(std::vector<FilterBase::Ptr>{prev, cur, next},
                                                 std::vector<float>{third, third, third});
    auto difference2 =
        std::make_shared<LinearNode>(std::vector<FilterBase::Ptr>{average2, prev}, std::vector<float>{1.0f, -1.0f});
    auto blur2 = std::make_shared<GaussianBlurFilter>(difference2, GaussianParams(4, 4, 0), 0, 0);
    auto result2 = std::make_shared<LinearNode>(
        std::vector<FilterBase::Ptr>{prev, std::make_shared<ClearFilter>(), blur2}, std::vector<float>{1, -1, 1});
    auto out2 = t.makeLayer(r, 32);
    renderToLayer(*result2, t.host, out2.get());
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(Vek::Test::floatAt(*out2, x, y, c), (frames[0]->pixelAddress(x, y)[c] + 10) / 255.0f, 1e-4);
}

} // namespace
