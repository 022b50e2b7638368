// The temporal filter nodes: fused and unfused TemporalAdd chains render alike, in-place
// rendering over the running sum, the detect-motion rewrite, the node answers (names, forms,
// equality, formats, GPU description), and the blend node's pixel loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "filters/temporal/MultAddTarget.h"
#include "filters/temporal/TemporalAddFilter.h"
#include "filters/temporal/TemporalBlendFilter.h"
#include "filters/temporal/TemporalSubtractFilter.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/Fusion.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::PixelNode;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// Used as a weight to check that nodes with a NaN parameter never compare equal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gathers the visible pixels of each row and leaves out any row padding, so two layers with
// different strides can still be compared byte for byte.
std::vector<std::uint8_t> layerBytes(const Layer &layer) {
    std::vector<std::uint8_t> bytes;
    const Rect &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
        const std::uint8_t *p = layer.pixelAddress(r.x0, y);
        bytes.insert(bytes.end(), p, p + r.width() * layer.pixelBytes());
    }
    return bytes;
}

// One generator serves all frames of a test, so successive frames differ and their content depends
// on the order of the calls. Adding a frame() call changes the pixels of the frames made after it.
struct Frames {
    TestHost t;
    Rect r{0, 0, 23, 9};
    std::mt19937 rng{12345};

    // 8-bit frames with random samples, or float frames with finite values in [-0.5, 1.5).
    std::shared_ptr<Layer> frame(int depth) {
        auto layer = t.makeLayer(r, depth);
        std::uniform_real_distribution<float> value(-0.5f, 1.5f);
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x) {
                // Pixel memory is addressed as bytes: a pixel is 4 bytes at depth 8 and 16 bytes
                // otherwise, which is why the float branch steps by 4 * k and copies with memcpy.
                std::uint8_t *p = layer->pixelAddress(x, y);
                if (depth == 8) {
                    for (int k = 0; k < 4; ++k)
                        p[k] = std::uint8_t(rng() >> 24);
                } else {
                    for (int k = 0; k < 4; ++k) {
                        const float v = value(rng);
                        std::memcpy(p + 4 * k, &v, 4);
                    }
                }
            }
        return layer;
    }
    // The output is always a float layer, so nodes that produce 8-bit images need a layer of their
    // own instead of this helper.
    std::shared_ptr<Layer> render(FilterBase &node) {
        auto out = t.makeLayer(r, 32);
        renderToLayer(node, t.host, out.get());
        return out;
    }
};

// Random TemporalAdd chains of 1 to 21 nodes render the same fused (one chain kernel per run
// of up to six layers) as node by node, each step rendered alone into a float image. Both
// ends: a chain that starts with TemporalAdd1 (every layer weighted) and one that starts
// from a float running sum (the last layer unweighted).
TEST(TemporalAddFilter, FusedChainsRenderAsTheUnfusedSteps) {
    Frames f;
    std::uniform_real_distribution<float> weight(-1.5f, 2.5f);
    // Covers 2 depths, 21 lengths and 2 kinds of start, 84 graphs in all. Lengths beyond six
    // layers force a chain to be split into several runs.
    for (int depth : {8, 32})
        for (int length = 1; length <= 21; ++length)
            for (bool fromSum : {false, true}) {
                std::vector<std::shared_ptr<Layer>> frames;
                std::vector<float> weights;
                for (int i = 0; i < length; ++i) {
                    frames.push_back(f.frame(depth));
                    weights.push_back(weight(f.rng));
                }
                // Made even when the chain does not start from it, which keeps the sequence of
                // random numbers the same shape for both kinds of start.
                const std::shared_ptr<Layer> sum = f.frame(32);

                // Fused: one graph.
                FilterBase::Ptr node;
                // Each new step takes the step before it as its second input, so the last frame
                // belongs to the outermost node and the first frame lies deepest. Without a
                // running sum, step 0 has just its frame and weight.
                for (int i = 0; i < length; ++i) {
                    auto leaf = std::make_shared<TestLeaf>(frames[std::size_t(i)]);
                    if (i == 0 && !fromSum)
                        node = std::make_shared<TemporalAddFilter>(leaf, weights[0]);
                    else
                        node = std::make_shared<TemporalAddFilter>(
                            leaf, i == 0 ? FilterBase::Ptr(std::make_shared<TestLeaf>(sum)) : node, weights[std::size_t(i)]);
                }
                const auto fused = f.render(*node);
                // Any two steps make a chain kernel (a lone step renders alone).
                EXPECT_EQ(node->isFused(), length >= 2) << "chain of " << length;

                // Unfused: every step alone, over the previous step's image.
                std::shared_ptr<Layer> acc = fromSum ? sum : nullptr;
                // acc is null for step 0 of a chain without a running sum, which selects the
                // one-input form. From then on it holds the previous result, wrapped in a leaf so
                // that no earlier step is there to fuse with.
                for (int i = 0; i < length; ++i) {
                    auto leaf = std::make_shared<TestLeaf>(frames[std::size_t(i)]);
                    auto step = acc ? std::make_shared<TemporalAddFilter>(leaf, std::make_shared<TestLeaf>(acc),
                                                                          weights[std::size_t(i)])
                                    : std::make_shared<TemporalAddFilter>(leaf, weights[std::size_t(i)]);
                    acc = f.render(*step);
                }
                // The comparison is by bytes with no tolerance, so the fused kernel must add in
                // the same order and round at the same places as the single steps. Regrouping the
                // sum would fail here even if it were as accurate.
                ASSERT_EQ(layerBytes(*fused), layerBytes(*acc))
                    << "chain of " << length << (fromSum ? " from a running sum" : " from TemporalAdd1") << ", depth "
                    << depth;
            }
}

// The run fusion walks, as the steps its name spells: every step a node of that name
// (TemporalAdd1 one input, TemporalAdd2 two, the masked forms three; any other name a plain
// node), every "layer<k>" the outside input at position k.
struct WalkedRun {
    // The walker keeps the nodes it makes in nodes, because addMember is handed a plain reference
    // and the ChainShape outlives the call that built it.
    Frames &f;
    std::vector<FilterBase::Ptr> nodes;

    ChainShape operator()(const std::string &name) {
        auto a = std::make_shared<TestLeaf>(f.frame(8));
        auto b = std::make_shared<TestLeaf>(f.frame(32));
        ChainShape chain;
        // Cuts the name at underscores and feeds each piece to the shape in order.
        // "TemporalAdd2_layer0_TemporalAdd1" becomes a member, the outside input 0, and another
        // member.
        for (std::size_t at = 0;;) {
            // For the last piece find returns npos, and min turns that into the end of the name,
            // which is also what ends the loop.
            const std::size_t end = std::min(name.find('_', at), name.size());
            const std::string step = name.substr(at, end - at);
            // rfind from position 0 is a starts-with test. The size check makes sure there is
            // something after "layer" for stoul to read.
            if (step.rfind("layer", 0) == 0 && step.size() > 5) {
                chain.addInput(std::stoul(step.substr(5)));
            } else {
                // The leaves stand in for whatever feeds the step; what matters is the number of
                // inputs and the multiply flag, since the node takes its name from them. A piece
                // that matches no form, including the empty one after a trailing underscore,
                // becomes a PixelNode of that name.
                FilterBase::Ptr n;
                if (step == "TemporalAdd1")
                    n = std::make_shared<TemporalAddFilter>(a, 1.0f);
                else if (step == "TemporalAdd2")
                    n = std::make_shared<TemporalAddFilter>(a, b, 1.0f);
                else if (step == "TemporalMultAddMask" || step == "TemporalAddMask")
                    n = std::make_shared<TemporalAddFilter>(a, b, a, step == "TemporalMultAddMask", 1.0f);
                else
                    n = std::make_shared<PixelNode>(step, std::vector<FilterBase::Ptr>{a, b});
                nodes.push_back(n);
                chain.addMember(*n);
            }
            if (end == name.size())
                break;
            at = end + 1;
        }
        EXPECT_EQ(chain.name, name); // the run's program keeps the name the steps spell
        return chain;
    }
};

// The accepted runs have two to five members and end in either unmasked form. The refused ones
// show the borders: a masked form at the end, a sixth member, a trailing outside layer, an unknown
// name and an empty last step.
TEST(TemporalAddFilter, AcceptsExactlyTheChainPrefixes) {
    Frames f;
    WalkedRun walked{f, {}};
    // The question is about the shape passed in, so one node, itself not part of any of the runs,
    // can answer for all the names.
    auto node = std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(f.frame(8)), 1.0f);
    const std::vector<std::string> accepted = {
        "TemporalAdd2_layer0_TemporalAdd1",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd1",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd1",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd1",
        "TemporalAdd2_layer0_TemporalAdd2",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd2",
    };
    for (const auto &c : accepted)
        EXPECT_TRUE(node->acceptsChain(nullptr, walked(c))) << c;
    // The two long names have six members. Five is the limit because a fifth TemporalAdd2 still
    // brings in two outside layers of its own, which makes six layers with the four before it.
    const std::vector<std::string> refused = {
        "TemporalAdd2_layer0_TemporalMultAddMask",
        "TemporalAdd2_layer0_TemporalAddMask",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd2_layer4_"
        "TemporalAdd2",
        "TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd2_layer4_"
        "TemporalAdd1",
        "TemporalAdd2_layer0_TemporalAdd1_layer1", // a whole chain, not a prefix
        "TemporalAdd2_layer0_TemporalAdd",
        "TemporalAdd2_layer0_TemporalAdd2_",
    };
    for (const auto &c : refused)
        EXPECT_FALSE(node->acceptsChain(nullptr, walked(c))) << c;
}

// Where acceptsChain judges a run that is still growing, fuseCpu judges the whole run with all its
// outside layers. The tail flag tells the kernel that the last layer is the running sum and takes
// no weight.
TEST(TemporalAddFilter, FuseCpuTakesTheKernelChainsAndSetsTheTailFlag) {
    Frames f;
    WalkedRun walked{f, {}};
    auto node = std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(f.frame(8)), 1.0f);
    struct Case {
        std::string name;
        bool taken, tail;
    };
    // A run ending in TemporalAdd2 has one layer more than it has members, and that extra layer is
    // the tail: two members read layers 0 to 2. A run ending in TemporalAdd1 has as many layers as
    // members and no tail. A single member and a run of six members are both refused.
    const Case cases[] = {
        {"TemporalAdd2_layer0_TemporalAdd2_layer1_layer2", true, true},
        {"TemporalAdd2_layer0_TemporalAdd1_layer1", true, false},
        {"TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd2_layer4_layer5",
         true, true},
        {"TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd1_layer4", true,
         false},
        {"TemporalAdd2_layer0_layer1", false, false},
        {"TemporalAdd2_layer0_TemporalAdd2_layer1_TemporalAdd2_layer2_TemporalAdd2_layer3_TemporalAdd2_layer4_"
         "TemporalAdd1_layer5",
         false, false},
    };
    PixelFormat format;
    for (const Case &c : cases) {
        // The same node answers all cases in turn, so the second case also checks that the tail
        // flag set by the first one is cleared.
        EXPECT_EQ(node->fuseCpu(f.t.host, format, walked(c.name)), c.taken) << c.name;
        EXPECT_EQ(node->tail(), c.tail) << c.name;
        if (c.taken) {
            // The kernel reads every layer of the run.
            std::size_t layers = 0;
            // Counts the outside inputs from the name itself, independently of the shape. The
            // first case contains "layer" three times, so the kernel must report three images.
            for (std::size_t at = c.name.find("layer"); at != std::string::npos; at = c.name.find("layer", at + 1))
                ++layers;
            EXPECT_EQ(std::size_t(Vek::Kernels::temporalChainImages(node->fusedShape())), layers) << c.name;
            EXPECT_TRUE(Vek::Kernels::temporalAddChainShapeSupported(node->fusedShape())) << c.name;
        }
    }
}

TEST(TemporalAddFilter, FormsNamesAndAnswers) {
    Frames f;
    auto a = std::make_shared<TestLeaf>(f.frame(8));
    auto b = std::make_shared<TestLeaf>(f.frame(32));
    auto m = std::make_shared<TestLeaf>(f.frame(8));

    // A null second input is dropped rather than kept as an empty slot, so the node ends up in the
    // one-input form.
    auto one = std::make_shared<TemporalAddFilter>(a, nullptr, 0.5f);
    EXPECT_EQ(one->inputs.size(), 1u);
    EXPECT_STREQ(one->name(), "TemporalAdd1");
    EXPECT_TRUE(one->multiply());

    // With the running sum missing, the mask moves up to position 1 and the node is named as the
    // two-input form. The name follows the count of inputs, not which arguments were given.
    auto maskOnly = std::make_shared<TemporalAddFilter>(a, nullptr, m, true, 0.5f);
    EXPECT_EQ(maskOnly->inputs.size(), 2u);
    EXPECT_EQ(maskOnly->inputs[1], m);
    EXPECT_STREQ(maskOnly->name(), "TemporalAdd2");

    auto mult = std::make_shared<TemporalAddFilter>(a, b, m, true, 0.5f);
    auto plain = std::make_shared<TemporalAddFilter>(a, b, m, false, 0.5f);
    EXPECT_STREQ(mult->name(), "TemporalMultAddMask");
    EXPECT_STREQ(plain->name(), "TemporalAddMask");

    // Parameters decide equality, so the rewrite never merges different steps.
    auto two = std::make_shared<TemporalAddFilter>(a, b, 0.5f);
    // Same inputs and weight as two, but with multiply off. Both have the name TemporalAdd2, so
    // the flag has to be compared as well as the name.
    auto twoOff = std::make_shared<TemporalAddFilter>(a, b, nullptr, false, 0.5f);
    auto twoOther = std::make_shared<TemporalAddFilter>(a, b, 0.25f);
    auto twoSame = std::make_shared<TemporalAddFilter>(a, b, 0.5f);
    EXPECT_TRUE(two->equals(*twoSame));
    EXPECT_FALSE(two->equals(*twoOff));
    EXPECT_FALSE(two->equals(*twoOther));
    auto nan1 = std::make_shared<TemporalAddFilter>(a, b, kNaN);
    auto nan2 = std::make_shared<TemporalAddFilter>(a, b, kNaN);
    EXPECT_FALSE(nan1->equals(*nan2));
    // Both weights are 0.5, so the difference lies in the form and the inputs.
    EXPECT_FALSE(two->equals(*one));

    // Image access: float for the output and input 1; input 0 float only for the plain
    // masked add.
    EXPECT_EQ(plain->imageAccess(-1), 1);
    EXPECT_EQ(plain->imageAccess(0), 1);
    EXPECT_EQ(mult->imageAccess(0), 2);
    EXPECT_EQ(mult->imageAccess(1), 1);
    EXPECT_EQ(mult->imageAccess(2), 2);
    EXPECT_EQ(two->imageAccess(0), 2);

    PixelFormat u8;
    u8.type = 0;
    u8.channels = 4;
    u8.order = 57;
    // Built from u8 by changing the type alone, so the expectations below also require channels
    // and order to pass through unchanged.
    const PixelFormat fl = [&] {
        PixelFormat p = u8;
        p.type = 5;
        return p;
    }();
    // Each question passes the 8-bit format, so a float answer can only come from the node's own
    // rule for that input.
    EXPECT_EQ(one->inputFormat(u8, 0), u8);
    EXPECT_EQ(two->inputFormat(u8, 0), u8);
    EXPECT_EQ(two->inputFormat(u8, 1), fl);
    EXPECT_EQ(mult->inputFormat(u8, 0), u8);
    EXPECT_EQ(mult->inputFormat(u8, 1), fl);
    EXPECT_EQ(mult->inputFormat(u8, 2), u8);
    EXPECT_EQ(plain->inputFormat(u8, 0), fl);
    EXPECT_EQ(plain->inputFormat(u8, 1), fl);
    EXPECT_EQ(plain->inputFormat(u8, 2), u8);
    EXPECT_EQ(two->outputFormat(u8), fl);
    EXPECT_EQ(two->fusionKind(), 3);
    // Either input's memory may serve as the output, which the in-place rendering test further
    // down relies on for the running sum.
    EXPECT_TRUE(two->supportsInPlace(0) && two->supportsInPlace(1));

    std::vector<KernelArgument> args;
    two->kernelArguments(args);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_STREQ(args[0].name, "w");
    EXPECT_EQ(args[0].type, 1);
    EXPECT_EQ(args[0].values[0].f, 0.5f);
}

// A driver that is not the OpenCL driver, whatever it answers (here: thread-safe).
int answerThreadSafe(Vek::GPGPU::Host *, void *, int number, void *) {
    // Answers 1 to the one query and -1 to all others, so it is a working driver as far as thread
    // safety goes and still must not receive OpenCL source.
    return number == Vek::GPGPU::DriverQuery::ThreadSafe ? 1 : -1;
}

TEST(TemporalFilters, ProgramSourceOnlyOnOpenCl) {
    Frames f;
    auto a = std::make_shared<TestLeaf>(f.frame(8));
    auto b = std::make_shared<TestLeaf>(f.frame(32));
    const Driver &openCl = Vek::GPGPU::openCLDriver();
    const Driver other{.query = answerThreadSafe};
    auto ctx = std::make_shared<GPGPUContext>();
    // With the context enabled, an empty answer below can be put down to the driver and not to a
    // switched-off context.
    ctx->disabled = false;
    PixelFormat format;

    // Each node is paired with the name expected for both its program and its kernel. Leaves are
    // shared between the nodes because nothing is rendered here.
    std::vector<std::pair<FilterBase::Ptr, const char *>> nodes = {
        {std::make_shared<TemporalAddFilter>(a, 1.0f), "TemporalAdd1"},
        {std::make_shared<TemporalAddFilter>(a, b, 1.0f), "TemporalAdd2"},
        {std::make_shared<TemporalAddFilter>(a, b, a, true, 1.0f), "TemporalMultAddMask"},
        {std::make_shared<TemporalSubtractFilter>(a, b), "TemporalSubtract"},
        {std::make_shared<TemporalUnmultFilter>(a, b), "TemporalUnmult"},
        {std::make_shared<TemporalBlendFilter>(a, b, a, 0.5f), "TemporalBlend"},
    };
    for (auto &[node, kernel] : nodes) {
        // An empty name means there is no program. Each node is asked three times: without a
        // context, with the foreign driver, and with the OpenCL driver.
        EXPECT_TRUE(node->programSource(f.t.host, nullptr, format).name.empty()) << kernel;
        // Must be set again on each turn, since the turn before leaves the shared context on the
        // OpenCL driver.
        ctx->driver = &other;
        EXPECT_TRUE(node->programSource(f.t.host, ctx, format).name.empty()) << kernel;
        ctx->driver = &openCl;
        const ProgramSource s = node->programSource(f.t.host, ctx, format);
        EXPECT_EQ(s.name, kernel);
        EXPECT_EQ(s.kernel, kernel);
        EXPECT_NE(s.table, nullptr) << kernel;
    }
}

// ---- The detect-motion rewrite ----------------------------------------------------------

// Stands in for the motion-detection node: named "detectMotion" until told to take over the
// multiply-add.
class MotionStandIn final : public Filter, public MultAddTarget {
public:
    MotionStandIn(const FilterBase::Ptr &a, const FilterBase::Ptr &b) {
        addInput(a);
        addInput(b);
    }
    // Records what the rewrite hands over, so a test can read back both the flag and the weight.
    bool multAdd = false;
    float w = 0;
    void setMultAdd(bool on, float weight) override {
        multAdd = on;
        w = weight;
    }
    bool multAddOn() const override { return multAdd; }
    // The name follows the flag, so a test can see from it whether the rewrite took place.
    const char *name() override { return multAdd ? "TemporalMultAddDetectMotion" : "detectMotion"; }
    // Equality is identity, so merging of equal nodes cannot replace the instance the tests hold
    // on to.
    bool equals(FilterBase &other) override { return &other == this; }
    // Left empty because the rewrite graphs are optimised and inspected but never rendered.
    void processBand(const Rect &, std::uintptr_t) override {}
};

// Every input edge is listed once in the input's consumers, and nothing more.
void expectSymmetric(const std::vector<FilterBase *> &nodes) {
    // Compares counts instead of mere presence, so a node that reads the same input twice must be
    // listed twice among that input's consumers. Only the nodes passed in have their input edges
    // checked.
    for (FilterBase *n : nodes)
        for (const auto &in : n->inputs) {
            const auto edges = std::count_if(n->inputs.begin(), n->inputs.end(),
                                             [&](const FilterBase::Ptr &p) { return p == in; });
            const auto listed = std::count(in->consumers.begin(), in->consumers.end(), n);
            EXPECT_EQ(edges, listed) << n->name() << " -> " << in->name();
        }
}

// The graph the rewrite looks for: Unmult reads the frame and the sum, the motion node reads the
// frame and Unmult, and the masked add reads the frame, the sum and the motion node as its mask.
// The members below use f, so it has to come first.
struct RewriteGraph {
    Frames f;
    FilterBase::Ptr frame = std::make_shared<TestLeaf>(f.frame(8));
    FilterBase::Ptr sum = std::make_shared<PixelNode>("Sum", std::vector<FilterBase::Ptr>{std::make_shared<TestLeaf>(f.frame(32))});
    std::shared_ptr<TemporalUnmultFilter> unmult;
    std::shared_ptr<MotionStandIn> motion;
    std::shared_ptr<TemporalAddFilter> add;
    FilterBase::Ptr root = FilterBase::makeRoot();

    // unmultFirst swaps the motion node's two inputs, and unmultSwapped swaps those of the Unmult
    // node. The first swap must not stop the rewrite, while the second must.
    RewriteGraph(bool unmultFirst, bool multiply, bool unmultSwapped = false) {
        unmult = unmultSwapped ? std::make_shared<TemporalUnmultFilter>(sum, frame)
                               : std::make_shared<TemporalUnmultFilter>(frame, sum);
        motion = unmultFirst ? std::make_shared<MotionStandIn>(unmult, frame)
                             : std::make_shared<MotionStandIn>(frame, unmult);
        // 0.375 is exact in binary, so the weight can be compared with plain equality after it has
        // been passed on.
        add = std::make_shared<TemporalAddFilter>(frame, sum, motion, multiply, 0.375f);
        root->addInput(add);
    }
};

TEST(TemporalAddFilter, DetectMotionRewriteTakesTheMaskedStep) {
    for (bool unmultFirst : {false, true}) {
        RewriteGraph g(unmultFirst, true);
        FilterBase::optimiseGraph(g.root);
        // The masked add is gone from the root and the motion node stands in its place, carrying
        // the weight.
        ASSERT_EQ(g.root->inputs.at(0), g.motion) << "Unmult first: " << unmultFirst;
        EXPECT_STREQ(g.motion->name(), "TemporalMultAddDetectMotion");
        EXPECT_EQ(g.motion->w, 0.375f);
        ASSERT_EQ(g.motion->inputs.size(), 2u);
        // Whichever side the Unmult node was on, the inputs end up as the frame first and the
        // running sum second.
        EXPECT_EQ(g.motion->inputs[0], g.frame);
        EXPECT_EQ(g.motion->inputs[1], g.sum);
        // Replacing nodes and inputs has to update both directions of each edge; a consumer entry
        // left behind or entered twice would show up here.
        expectSymmetric({g.root.get(), g.motion.get(), g.sum.get()});
        // The Unmult node no longer feeds the motion node.
        EXPECT_EQ(std::count(g.unmult->consumers.begin(), g.unmult->consumers.end(), g.motion.get()), 0);
    }
}

TEST(TemporalAddFilter, DetectMotionRewriteLeavesOtherGraphsAlone) {
    {
        RewriteGraph g(false, false); // multiply off
        FilterBase::optimiseGraph(g.root);
        EXPECT_EQ(g.root->inputs.at(0), g.add);
        EXPECT_STREQ(g.motion->name(), "detectMotion");
    }
    {
        RewriteGraph g(false, true, true); // the Unmult node's inputs the other way round
        FilterBase::optimiseGraph(g.root);
        EXPECT_EQ(g.root->inputs.at(0), g.add);
        EXPECT_STREQ(g.motion->name(), "detectMotion");
    }
    {
        RewriteGraph g(false, true); // the mask is read by another node too
        auto other = std::make_shared<PixelNode>("Other", std::vector<FilterBase::Ptr>{g.motion});
        // Hanging the second reader on the root makes it part of the graph being optimised. If the
        // motion node took over the multiply-add, this reader would receive a sum where it expects
        // the mask.
        g.root->addInput(other);
        FilterBase::optimiseGraph(g.root);
        EXPECT_EQ(g.root->inputs.at(0), g.add);
        EXPECT_STREQ(g.motion->name(), "detectMotion");
        // A refused rewrite must also leave the edges as they were, so all nodes around the mask
        // are checked.
        expectSymmetric({g.root.get(), g.add.get(), g.motion.get(), other.get(), g.unmult.get()});
    }
    {
        RewriteGraph g(false, true); // the motion node already does a multiply-add of its own
        // The weight differs from the graph's 0.375, so the check for 0.5 below would reveal an
        // overwritten value.
        g.motion->setMultAdd(true, 0.5f);
        FilterBase::optimiseGraph(g.root);
        EXPECT_EQ(g.root->inputs.at(0), g.add);
        EXPECT_EQ(g.motion->w, 0.5f);
        ASSERT_EQ(g.motion->inputs.size(), 2u);
        EXPECT_EQ(g.motion->inputs[0], g.frame);
        EXPECT_EQ(g.motion->inputs[1], g.unmult);
    }
}

// ---- In place ---------------------------------------------------------------------------

// The running sum comes from a node that cannot fuse, so it renders straight into the
// destination's memory and the temporal node then works over it in place.
TEST(TemporalFilters, InPlaceOverTheRunningSumEqualsOutOfPlace) {
    for (bool subtract : {false, true}) {
        Frames f;
        auto frame = f.frame(8);
        auto sumLayer = f.frame(32);
        // Hands the source node back through the reference parameter, because the test has to hook
        // into it after the graph is built.
        const auto build = [&](std::shared_ptr<PixelNode> &source) -> FilterBase::Ptr {
            source = std::make_shared<PixelNode>("Copy", std::vector<FilterBase::Ptr>{std::make_shared<TestLeaf>(sumLayer)});
            // Keeps the copy node out of any fused run, so that it renders as a step of its own.
            source->kind = 0;
            auto leaf = std::make_shared<TestLeaf>(frame);
            if (subtract)
                return std::make_shared<TemporalSubtractFilter>(leaf, source);
            return std::make_shared<TemporalAddFilter>(leaf, source, 0.625f);
        };
        // Out of place: the sum as a leaf.
        auto leafSum = std::make_shared<TestLeaf>(sumLayer);
        // Reading the sum from a leaf leaves it in its own layer, so this render gives the values
        // the in-place run has to match.
        FilterBase::Ptr reference =
            subtract ? FilterBase::Ptr(std::make_shared<TemporalSubtractFilter>(std::make_shared<TestLeaf>(frame), leafSum))
                     : std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(frame), leafSum, 0.625f);
        const auto expected = layerBytes(*f.render(*reference));

        std::shared_ptr<PixelNode> source;
        FilterBase::Ptr node = build(source);
        std::uint8_t *sourceMemory = nullptr;
        // Runs while the source node renders and notes where its output lies at that moment.
        source->onBand = [&](const Rect &, std::uintptr_t) { sourceMemory = source->outputLayer->data(); };
        auto out = f.t.makeLayer(f.r, 32);
        renderToLayer(*node, f.t.host, out.get());
        // Matching addresses prove the in-place path was taken. Without this check the byte
        // comparison could pass on a render that used a separate buffer.
        EXPECT_EQ(sourceMemory, out->data()) << "the running sum was not rendered into the output";
        EXPECT_EQ(layerBytes(*out), expected) << (subtract ? "TemporalSubtract" : "TemporalAdd2");
    }
}

// The masked forms take their instance from the right layer: the plain masked add from its
// mask (its other inputs are float), the multiplying one from the frame.
TEST(TemporalAddFilter, MaskedFormsRenderAsTheirKernels) {
    for (bool multiply : {false, true}) {
        Frames f;
        // The plain form reads input 0 as float and the multiplying form reads it as an 8-bit
        // frame, so the layer has to follow the flag.
        auto in0 = multiply ? f.frame(8) : f.frame(32);
        auto in1 = f.frame(32);
        auto mask = f.frame(8);
        auto node = std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(in0), std::make_shared<TestLeaf>(in1),
                                                        std::make_shared<TestLeaf>(mask), multiply, 0.75f);
        auto out = f.render(*node);
        auto expected = f.t.makeLayer(f.r, 32);
        Vek::Image::Progress progress;
        // Both forms use the 8-bit instance, although for the plain one the mask is the sole 8-bit
        // layer. Taking the instance from input 0 would pick the wrong one there.
        Vek::Kernels::temporalAddMask(FormatSuffix::U8R0, imageRefOf(*expected), imageRefOf(*in0), imageRefOf(*in1),
                                      imageRefOf(*mask), f.r, progress, 0.75f, multiply);
        EXPECT_EQ(layerBytes(*out), layerBytes(*expected)) << (multiply ? "TemporalMultAddMask" : "TemporalAddMask");
    }
}

// ---- Blend ------------------------------------------------------------------------------

TEST(TemporalBlendFilter, WorkedPixelAndMissingStrength) {
    Frames f;
    auto base = f.t.makeLayer(f.r, 8);
    auto blend = f.t.makeLayer(f.r, 32);
    // The strength image covers only the left part of the band: elsewhere it reads as zero.
    const Rect strengthRect{0, 0, 10, 9};
    // Ten columns wide where the other layers have 23, so columns 10 to 22 fall outside it.
    auto strength = f.t.makeLayer(strengthRect, 8);
    for (std::int64_t y = 0; y < 9; ++y)
        for (std::int64_t x = 0; x < 23; ++x) {
            // The bytes give 1, 0 and about 0.502 as colours, which are the two ends and a value
            // that is not exact in binary.
            const std::uint8_t b[4] = {255, 0, 128, 77};
            std::memcpy(base->pixelAddress(x, y), b, 4);
            const float v[4] = {0.5f, 0.5f, 0.5f, 1.0f};
            std::memcpy(blend->pixelAddress(x, y), v, 16);
            if (x < 10) {
                // The strength comes from the alpha, 255, which counts as 1. The colour bytes 1, 2
                // and 3 differ so that reading any of them instead would change the result
                // visibly.
                const std::uint8_t s[4] = {1, 2, 3, 255};
                std::memcpy(strength->pixelAddress(x, y), s, 4);
            }
        }
    auto node = std::make_shared<TemporalBlendFilter>(std::make_shared<TestLeaf>(base), std::make_shared<TestLeaf>(blend),
                                                      std::make_shared<TestLeaf>(strength), 0.5f);
    auto out = f.render(*node);
    // The factor is strength alpha 1 times the node's 0.5. Channel 2 gives (0.5 - 0.50196) * 0.5 +
    // 0.50196 = 0.50098. It is written in this order because the result is compared exactly.
    const float third = (0.5f - 128.0f / 255.0f) * 0.5f + 128.0f / 255.0f;
    for (std::int64_t y = 0; y < 9; ++y)
        for (std::int64_t x = 0; x < 23; ++x) {
            float got[4];
            std::memcpy(got, out->pixelAddress(x, y), 16);
            if (x < 10) {
                // Base 1 moves halfway to 0.5 and gives 0.75; base 0 moves halfway up and gives
                // 0.25.
                EXPECT_EQ(got[0], 0.75f);
                EXPECT_EQ(got[1], 0.25f);
                EXPECT_EQ(got[2], third);
                EXPECT_FLOAT_EQ(got[2], 0.50098038f);
            } else { // k = 0: the base's colour scaled by the blend's alpha
                EXPECT_EQ(got[0], 1.0f);
                EXPECT_EQ(got[1], 0.0f);
                EXPECT_EQ(got[2], 128.0f / 255.0f);
            }
            // The alpha is 1 in both parts, in line with the blend image and not with the base,
            // whose 77 would give about 0.302.
            EXPECT_EQ(got[3], 1.0f);
        }

    // Built from new leaves over the same layers, so equality here cannot depend on sharing input
    // nodes.
    auto same = std::make_shared<TemporalBlendFilter>(std::make_shared<TestLeaf>(base), std::make_shared<TestLeaf>(blend),
                                                      std::make_shared<TestLeaf>(strength), 0.5f);
    auto other = std::make_shared<TemporalBlendFilter>(std::make_shared<TestLeaf>(base),
                                                       std::make_shared<TestLeaf>(blend),
                                                       std::make_shared<TestLeaf>(strength), 0.25f);
    EXPECT_TRUE(node->equals(*same));
    EXPECT_FALSE(node->equals(*other));
}

TEST(TemporalFilters, LayersOfAnotherLayoutThanTheKernelReadsAreRefused) {
    Frames f;
    auto frame = f.frame(8);
    auto notFloat = f.frame(8); // where the running sum must be float
    auto node = std::make_shared<TemporalAddFilter>(std::make_shared<TestLeaf>(frame),
                                                    std::make_shared<TestLeaf>(notFloat), 1.0f);
    auto out = f.t.makeLayer(f.r, 32);
    // The output is float as the node requires, so the refusal comes from the 8-bit running sum.
    // Reading that layer as floats would run past its rows, since its pixels are a quarter of the
    // size.
    EXPECT_THROW(renderToLayer(*node, f.t.host, out.get()), Vek::Exception);
    auto unmult = std::make_shared<TemporalUnmultFilter>(std::make_shared<TestLeaf>(frame),
                                                         std::make_shared<TestLeaf>(notFloat));
    // The Unmult node writes 8-bit pixels, so it gets an 8-bit output here and its second input is
    // again the one layer of the wrong layout.
    auto out8 = f.t.makeLayer(f.r, 8);
    EXPECT_THROW(renderToLayer(*unmult, f.t.host, out8.get()), Vek::Exception);
}

} // namespace
