/*
 * Checks how a run of nodes is merged into its last node, the head, and rendered there as one
 * kernel. Stub nodes answer whether they accept a chain name and whether a kernel of a given name
 * exists, and they record what they were asked. Most tests render an unfused graph first and
 * compare its bytes with those of a second graph that may fuse. Rendering can rewrite the graph,
 * so the reference needs nodes of its own. Where fusion is refused or throws, the tests also check
 * that inputs and consumers are as before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "graph/Fusion.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::PixelNode;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

std::shared_ptr<PixelNode> pixel(const std::string &name, std::vector<FilterBase::Ptr> ins, float w, float b) {
    return std::make_shared<PixelNode>(name, std::move(ins), w, b);
}

// The order of the members matters: the host and the rectangle are initialised first because the
// two layers are made from them.
struct Images {
    TestHost t;
    Rect r{0, 0, 29, 13};
    std::shared_ptr<Layer> in0 = t.makeLayer(r, 32);
    std::shared_ptr<Layer> in1 = t.makeLayer(r, 32);
    Images() {
        for (std::int64_t y = 0; y < r.y1; ++y)
            for (std::int64_t x = 0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    // One image varies with x and the other with y, so swapped inputs would show.
                    // The values are multiples of 1/8 or 1/2 and exact in float: x 3, channel 1
                    // gives 0.5 here, and y 3, channel 1 gives 1.0 in the second image.
                    Vek::Test::floatAt(*in0, x, y, c) = float(x + c) * 0.125f;
                    Vek::Test::floatAt(*in1, x, y, c) = float(y - c) * 0.5f;
                }
    }
    // Renders into a new layer and collects the bytes pixel by pixel, so padding between rows
    // stays out of the comparison. The call may fuse the node as a side effect.
    std::vector<std::uint8_t> render(FilterBase &node) {
        auto out = t.makeLayer(r, 32);
        renderToLayer(node, t.host, out.get());
        std::vector<std::uint8_t> bytes;
        for (std::int64_t y = 0; y < r.y1; ++y)
            for (std::int64_t x = 0; x < r.x1; ++x) {
                auto p = Vek::Test::pixelBytes(*out, x, y);
                bytes.insert(bytes.end(), p.begin(), p.end());
            }
        return bytes;
    }
};

std::vector<FilterBase *> raw(const std::vector<FilterBase::Ptr> &v) {
    std::vector<FilterBase *> out;
    for (auto &p : v)
        out.push_back(p.get());
    return out;
}

TEST(Fusion, TwoNodeRunBecomesOneKernel) {
    Images im;
    // Unfused reference: the same graph whose head has no fused kernel.
    auto ref1 = pixel("TemporalAdd1", {std::make_shared<TestLeaf>(im.in1)}, 0.5f, 0.25f);
    auto ref = pixel("TemporalAdd2", {std::make_shared<TestLeaf>(im.in0), ref1}, 2.0f, 1.0f);
    const auto expected = im.render(*ref);
    EXPECT_FALSE(ref->isFused());
    // Without fusion the inner node renders by itself, once.
    EXPECT_EQ(ref1->processed.load(), 1);

    auto l0 = std::make_shared<TestLeaf>(im.in0);
    auto l1 = std::make_shared<TestLeaf>(im.in1);
    auto member = pixel("TemporalAdd1", {l1}, 0.5f, 0.25f);
    auto head = pixel("TemporalAdd2", {l0, member}, 2.0f, 1.0f);
    // The name follows the walk: the head, its first input as layer0, the member, then the
    // member's own input as layer1. The stub has a fused kernel only under this exact name.
    head->fusedKernel = "TemporalAdd2_layer0_TemporalAdd1_layer1";
    EXPECT_EQ(im.render(*head), expected);

    EXPECT_TRUE(head->isFused());
    EXPECT_EQ(head->chainName, "TemporalAdd2_layer0_TemporalAdd1_layer1");
    // Acceptance is asked before the member's inputs are visited, so the name asked about ends at
    // the member and has no layer1 yet.
    EXPECT_EQ(head->askedChains, (std::vector<std::string>{"TemporalAdd2_layer0_TemporalAdd1"}));
    EXPECT_EQ(raw(head->inputs), (std::vector<FilterBase *>{l0.get(), l1.get()}));
    ASSERT_EQ(head->fusedMembers.size(), 2u);
    // Members are held weakly, with the head itself last. The saved inputs own their nodes, so
    // they keep the member alive while no input edge leads to it.
    EXPECT_EQ(head->fusedMembers[0].lock(), member);
    EXPECT_EQ(head->fusedMembers[1].lock().get(), head.get());
    EXPECT_EQ(raw(head->savedInputs), (std::vector<FilterBase *>{l0.get(), member.get()}));
    EXPECT_TRUE(member->inputs.empty());
    EXPECT_TRUE(member->consumers.empty());
    EXPECT_EQ(l1->consumers, (std::vector<FilterBase *>{head.get()}));
    // Neither node may run its ordinary pass; the work shows only in the head's count of fused
    // passes.
    EXPECT_EQ(member->processed.load(), 0);
    EXPECT_EQ(head->processed.load(), 0);
    EXPECT_EQ(head->processedFused.load(), 1);
    // The progress total counts the fused graph: one pass for the whole run.
    EXPECT_EQ(im.t.bridge.renderStats()->level[1].total, 1u);

    // Dissolving restores the graph and the progress total.
    im.t.bridge.renderStats()->level[1].total = 10;
    // One pass becomes two again, so the total grows by the difference: 10 + 2 - 1 = 11.
    head->dissolveChain(im.t.host);
    EXPECT_FALSE(head->isFused());
    EXPECT_EQ(im.t.bridge.renderStats()->level[1].total, 11u);
    EXPECT_EQ(raw(head->inputs), (std::vector<FilterBase *>{l0.get(), member.get()}));
    EXPECT_EQ(raw(member->inputs), (std::vector<FilterBase *>{l1.get()}));
    EXPECT_EQ(member->consumers, (std::vector<FilterBase *>{head.get()}));
    EXPECT_EQ(l1->consumers, (std::vector<FilterBase *>{member.get()}));
    EXPECT_EQ(l0->consumers, (std::vector<FilterBase *>{head.get()}));
    EXPECT_TRUE(member->memberInputs.empty());
    EXPECT_TRUE(head->memberInputs.empty());
}

TEST(Fusion, RunWithoutCpuKernelIsGivenUpUntouched) {
    Images im;
    auto l1 = std::make_shared<TestLeaf>(im.in1);
    auto member = pixel("Sub", {l1}, 1.0f, 0.0f);
    auto head = pixel("Add", {std::make_shared<TestLeaf>(im.in0), member}, 1.0f, 0.0f);
    im.render(*head); // fuseCpu answers false
    EXPECT_FALSE(head->isFused());
    // Empty saved inputs show that the attempt left nothing behind that a later dissolve could
    // wrongly restore.
    EXPECT_TRUE(head->savedInputs.empty());
    EXPECT_EQ(raw(member->inputs), (std::vector<FilterBase *>{l1.get()}));
    EXPECT_EQ(member->processed.load(), 1);
}

TEST(Fusion, MemberReadByARefusedConsumerIsNotFused) {
    // H(X, Y), Y(X): X and Y are fusable, but the head refuses Y. Fusing X alone would
    // leave Y reading a member that lost its inputs.
    Images im;
    auto refX = pixel("X", {std::make_shared<TestLeaf>(im.in0)}, 2.0f, 0.5f);
    auto refY = pixel("Y", {refX}, 3.0f, 0.0f);
    auto refH = pixel("H", {refX, refY}, 1.0f, 0.0f);
    const auto expected = im.render(*refH);

    auto l0 = std::make_shared<TestLeaf>(im.in0);
    auto x = pixel("X", {l0}, 2.0f, 0.5f);
    auto y = pixel("Y", {x}, 3.0f, 0.0f);
    auto h = pixel("H", {x, y}, 1.0f, 0.0f);
    // Refuses chain names that end in _Y. The length test comes first because size() - 2 would
    // wrap around for shorter names.
    h->accept = [](const std::string &chain) { return chain.size() < 2 || chain.substr(chain.size() - 2) != "_Y"; };
    h->fusedKernel = "H_X_layer0_layer1"; // what the run would be called without Y
    EXPECT_EQ(im.render(*h), expected);
    // The walk takes X, names its leaf layer0, refuses Y and makes it layer1. A kernel of that
    // name exists, so only the outside reader of X can stop the fusion.
    EXPECT_FALSE(h->isFused());
    EXPECT_TRUE(h->fusedMembers.empty());
    EXPECT_TRUE(h->savedInputs.empty());
    EXPECT_EQ(raw(x->inputs), (std::vector<FilterBase *>{l0.get()}));
    EXPECT_EQ(raw(y->inputs), (std::vector<FilterBase *>{x.get()}));
    EXPECT_EQ(raw(h->inputs), (std::vector<FilterBase *>{x.get(), y.get()}));
}

TEST(Fusion, SharedInputIsOneChainInputAndNamesAreSanitised) {
    Images im;
    auto l0 = std::make_shared<TestLeaf>(im.in0);
    // The characters of this name that cannot stand in an identifier become underscores, giving
    // Mul_2_x in the chain name.
    auto m = pixel("Mul-2 x", {l0, l0}, 2.0f, 0.0f);
    auto h = pixel("Add", {m, l0}, 1.0f, 0.0f);
    // The same leaf is read three times, twice by the member and once by the head, and is called
    // layer0 each time. After fusion it is therefore a single input of the head.
    h->fusedKernel = "Add_Mul_2_x_layer0_layer0_layer0";
    auto ref =
        pixel("Add",
              {pixel("Mul-2 x", {std::make_shared<TestLeaf>(im.in0), std::make_shared<TestLeaf>(im.in0)}, 2.0f, 0.0f),
               std::make_shared<TestLeaf>(im.in0)},
              1.0f, 0.0f);
    const auto expected = im.render(*ref);
    EXPECT_EQ(im.render(*h), expected);
    EXPECT_TRUE(h->isFused());
    EXPECT_EQ(raw(h->inputs), (std::vector<FilterBase *>{l0.get()}));
    EXPECT_EQ(l0->consumers, (std::vector<FilterBase *>{h.get()}));
    EXPECT_EQ(sanitizeIdentifier("a-b c.9Z"), "a_b_c_9Z");

    // A member reached through two inputs is one member named twice.
    auto l1 = std::make_shared<TestLeaf>(im.in1);
    auto twice = pixel("Sq", {l1}, 0.5f, 0.0f);
    auto top = pixel("Top", {twice, twice}, 1.0f, 0.0f);
    // On the second visit the member's name is repeated but its inputs are not walked again, so
    // layer0 appears once.
    top->fusedKernel = "Top_Sq_layer0_Sq";
    auto refTwice = pixel("Sq", {std::make_shared<TestLeaf>(im.in1)}, 0.5f, 0.0f);
    const auto expectedTwice = im.render(*pixel("Top", {refTwice, refTwice}, 1.0f, 0.0f));
    EXPECT_EQ(im.render(*top), expectedTwice);
    EXPECT_TRUE(top->isFused());
    EXPECT_EQ(top->fusedMembers.size(), 2u);
    EXPECT_EQ(raw(top->inputs), (std::vector<FilterBase *>{l1.get()}));
}

TEST(Fusion, NodesThatCannotFuseStayApart) {
    Images im;
    // A head whose inputs are all leaves forms no run; a non-fusable input is a chain input.
    auto single = pixel("One", {std::make_shared<TestLeaf>(im.in0)}, 1.0f, 0.0f);
    // The kernel exists under the right name, so a false answer can only come from there being no
    // run to fuse.
    single->fusedKernel = "One_layer0";
    EXPECT_FALSE(single->fuseKernels(im.t.host, nullptr, PixelFormat{}));
    EXPECT_FALSE(single->isFused());

    auto opaque = pixel("Opaque", {std::make_shared<TestLeaf>(im.in1)}, 1.0f, 0.0f);
    // Kind 0 makes the node unfit for fusion, so the head reads its result as layer0 instead of
    // taking it in.
    opaque->kind = 0;
    auto head = pixel("Head", {opaque}, 1.0f, 0.0f);
    head->fusedKernel = "Head_layer0";
    EXPECT_FALSE(head->fuseKernels(im.t.host, nullptr, PixelFormat{}));
    // The chain name is kept even though the attempt was given up, which lets the test see how the
    // walk treated the input.
    EXPECT_EQ(head->chainName, "Head_layer0");
}

// A device that binds `images` image arguments and, with `anyRun`, takes any run.
struct FakeDevice {
    int images;
    bool anyRun;
};

int gpuQuery(Vek::GPGPU::Host *, void *device, int number, void *) {
    // The pointer is the context's driverContext, so that field must point at a FakeDevice
    // whenever this query function is used.
    const auto &d = *static_cast<FakeDevice *>(device);
    switch (number) {
    case Vek::GPGPU::DriverQuery::MaxKernelImages:
        return d.images;
    case Vek::GPGPU::DriverQuery::CompilesKernels:
    case Vek::GPGPU::DriverQuery::SwizzledPrograms:
        return d.anyRun ? 1 : -1;
    default:
        return -1;
    }
}

TEST(Fusion, GpuFusionGivesUpWithoutAKernelGenerator) {
    Images im;
    auto l1 = std::make_shared<TestLeaf>(im.in1);
    auto member = pixel("Sub", {l1}, 1.0f, 0.0f);
    auto head = pixel("Add", {std::make_shared<TestLeaf>(im.in0), member}, 1.0f, 0.0f);
    head->fusedKernel = "Add_layer0_Sub_layer1"; // a CPU kernel exists, but this is the GPU path
    static Driver driver{.query = &gpuQuery};
    FakeDevice device{8, true};
    auto ctx = std::make_shared<GPGPUContext>();
    ctx->driver = &driver;
    ctx->driverContext = &device;
    ctx->disabled = false;
    // No null context this time: with a GPU context the CPU kernel named above must not be used as
    // a substitute.
    EXPECT_FALSE(FilterBase::fuseGraph(head, im.t.host, ctx, PixelFormat{}));
    EXPECT_FALSE(head->isFused());
    EXPECT_TRUE(head->askedChains.empty()); // queries CompilesKernels and SwizzledPrograms skip acceptance
    EXPECT_EQ(raw(member->inputs), (std::vector<FilterBase *>{l1.get()}));

    // With three image arguments, a second candidate would need four: it stays outside.
    device = {3, false};
    // The head can take in a, whose two leaves become layer0 and layer1, while b stays outside as
    // layer2. That already uses the three images.
    auto a = pixel("A", {std::make_shared<TestLeaf>(im.in0), std::make_shared<TestLeaf>(im.in1)}, 1.0f, 0.0f);
    auto b = pixel("B", {std::make_shared<TestLeaf>(im.in1)}, 1.0f, 0.0f);
    auto h = pixel("H", {a, b}, 1.0f, 0.0f);
    EXPECT_FALSE(h->fuseKernels(im.t.host, ctx, PixelFormat{}));
    // Only H_A was asked about: the image limit rules b out before its acceptance is asked.
    EXPECT_EQ(h->askedChains, (std::vector<std::string>{"H_A"}));
    EXPECT_EQ(h->chainName, "H_A_layer0_layer1_layer2");
}

TEST(Fusion, NodeThatIsBothMemberAndChainInputIsNotFused) {
    // H(X, Y), Y(X): H takes X on its first visit (as its own input) but refuses it on the
    // second (as Y's input, a longer chain name), so X would be a member and a chain input
    // at once, and render with no inputs.
    Images im;
    auto refX = pixel("X", {std::make_shared<TestLeaf>(im.in0)}, 2.0f, 0.5f);
    auto refY = pixel("Y", {refX}, 3.0f, 0.0f);
    const auto expected = im.render(*pixel("H", {refX, refY}, 1.0f, 0.0f));

    auto l0 = std::make_shared<TestLeaf>(im.in0);
    auto x = pixel("X", {l0}, 2.0f, 0.5f);
    auto y = pixel("Y", {x}, 3.0f, 0.0f);
    auto h = pixel("H", {x, y}, 1.0f, 0.0f);
    // X is accepted as H_X but refused under the longer name that ends in _Y_X. The length test
    // guards the subtraction for short names.
    h->accept = [](const std::string &chain) { return chain.size() < 4 || chain.substr(chain.size() - 4) != "_Y_X"; };
    h->fusedKernel = "H_X_layer0_Y_layer1"; // the run's name with X also read from outside
    EXPECT_EQ(im.render(*h), expected);
    // The order of the questions shows the walk: X, then Y after X's leaf was named layer0, then X
    // again as the input of Y. After that refusal X would also become layer1.
    EXPECT_EQ(h->askedChains, (std::vector<std::string>{"H_X", "H_X_layer0_Y", "H_X_layer0_Y_X"}));
    EXPECT_FALSE(h->isFused());
    EXPECT_TRUE(h->savedInputs.empty());
    EXPECT_EQ(raw(x->inputs), (std::vector<FilterBase *>{l0.get()}));
    EXPECT_EQ(raw(y->inputs), (std::vector<FilterBase *>{x.get()}));
    EXPECT_EQ(raw(h->inputs), (std::vector<FilterBase *>{x.get(), y.get()}));
}

TEST(Fusion, ExceptionDuringTheWalkGivesTheRunUp) {
    // Whichever answer throws, the head is left unfused with its own inputs, and the
    // graph renders as before once the answer stops throwing.
    Images im;
    const auto expected = im.render(*pixel(
        "Add", {std::make_shared<TestLeaf>(im.in0), pixel("Sub", {std::make_shared<TestLeaf>(im.in1)}, 0.5f, 0.25f)},
        2.0f, 1.0f));

    // The three places to throw are the acceptance of a member, the estimate, and the request for
    // the fused CPU kernel.
    enum class Thrower { Accept, Budget, Build };
    for (Thrower where : {Thrower::Accept, Thrower::Budget, Thrower::Build}) {
        SCOPED_TRACE(int(where));
        auto l0 = std::make_shared<TestLeaf>(im.in0);
        auto l1 = std::make_shared<TestLeaf>(im.in1);
        auto member = pixel("Sub", {l1}, 0.5f, 0.25f);
        auto head = pixel("Add", {l0, member}, 2.0f, 1.0f);
        head->fusedKernel = "Add_layer0_Sub_layer1";
        // The callbacks capture this flag by reference, so clearing it later lets the very same
        // nodes try again.
        bool fail = true;
        if (where == Thrower::Accept)
            head->accept = [&fail](const std::string &) -> bool {
                if (fail)
                    throw Vek::Exception("acceptsChain", "failed");
                return true;
            };
        else if (where == Thrower::Budget)
            head->onEstimate = [&fail] {
                if (fail)
                    throw std::bad_alloc();
            };
        else
            head->onFuseCpu = [&fail] {
                if (fail)
                    throw Vek::Exception("fuseCpu", "failed");
            };
        // Any type is accepted because the callbacks throw different ones: Vek::Exception in two
        // cases and std::bad_alloc in the other.
        EXPECT_ANY_THROW(im.render(*head));
        EXPECT_FALSE(head->isFused());
        EXPECT_TRUE(head->savedInputs.empty());
        EXPECT_EQ(raw(head->inputs), (std::vector<FilterBase *>{l0.get(), member.get()}));
        EXPECT_EQ(raw(member->inputs), (std::vector<FilterBase *>{l1.get()}));
        EXPECT_EQ(l1->consumers, (std::vector<FilterBase *>{member.get()}));
        // The second render uses the same head. A failed attempt must not mark it as unfusable, so
        // now it gives the expected bytes and ends up fused.
        fail = false;
        EXPECT_EQ(im.render(*head), expected);
        EXPECT_TRUE(head->isFused());
    }
}

} // namespace
