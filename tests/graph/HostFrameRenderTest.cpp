// Host-frame leaves and output caching under the CPU renderer.

#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "graph/FilterHostLayer.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using Vek::IP::FilterHostLayer;

const Rect kFrame{0, 0, 24, 10};

TEST(HostFrameRender, SharedNodesRenderOnceAndFramesAreHeldOnlyWhileNeeded) {
    struct Case {
        const char *shape;
        bool diamond;
    } cases[] = {{"diamond", true}, {"read twice", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        TestHost th(4);
        TestClip clip(th.bridge, 3, kFrame);
        auto leaf = [&](std::size_t i) { return std::make_shared<FilterHostLayer>(th.host, clip, &clip.source(0), i); };
        auto h0 = leaf(0), h1 = leaf(1), h0twin = leaf(0);
        auto shared = std::make_shared<PixelNode>("shared", std::vector<FilterBase::Ptr>{h0, h1}, 0.5f);
        std::shared_ptr<PixelNode> top;
        if (c.diamond) {
            auto a = std::make_shared<PixelNode>("a", std::vector<FilterBase::Ptr>{shared, h0twin}, 0.5f);
            auto b = std::make_shared<PixelNode>("b", std::vector<FilterBase::Ptr>{shared}, 0.5f);
            top = std::make_shared<PixelNode>("top", std::vector<FilterBase::Ptr>{a, b}, 1.0f);
        } else {
            top = std::make_shared<PixelNode>("top", std::vector<FilterBase::Ptr>{shared, shared, h0twin}, 0.25f);
        }
        auto out = th.makeLayer(kFrame, 8);
        Vek::IP::renderToLayer(*top, th.host, out.get());

        EXPECT_EQ(shared->processed + shared->processedFused, 1);
        EXPECT_FALSE(shared->cachedOutput.cpu);
        // The two leaves of frame 0 were merged; every frame came once and went again.
        EXPECT_EQ(clip.fetches(0), 1);
        EXPECT_EQ(clip.fetches(1), 1);
        EXPECT_EQ(clip.fetches(2), 0);
        EXPECT_EQ(clip.releases(0), 1);
        EXPECT_EQ(clip.releases(1), 1);
        EXPECT_EQ(clip.held(), 0u);

        // shared = (f0 + f1) / 2 and the result is (shared + f0) / 2 or (2 shared + f0) / 4.
        const int x = 5, y = 7;
        const float f0 = TestClip::pattern(0, x, y, 1) / 255.0f, f1 = TestClip::pattern(1, x, y, 1) / 255.0f;
        const float s = 0.5f * (f0 + f1);
        const float expected = c.diamond ? 0.5f * (s + f0) + 0.5f * s : 0.25f * (2 * s + f0);
        EXPECT_NEAR(out->pixelAddress(x, y)[1] / 255.0f, expected, 2.5f / 255.0f);
    }
}

// The graph is planned with the stand-by layer's format. A frame that arrives in another
// one (here float samples where bytes were planned) must stop the render, not be read as
// if it were the planned format.
TEST(HostFrameRender, FrameFetchedInAnotherFormatThanPlannedIsRefused) {
    struct Case {
        const char *what;
        int frameDepth;
        LayerStyle frameStyle;
    };
    LayerStyle argb;
    argb.order = std::array<unsigned, 4>{1, 2, 3, 0};
    const Case cases[] = {{"float frame", 32, {}}, {"other channel order", 8, argb}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost th(2);
        TestClip clip(th.bridge, 1, kFrame, c.frameDepth, c.frameStyle);
        TestHostLayer standBy(&th.bridge);
        standBy.allocateRect(kFrame, 8, LayerStyle{});
        auto leaf = std::make_shared<FilterHostLayer>(th.host, clip, &standBy, 0);
        auto top = std::make_shared<PixelNode>("top", std::vector<FilterBase::Ptr>{leaf}, 1.0f);
        auto out = th.makeLayer(kFrame, 8, LayerStyle{.fill = 0x5a});
        EXPECT_THROW(Vek::IP::renderToLayer(*top, th.host, out.get()), Vek::Exception);
        EXPECT_EQ(top->processed.load(), 0);
        EXPECT_EQ(out->pixelAddress(3, 3)[0], 0x5a);
        EXPECT_EQ(clip.held(), 0u) << "the refused frame is given back";
    }

    // A frame in the planned format renders.
    TestHost th(2);
    TestClip clip(th.bridge, 1, kFrame, 8);
    auto leaf = std::make_shared<FilterHostLayer>(th.host, clip, &clip.source(0), 0);
    auto top = std::make_shared<PixelNode>("top", std::vector<FilterBase::Ptr>{leaf}, 1.0f);
    auto out = th.makeLayer(kFrame, 8);
    Vek::IP::renderToLayer(*top, th.host, out.get());
    EXPECT_EQ(out->pixelAddress(3, 3)[1], TestClip::pattern(0, 3, 3, 1));
}

} // namespace
