/*
 * Checks the node graph that buildDeflickerGraph makes, compared as text and without rendering a
 * pixel. RecordingNodes stands in for the real node factory and hands out FakeNodes that keep
 * their name, numbers and inputs; describe then prints the finished graph from its root down to
 * the frames. A Scene holds what the builder reads: a host, a short clip, the parameter store and
 * the render context. Its constructor fixes the requested neighbours from the radius and render
 * mode it is given, so a test changes other parameters afterwards and then calls build. The last
 * test also counts fetches, because building should touch few frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"

namespace {

using namespace Vek::Effect;
using Vek::IP::FilterBase;
using Vek::IP::Rect;
using Vek::Test::EffectClip;
using Vek::Test::TestHost;
using Vek::Test::TestHostLayer;

// Four significant digits hide the float to double noise: 0.2f widened to double still prints as
// 0.2. Expected strings take their weights through here too, so both sides round alike.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

// A node that only records what the builder made it with.
class FakeNode : public FilterBase {
public:
    FakeNode(std::string l, std::vector<double> p) : label(std::move(l)), params(std::move(p)) {}
    // name() returns a pointer into this string, so the name lives as long as the node.
    std::string label;
    std::vector<double> params;
    const char *name() override { return label.c_str(); }
};

class RecordingNodes : public DeflickerNodes {
public:
    // Inputs are added in argument order, which is the order describe prints them in; swapping two
    // arguments therefore changes the expected text.
    NodePtr make(const char *label, std::vector<NodePtr> in, std::vector<double> p = {}) {
        auto n = std::make_shared<FakeNode>(label, std::move(p));
        for (auto &i : in)
            n->addInput(i);
        return n;
    }
    NodePtr temporalAdd(const NodePtr &a, float w) override { return make("Add", {a}, {w}); }
    NodePtr temporalAdd(const NodePtr &a, const NodePtr &b, float w) override { return make("Add", {a, b}, {w}); }
    // The mult flag goes into the node's name, not its numbers, so the two masked sums read as
    // MultAddMask(w) and AddMask(w).
    NodePtr temporalAdd(const NodePtr &a, const NodePtr &b, const NodePtr &m, bool mult, float w) override {
        return make(mult ? "MultAddMask" : "AddMask", {a, b, m}, {w});
    }
    NodePtr temporalSubtract(const NodePtr &a, const NodePtr &b) override { return make("Subtract", {a, b}); }
    NodePtr temporalUnmult(const NodePtr &a, const NodePtr &b) override { return make("Unmult", {a, b}); }
    NodePtr addHighPass(const NodePtr &a, const NodePtr &b, const NodePtr &c, float t, bool n) override {
        return make(n ? "HighPassN" : "HighPass", {a, b, c}, {t});
    }
    NodePtr gaussianBlur(const NodePtr &a, float sigma) override { return make("blur", {a}, {sigma}); }
    NodePtr clear() override { return make("clear", {}); }
    NodePtr solid(float r, float g, float b) override { return make("solid", {}, {r, g, b}); }
    NodePtr copyAlpha(const NodePtr &a, const NodePtr &b) override { return make("CopyAlpha", {a, b}); }
    // The explicit double is needed because brace initialisation refuses to narrow a bool or an
    // int to double; the floats widen without it.
    NodePtr detectMotion(const NodePtr &a, const NodePtr &b, bool multAdd, float limit, float w) override {
        return make("motion", {a, b}, {double(multAdd), limit, w});
    }
    NodePtr affineSimilarity(const NodePtr &a, const NodePtr &b, float sx, float sy, float sim) override {
        return make("similar", {a, b}, {sx, sy, sim});
    }
    NodePtr opticalFlow(const NodePtr &a, const NodePtr &b, int preset, int offset) override {
        return make("flow", {a, b}, {double(preset), double(offset)});
    }
    NodePtr warp(const NodePtr &a, const NodePtr &f) override { return make("Warp", {a, f}); }
};

// Node name, parameters and inputs, recursively: leaves are "src" and "f<position>".
std::string describe(const NodePtr &n, const NodePtr &source) {
    // Has to come before the wrapper test below: the source is a FilterLayerWrapper itself and
    // would otherwise print as "w".
    if (n == source)
        return "src";
    // The number is a position in the request list, not a clip frame. With radius 2 the offsets
    // -2, -1, 1, 2 are f0, f1, f2, f3.
    if (auto *h = dynamic_cast<Vek::IP::FilterHostLayer *>(n.get()))
        return "f" + std::to_string(h->frameIndex);
    // A wrapper other than the source is a neighbour handed over as a finished layer instead of
    // through the clip.
    if (dynamic_cast<Vek::IP::FilterLayerWrapper *>(n.get()))
        return "w";
    std::string s = n->name();
    if (auto *f = dynamic_cast<FakeNode *>(n.get()); f && !f->params.empty()) {
        s += "(";
        for (std::size_t i = 0; i < f->params.size(); ++i)
            s += (i ? "," : "") + num(f->params[i]);
        s += ")";
    }
    // A node used in two places is printed in full at both, so the text cannot tell a shared node
    // from an equal copy.
    if (!n->inputs.empty()) {
        s += "[";
        for (std::size_t i = 0; i < n->inputs.size(); ++i)
            s += (i ? "," : "") + describe(n->inputs[i], source);
        s += "]";
    }
    return s;
}

// A clip of `length` small frames; the render is of frame `current`.
struct Scene {
    // `current` is a position from 0 in the clip; at() below throws when it lies outside.
    // Neighbours may lie outside, which is how the tests get missing frames.
    Scene(int length, int current, int radius, int renderMode = 0) {
        defineDeflickerParameters(store, false);
        store.setInt(radius, kTimeRadius);
        store.setInt(renderMode, kRender);
        std::vector<std::shared_ptr<TestHostLayer>> frames;
        for (int i = 0; i < length; ++i) {
            auto l = std::make_shared<TestHostLayer>(&host.bridge);
            l->allocateRect(Rect{0, 0, 4, 2}, 8);
            frames.push_back(l);
        }
        input = frames.at(std::size_t(current));
        Vek::Effect::DeflickerPlugin<Vek::Test::EffectHostBridge> *none = nullptr;
        (void)none;
        std::vector<Vek::Host::FrameRequest> requests;
        // The diagnostic modes ask for one neighbour on each side whatever the radius is: radius 8
        // with mode 1 gives just -1 and +1, at positions 0 and 1. Offset 0 is left out, as the
        // current frame arrives as the input.
        const int n = renderMode ? 1 : radius;
        for (int i = -n; i <= n; ++i)
            if (i)
                requests.push_back({0, Rect{0, 0, 0, 0}, double(i)});
        clip = std::make_unique<EffectClip>(host.bridge, frames, std::size_t(current), requests);
        context.source = std::make_shared<Vek::IP::FilterLayerWrapper>(host.host, input.get());
        // The context keeps plain pointers; the input and clip members own the objects behind
        // them.
        context.input = input.get();
        context.frameList = clip.get();
        context.frameCount = clip->size();
        // Lets the builder ask whether a frame has an image at all before it uses it.
        context.frameUsable = &TestHostLayer::holdsPixels;
    }
    // Reads the store at the time of the call, so parameters set after construction count. The
    // request list is not rebuilt.
    std::string build() { return describe(buildDeflickerGraph(context, host.host, store, nodes), context.source); }

    // Declared first and so destroyed last: the frames and the clip are made with this host's
    // bridge.
    TestHost host;
    Vek::Host::Param::Parameters store;
    std::shared_ptr<TestHostLayer> input;
    std::unique_ptr<EffectClip> clip;
    FrameRenderContext context;
    RecordingNodes nodes;
};

// The figures are those of a Gaussian with sigma radius / 3, sampled and not normalised. At radius
// 1 the centre is 1 / (0.3333 * 2.5066) = 1.1968 and each neighbour 1.1968 * exp(-4.5) = 0.0133,
// so the three add up to about 1.223, while radius 8 gives 0.9987.
TEST(GraphBuilder, Weights) {
    EXPECT_NEAR(temporalWeight(1, 1), 0.0133, 5e-5);
    EXPECT_NEAR(temporalWeight(-1, 1), 0.0133, 5e-5);
    EXPECT_NEAR(temporalWeight(0, 1), 1.1968, 5e-5);
    EXPECT_NEAR(temporalWeight(0, 8), 0.1496, 5e-5);
    EXPECT_NEAR(temporalWeight(8, 8), 0.00166, 5e-6);
    float sum = 0;
    for (int o = -8; o <= 8; ++o)
        sum += temporalWeight(o, 8);
    EXPECT_NEAR(sum, 0.9987, 5e-5);
    // Radius 3 makes sigma exactly 1, so the result can be compared bit for bit: the division is
    // done in double and rounded to float once.
    EXPECT_EQ(temporalWeight(0, 3), float(1.0 / (double(1.0f) * 2.5066282746310002)));
}

TEST(GraphBuilder, Shapes) {
    const std::string w1 = num(temporalWeight(1, 1)), w0 = num(temporalWeight(0, 1));
    const std::string w21 = num(temporalWeight(1, 2)), w22 = num(temporalWeight(2, 2)), w20 = num(temporalWeight(0, 2));
    // The innermost node is added first: f0 (offset -1), then f1 (offset +1), then the current
    // frame with the centre weight.
    const std::string unmaskedSum = "Add(" + w0 + ")[src,Add(" + w1 + ")[f1,Add(" + w1 + ")[f0]]]";
    const struct {
        const char *name;
        int radius;
        // Runs on a store that already holds the defaults, so what a case leaves alone stays at
        // blur 3, threshold 100 % and Detect Motion 1.
        std::function<void(Vek::Host::Param::Parameters &)> set;
        std::string expected;
    } cases[] = {
        {"R1 unmasked, blurred", 1, [](auto &s) { s.setInt(0, kDetectMotion); },
         "HighPassN(1)[src,clear,blur(3)[Subtract[CopyAlpha[src,solid(1,1,1)]," + unmaskedSum + "]]]"},
        {"blur 0, threshold 1", 1,
         [](auto &s) {
             s.setInt(0, kDetectMotion);
             // Sensitivity is the sigma of the blur. At 0 the blur goes, and at full threshold the
             // whole high-pass step gives way to a plain Unmult.
             s.setFloat(0, kSensitivity);
         },
         "Unmult[src," + unmaskedSum + "]"},
        {"blur 0, threshold below 1", 1,
         [](auto &s) {
             s.setInt(0, kDetectMotion);
             s.setFloat(0, kSensitivity);
             // 20 percent reaches the node as 0.2, and a threshold below 1 keeps the high pass
             // even without a blur.
             s.setFloat(20, kThreshold);
         },
         "HighPassN(0.2)[src,src," + unmaskedSum + "]"},
        {"mask radius 0 is unmasked", 1,
         [](auto &s) {
             // Detect Motion stays at its default of 1 here, so it is the zero radius alone that
             // removes the mask.
             s.setFloat(0, kMaskRadius);
             s.setFloat(0, kSensitivity);
         },
         "Unmult[src," + unmaskedSum + "]"},
        {"R2 masked, Good / Fast", 2, [](auto &s) { s.setFloat(0, kSensitivity); },
         // past side: f0, f1; future side: f3, f2, then the current frame; the past side
         // joins through a mask against the current frame.
         "Unmult[src,AddMask(1)["
         "MultAddMask(" +
             w20 + ")[src,MultAddMask(" + w21 + ")[f2,Add(" + w22 + ")[f3],motion(0,0.2,1)[f2,Unmult[f2,Add(" + w22 +
             ")[f3]]]],"
             "motion(0,0.2,1)[src,Unmult[src,MultAddMask(" +
             w21 + ")[f2,Add(" + w22 + ")[f3],motion(0,0.2,1)[f2,Unmult[f2,Add(" + w22 +
             ")[f3]]]]]]],"
             "MultAddMask(" +
             w21 + ")[f1,Add(" + w22 + ")[f0],motion(0,0.2,1)[f1,Unmult[f1,Add(" + w22 +
             ")[f0]]]],"
             "motion(0,0.2,1)[src,Unmult[src,MultAddMask(" +
             w21 + ")[f1,Add(" + w22 + ")[f0],motion(0,0.2,1)[f1,Unmult[f1,Add(" + w22 + ")[f0]]]]]]]]"},
        {"R1 masked, Slow", 1,
         [](auto &s) {
             // Item 2 builds its masks from similar nodes: the mask radius 4 is used for both axes
             // and the default mask threshold of 5 percent becomes 0.05.
             s.setInt(2, kDetectMotion);
             s.setFloat(0, kSensitivity);
             s.setFloat(4, kMaskRadius);
         },
         "Unmult[src,AddMask(1)[MultAddMask(" + w0 + ")[src,Add(" + w1 + ")[f1],similar(4,4,0.05)[src,Unmult[src,Add(" +
             w1 + ")[f1]]]],Add(" + w1 + ")[f0],similar(4,4,0.05)[src,Unmult[src,Add(" + w1 + ")[f0]]]]]"},
        {"motion compensation aligns every neighbour", 1,
         [](auto &s) {
             s.setInt(0, kDetectMotion);
             s.setFloat(0, kSensitivity);
             // The flow runs from the current frame to the neighbour, and the neighbour is what
             // gets warped before it is weighted.
             s.setBool(true, kMotionCompensation);
             s.setInt(0, kMotionQuality);
         },
         "Unmult[src,Add(" + w0 + ")[src,Add(" + w1 + ")[Warp[f1,flow(0,1)[src,f1]],Add(" + w1 +
             ")[Warp[f0,flow(0,1)[src,f0]]]]]]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Five frames around position 2 leave two real neighbours on each side, enough for the
        // largest radius in the table.
        Scene scene(5, 2, c.radius);
        c.set(scene.store);
        EXPECT_EQ(scene.build(), c.expected);
    }
}

TEST(GraphBuilder, DiagnosticModes) {
    const struct {
        const char *name;
        int mode, length, current;
        // Sets Motion Compensation, not the motion quality.
        bool fastMotion;
        std::string expected;
    } cases[] = {
        {"Show Motion", 1, 5, 2, false, "Warp[f0,flow(0,4)[src,f0]]"},
        {"Show Motion, -1 missing", 1, 5, 0, false, "Warp[f1,flow(0,4)[src,f1]]"},
        {"Show Mask, Good / Fast", 2, 5, 2, false, "motion(0,0.2,1)[src,f0]"},
        {"Show Mask, -1 missing", 2, 5, 0, false, "motion(0,0.2,1)[src,f1]"},
        {"Show Mask, both missing", 2, 1, 0, false, "motion(0,0.2,1)[src,src]"},
        {"Show Mask with motion compensation", 2, 5, 2, true, "motion(0,0.2,1)[src,Warp[f0,flow(0,4)[src,f0]]]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.length, c.current, 8, c.mode);
        // Show Motion warps its neighbour even with this off; Show Mask does so only with it on.
        scene.store.setBool(c.fastMotion, kMotionCompensation);
        EXPECT_EQ(scene.build(), c.expected);
    }
    // Show Motion without any neighbour shows the corrected frame.
    Scene lone(1, 0, 8, 1);
    lone.store.setFloat(0, kSensitivity);
    lone.store.setInt(0, kDetectMotion);
    EXPECT_EQ(lone.build(), "Unmult[src,Add(" + num(temporalWeight(0, 1)) + ")[src]]");
    // Show Mask with Detect Motion off is the white solid.
    Scene off(5, 2, 8, 2);
    off.store.setInt(0, kDetectMotion);
    EXPECT_EQ(off.build(), "solid(1,1,1)");
    // Below a quarter scale the preview is not aligned; Show Motion always is.
    Scene small(5, 2, 1);
    // The scale is set on the host and in the context alike, so the two agree whichever the
    // builder reads.
    small.host.bridge.setRenderScale(0.2f, 0.2f);
    small.context.scaleX = small.context.scaleY = 0.2f;
    small.store.setBool(true, kMotionCompensation);
    EXPECT_EQ(small.build().find("Warp"), std::string::npos);
}

TEST(GraphBuilder, ClipEndsAndFetches) {
    // At the start of a clip the past frames beyond it are skipped from -R inwards; only
    // the frames needed to judge each side are fetched while building.
    Scene start(20, 2, 8);
    // Without masks each neighbour is named once, in a single chain of sums.
    start.store.setInt(0, kDetectMotion);
    const std::string g = start.build();
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const bool used = (p >= 6);
        // The closing character is part of the search because "f1" alone would also be found in
        // "f10" to "f15".
        EXPECT_EQ(g.find("f" + std::to_string(p) + "]") != std::string::npos ||
                      g.find("f" + std::to_string(p) + ",") != std::string::npos,
                  used);
        // Fetched: the past side from -8 to -2 (positions 0..6, the first usable one is
        // -2 at position 6) and +8 (position 15).
        EXPECT_EQ(start.clip->fetchCount[std::size_t(p)], (p <= 6 || p == 15) ? 1 : 0);
    }

    // Offsets -8 and +8 are clip frames 2 and 18, both present, so each side is settled by its
    // outermost frame. The rest enter the graph unfetched, here with the default mask on.
    Scene middle(20, 10, 8);
    middle.build();
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(middle.clip->fetchCount[std::size_t(p)], (p == 0 || p == 15) ? 1 : 0) << p;

    // At the end of a clip the future side is empty.
    Scene end(20, 19, 1);
    // Offset +1 would be clip frame 20, one past the last, which leaves only f0 beside the current
    // frame.
    end.store.setInt(0, kDetectMotion);
    end.store.setFloat(0, kSensitivity);
    EXPECT_EQ(end.build(),
              "Unmult[src,Add(" + num(temporalWeight(0, 1)) + ")[src,Add(" + num(temporalWeight(1, 1)) + ")[f0]]]");

    // Frames fetched before the render: an image-less frame is skipped, never read.
    Scene fetchedFirst(3, 1, 1);
    fetchedFirst.store.setInt(0, kDetectMotion);
    fetchedFirst.store.setFloat(0, kSensitivity);
    fetchedFirst.clip->fetch(0);
    fetchedFirst.clip->fetch(1);
    auto array = fetchedFirst.clip->array();
    TestHostLayer empty(&fetchedFirst.host.bridge);
    // Position 1 is the frame after the current one; it is now a layer that never had an image
    // allocated.
    array[1] = &empty;
    std::vector<const Vek::IP::HostLayerBase *> frames(array.begin(), array.end());
    // With no clip to ask, the builder takes the layers from `frames`, so position 0 appears as
    // "w" instead of "f0". frameCount keeps the value the constructor gave it.
    fetchedFirst.context.frameList = nullptr;
    fetchedFirst.context.frames = frames.data();
    EXPECT_EQ(fetchedFirst.build(),
              "Unmult[src,Add(" + num(temporalWeight(0, 1)) + ")[src,Add(" + num(temporalWeight(1, 1)) + ")[w]]]");
}

} // namespace
