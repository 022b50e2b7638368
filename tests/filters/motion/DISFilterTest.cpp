/*
 * Measures the optical flow of DISFilter against displacements known in advance. A scene is
 * painted twice, the second time with shifted or rotated sampling positions, flowOf renders the
 * flow between the two layers, and flowError compares each vector with the exact one in pixels.
 * Other tests cover the node's description, odd frame sizes, cancelling, use of the flow by
 * WarpFilter, and several flows that share one reference frame within a render.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/Exception.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/WarpFilter.h"
#include "graph/FilterCodes.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "motion/MotionFixtures.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::floatAt;
using Vek::Test::paint;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// Renders the flow from `a` to `b` over `rect` with a fixed thread count.
std::shared_ptr<Layer> flowOf(TestHost &t, const std::shared_ptr<Layer> &a, const std::shared_ptr<Layer> &b,
                              const DISParams &params, const Rect &rect) {
    t.bridge.setThreadCount(4);
    // New leaves and a new node on each call, so a flow rendered here shares no graph node with an
    // earlier one.
    auto dis = std::make_shared<DISFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b), params);
    auto out = t.makeLayer(rect, 32);
    renderToLayer(*dis, t.host, out.get());
    return out;
}

// Lengths of the difference vector, in pixels.
struct FlowError {
    double mean = 0, worst = 0;
};

// Flow error over the frame less a margin, against the expected displacement.
template <class Expected> FlowError flowError(Layer &flow, int margin, Expected expected) {
    // The margin must leave at least one pixel, as the sum is divided by the number of pixels
    // visited.
    const Rect r = flow.dataRect();
    FlowError e;
    int n = 0;
    for (int y = r.y0 + margin; y < r.y1 - margin; ++y)
        for (int x = r.x0 + margin; x < r.x1 - margin; ++x) {
            double u, v;
            expected(x, y, u, v);
            // The length of the error and not a per-axis value: a flow of (3.3, -1.6) against (3,
            // -2) counts as 0.5.
            const double d = std::hypot(floatAt(flow, x, y, 0) - u, floatAt(flow, x, y, 1) - v);
            e.mean += d;
            e.worst = std::max(e.worst, d);
            ++n;
            // The flow occupies the first two channels; the remaining two must be exactly zero,
            // also inside the border.
            EXPECT_EQ(floatAt(flow, x, y, 2), 0.0f);
            EXPECT_EQ(floatAt(flow, x, y, 3), 0.0f);
        }
    e.mean /= n;
    return e;
}

TEST(DISFilter, DescribesItself) {
    TestHost t;
    // The pixels stay unpainted, since just the bounds and the parameters take part in this test.
    auto a = t.makeLayer({0, 0, 1920, 1080}, 8), b = t.makeLayer({0, 0, 1920, 1080}, 8);
    auto la = std::make_shared<TestLeaf>(a), lb = std::make_shared<TestLeaf>(b);
    auto dis = std::make_shared<DISFilter>(la, lb, DISParams(0, 0));
    EXPECT_STREQ(dis->name(), "optflow");
    EXPECT_EQ(dis->boundsExpression(), "intersect(bounds1, bounds2)");
    EXPECT_EQ(dis->passCount(), 42u); // levels 1..6
    // A 5 x 5 request still asks for the whole of both inputs, as the search starts on coarse
    // levels that cover the full frame.
    EXPECT_EQ(dis->inputRegion({5, 5, 10, 10}, 0), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(dis->inputRegion({5, 5, 10, 10}, 1), (Rect{0, 0, 1920, 1080}));
    const PixelFormat f = dis->outputFormat(PixelFormat{});
    EXPECT_EQ(f.channels, 4);
    EXPECT_EQ(f.type, 5);
    EXPECT_EQ(f.order, PixelFormat{}.order);

    // Equal integers merge; the refinement weights take no part; refinementIterations does.
    DISParams p(0, 0), q(0, 0);
    q.refinementWeights[0] = 1.0f;
    // Nodes that compare equal can be merged, so a field that equals leaves out must be treated as
    // a constant by code that builds these nodes.
    EXPECT_TRUE(DISFilter(la, lb, p).equals(*std::make_shared<DISFilter>(la, lb, q)));
    q.refinementIterations = 4;
    EXPECT_FALSE(DISFilter(la, lb, p).equals(*std::make_shared<DISFilter>(la, lb, q)));
    // Preset 2 differs from preset 0 in several integers, among them the patch stride (4 against
    // 3).
    EXPECT_FALSE(DISFilter(la, lb, p).equals(*std::make_shared<DISFilter>(la, lb, DISParams(2, 0))));

    auto small = t.makeLayer({0, 0, 45, 30}, 8);
    auto ls = std::make_shared<TestLeaf>(small);
    // One level takes 7 passes, in step with the 42 passes of the six levels above.
    EXPECT_EQ(DISFilter(ls, ls, DISParams(0, 0)).passCount(), 7u);
}

struct Preset {
    const char *name;
    int index;
};
// The index is passed to DISParams as its preset number.
const Preset kPresets[] = {{"Best", 0}, {"Fast", 2}};

TEST(DISFilter, RecoversAShiftAndAStaticPairIsStill) {
    const Rect frame{0, 0, 256, 192};
    for (const Preset &p : kPresets)
        for (int depth : {8, 32}) {
            SCOPED_TRACE(testing::Message() << p.name << " depth " << depth);
            TestHost t;
            auto a = t.makeLayer(frame, depth), b = t.makeLayer(frame, depth);
            paint(*a, [](double &, double &) {});
            // b at (x + 3, y - 2) shows what a shows at (x, y).
            paint(*b, [](double &x, double &y) { x -= 3.0, y += 2.0; });
            auto flow = flowOf(t, a, b, DISParams(p.index, 0), frame);
            // Content enters at the frame edge and has no match in the other frame, so the outer
            // 16 pixels are not measured.
            const FlowError e = flowError(*flow, 16, [](int, int, double &u, double &v) { u = 3.0, v = -2.0; });
            EXPECT_LT(e.mean, 0.15);
            EXPECT_LT(e.worst, 1.0);

            // The same layer on both sides must give zero flow right up to the border, hence the
            // margin of 0.
            auto still = flowOf(t, a, a, DISParams(p.index, 0), frame);
            const FlowError s = flowError(*still, 0, [](int, int, double &u, double &v) { u = 0, v = 0; });
            EXPECT_LT(s.worst, 1e-3);
        }
}

TEST(DISFilter, RecoversASmallRotation) {
    const Rect frame{0, 0, 256, 256};
    // Two degrees move a point 100 pixels from the centre by about 3.5 pixels, and the corners
    // inside the margin by about 5.
    const double angle = 2.0 * M_PI / 180.0, cx = 128.0, cy = 128.0;
    const double c = std::cos(angle), s = std::sin(angle);
    for (const Preset &p : kPresets) {
        SCOPED_TRACE(p.name);
        TestHost t;
        auto a = t.makeLayer(frame, 8), b = t.makeLayer(frame, 8);
        paint(*a, [](double &, double &) {});
        // b(q) = a(R^-1 (q - c) + c): the point p of a appears at R (p - c) + c in b.
        paint(*b, [&](double &x, double &y) {
            // Both offsets are taken before x is overwritten, because the new y also depends on
            // the old x.
            const double dx = x - cx, dy = y - cy;
            x = c * dx + s * dy + cx;
            y = -s * dx + c * dy + cy;
        });
        auto flow = flowOf(t, a, b, DISParams(p.index, 0), frame);
        // The flow follows the forward rotation, while the painting above uses the inverse. At
        // (228, 128), dx is 100 and dy is 0, which gives u = 100 * cos - 100 = -0.06 and v = 100 *
        // sin = 3.49.
        const FlowError e = flowError(*flow, 24, [&](int x, int y, double &u, double &v) {
            const double dx = x - cx, dy = y - cy;
            u = c * dx - s * dy + cx - x;
            v = s * dx + c * dy + cy - y;
        });
        EXPECT_LT(e.mean, 0.3);
    }
}

TEST(DISFilter, WideTinyAndOffsetFramesRunWithoutAFault) {
    // A very wide, low frame, a width that is not a multiple of a power of two, two frames smaller
    // than a patch, and one whose bounds start at a negative x.
    const Rect frames[] = {{0, 0, 1920, 40}, {0, 0, 1449, 480}, {0, 0, 7, 7}, {0, 0, 1, 1}, {-20, 30, 100, 110}};
    for (const Rect &r : frames) {
        SCOPED_TRACE(testing::Message() << r.width() << "x" << r.height());
        TestHost t;
        auto a = t.makeLayer(r, 8), b = t.makeLayer(r, 8);
        paint(*a, [](double &, double &) {});
        paint(*b, [](double &x, double &) { x -= 1.0; });
        auto flow = flowOf(t, a, b, DISParams(0, 0), r);
        // Patches are 8 pixels wide and high. A frame below that in either direction has no room
        // for one, and the result is zero flow instead of an error.
        const bool tiny = r.width() < 8 || r.height() < 8;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const float u = floatAt(*flow, x, y, 0), v = floatAt(*flow, x, y, 1);
                // Stops at the first bad pixel; a non-fatal check could report thousands of them.
                ASSERT_TRUE(std::isfinite(u) && std::isfinite(v));
                if (tiny) {
                    ASSERT_EQ(u, 0.0f);
                }
            }
        if (r.x0 == -20) { // bounds away from the origin still measure the shift in place
            // The frame is 120 x 80, so a margin of 20 still leaves 80 x 40 pixels to average.
            const FlowError e = flowError(*flow, 20, [](int, int, double &u, double &v) { u = 1.0, v = 0.0; });
            EXPECT_LT(e.mean, 0.2);
        }
    }
}

TEST(DISFilter, StopsPromptlyOnCancel) {
    TestHost t;
    const Rect frame{0, 0, 512, 256};
    auto a = t.makeLayer(frame, 8), b = t.makeLayer(frame, 8);
    paint(*a, [](double &, double &) {});
    paint(*b, [](double &x, double &) { x -= 2.0; });
    // The cancel is already pending when the render begins, so the filter has to notice it while
    // working and let Vek::Interrupted pass out through renderToLayer.
    t.bridge.cancel();
    auto dis =
        std::make_shared<DISFilter>(std::make_shared<TestLeaf>(a), std::make_shared<TestLeaf>(b), DISParams(0, 0));
    auto out = t.makeLayer(frame, 32);
    EXPECT_THROW(renderToLayer(*dis, t.host, out.get()), Vek::Interrupted);
}

TEST(DISFilter, AlignmentThroughTheCpuRendererBringsTheNeighbourOntoTheFrame) {
    // A pan: the neighbour shows the scene moved by (-4.5, 2.25).
    const Rect frame{0, 0, 320, 240};
    for (int depth : {8, 32}) {
        SCOPED_TRACE(depth);
        TestHost t;
        t.bridge.setThreadCount(4);
        auto cur = t.makeLayer(frame, depth), nb = t.makeLayer(frame, depth);
        paint(*cur, [](double &, double &) {});
        paint(*nb, [](double &x, double &y) { x += 4.5, y -= 2.25; });
        auto curLeaf = std::make_shared<TestLeaf>(cur), nbLeaf = std::make_shared<TestLeaf>(nb);
        // The current frame comes first, so the flow tells for each of its pixels where the same
        // content lies in the neighbour. WarpFilter needs this direction to fetch pixels from the
        // neighbour; swapping the leaves would double the shift and not remove it.
        auto dis = std::make_shared<DISFilter>(curLeaf, nbLeaf, DISParams(0, 0));
        auto warp = std::make_shared<WarpFilter>(nbLeaf, dis);
        auto out = t.makeLayer(frame, depth);
        renderToLayer(*warp, t.host, out.get());

        // Brings both depths to a scale of 0 to 1, so one limit serves for either.
        auto channel = [&](Layer &l, int x, int y) {
            return depth == 32 ? double(floatAt(l, x, y, 0)) : l.pixelAddress(x, y)[0] / 255.0;
        };
        double aligned = 0, unaligned = 0;
        int n = 0;
        for (int y = 16; y < frame.y1 - 16; ++y)
            for (int x = 16; x < frame.x1 - 16; ++x) {
                aligned += std::fabs(channel(*out, x, y) - channel(*cur, x, y));
                unaligned += std::fabs(channel(*nb, x, y) - channel(*cur, x, y));
                ++n;
            }
        aligned /= n, unaligned /= n;
        // The limit scales with the unaligned difference and so does not depend on the scene's
        // contrast: an unaligned mean of 0.08 asks for less than 0.01 after the warp.
        EXPECT_LT(aligned, unaligned / 8) << aligned << " vs " << unaligned;
    }
}

// Flows of one render from one reference frame share the reference's pyramid. Each must
// still give the flow it gives alone, and a second render of the same graph, after the
// reference's pixels changed in place, must see the new pixels.
TEST(DISFilter, FlowsFromOneReferenceGiveTheirOwnFlowsRenderAfterRender) {
    const Rect frame{0, 0, 256, 192};
    TestHost t;
    t.bridge.setThreadCount(4);
    auto cur = t.makeLayer(frame, 8), nb1 = t.makeLayer(frame, 8), nb2 = t.makeLayer(frame, 8);
    paint(*nb1, [](double &x, double &y) { x -= 3.0, y += 2.0; });
    paint(*nb2, [](double &x, double &y) { x += 2.0, y -= 1.0; });
    // Both flows must hold this very leaf, as sharing the pyramid depends on having one common
    // reference node.
    auto curLeaf = std::make_shared<TestLeaf>(cur);
    auto dis1 = std::make_shared<DISFilter>(curLeaf, std::make_shared<TestLeaf>(nb1), DISParams(0, 0));
    auto dis2 = std::make_shared<DISFilter>(curLeaf, std::make_shared<TestLeaf>(nb2), DISParams(0, 0));
    // A single root over both flows makes them part of one render.
    auto sum = std::make_shared<Vek::Test::PixelNode>("sum", std::vector<FilterBase::Ptr>{dis1, dis2});
    sum->kind = FusionKind::None;
    sum->inPlace = false;

    const std::function<void(double &, double &)> scenes[] = {[](double &, double &) {},
                                                              [](double &x, double &y) { x += 1.5, y += 0.5; }};
    for (const auto &scene : scenes) {
        // Repaints the same layer while the graph stays as it is. A pyramid kept from the previous
        // render would still describe the old scene and fail the comparison in the second round.
        paint(*cur, scene);
        auto together = t.makeLayer(frame, 32);
        renderToLayer(*sum, t.host, together.get());
        // The reference results come from separate graphs, in which there is no second flow to
        // share anything with.
        auto alone1 = flowOf(t, cur, nb1, DISParams(0, 0), frame);
        auto alone2 = flowOf(t, cur, nb2, DISParams(0, 0), frame);
        // Differing samples are counted, so a failure gives one number and not a message for each
        // pixel.
        int differing = 0;
        for (int y = frame.y0; y < frame.y1; ++y)
            for (int x = frame.x0; x < frame.x1; ++x)
                for (int c = 0; c < 2; ++c) {
                    // Adds in the order of the sum node's inputs, starting from zero and with
                    // weight 1, so that rounding agrees and exact equality can be demanded.
                    float expected = 0.0f;
                    expected += 1.0f * floatAt(*alone1, x, y, c);
                    expected += 1.0f * floatAt(*alone2, x, y, c);
                    differing += floatAt(*together, x, y, c) != expected;
                }
        EXPECT_EQ(differing, 0);
    }
}

} // namespace
