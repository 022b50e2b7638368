/*
 * Runs a filter over small layers and inspects the arguments its bands would hand to a kernel. A
 * probe subclass stores them from processBand instead of computing pixels, and processCpu drives
 * it with layers passed as an array. One test compares the stored values with the layers field by
 * field; the other goes through combinations of formats and input rules, some of which must be
 * refused with an exception.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "graph/Filter.h"
#include "graph/LayerFormat.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;

// A filter whose bands only collect their kernel arguments.
class ArgumentProbe final : public Filter {
public:
    // The stub nodes only give the filter the right number of inputs; the layers come from the
    // array passed to processCpu.
    ArgumentProbe(std::size_t inputCount, InputRule rule) : rule_(rule) {
        for (std::size_t i = 0; i < inputCount; ++i)
            addInput(std::make_shared<Vek::Test::PixelNode>("in", std::vector<FilterBase::Ptr>{}));
    }
    const char *name() override { return "probe"; }
    // Bands with another context still go through the same checks, but leave seen alone, so that
    // it keeps the arguments of context 0.
    void processBand(const Rect &band, std::uintptr_t context) override {
        BandArguments a = bandArguments(band, context, "probe", rule_);
        if (context == 0)
            seen = a;
    }
    // Stays empty until a band of context 0 has got its arguments without an exception, so testing
    // it also shows that such a band ran.
    std::optional<BandArguments> seen;

private:
    InputRule rule_;
};

TEST(FilterHelper, MarshalsOutputInputsBandAndProgress) {
    TestHost t(1);
    // The style shows up in the expected suffix U16W32768R2: 16 bits, white level 32768 and the
    // channel order starting at 2. The negative stride must be passed on with its sign.
    LayerStyle bgra;
    bgra.order = std::array<unsigned, 4>{2, 1, 0, 3};
    bgra.negativeStride = true;
    bgra.whiteLevel = 32768;
    // The bounds start at a negative x: from -3 to 17 is 20 wide, from 2 to 9 is 7 high. They must
    // reach the kernel unshifted.
    auto out = t.makeLayer({-3, 2, 17, 9}, 16, bgra);
    auto in0 = t.makeLayer({0, 0, 20, 20}, 16, bgra);
    auto empty = t.makeLayer({5, 5, 5, 5}, 16, bgra);
    ArgumentProbe probe(3, Filter::InputRule::SameFormat);
    // The three inputs differ in kind: one with pixels, one whose bounds have no area, and one
    // null. The last two must not fail the SameFormat rule, as they have no pixels to compare.
    Layer *inputs[3] = {in0.get(), empty.get(), nullptr};
    probe.processCpu(t.host, out.get(), inputs);

    ASSERT_TRUE(probe.seen);
    const BandArguments &a = *probe.seen;
    EXPECT_EQ(a.output.format, FormatSuffix::U16W32768R2);
    EXPECT_EQ(a.output.ref.base, out->data());
    EXPECT_EQ(a.output.ref.rowStride, out->rowBytes());
    EXPECT_LT(a.output.ref.rowStride, 0);
    EXPECT_EQ(a.output.ref.bounds, out->dataRect());
    EXPECT_EQ(a.band, out->dataRect()); // one worker: one band, the whole output
    ASSERT_EQ(a.inputs.size(), 3u);
    EXPECT_TRUE(a.inputs[0].hasPixels());
    EXPECT_EQ(a.in(0).base, in0->data());
    EXPECT_EQ(a.inputs[0].format, a.output.format);
    EXPECT_FALSE(a.inputs[1].hasPixels()); // no pixels: read as zero
    EXPECT_FALSE(a.inputs[2].hasPixels()); // no layer at all
    EXPECT_EQ(a.in(7).base, nullptr);      // past the inputs: empty too
    EXPECT_EQ(a.progress.host(), &t.host);
    EXPECT_EQ(a.progress.context(), 0u);
}

TEST(FilterHelper, RefusesWhatAKernelCannotTake) {
    struct Case {
        const char *what;
        int outDepth, inDepth;
        Filter::InputRule rule;
        bool inputTexture;
        int fakeOutDepth; // 0: leave; else the depth the output claims
        bool throws;
    } cases[] = {
        {"same format", 8, 8, Filter::InputRule::SameFormat, false, 0, false},
        {"other depth, same format asked", 8, 32, Filter::InputRule::SameFormat, false, 0, true},
        {"other depth, pixel size asked", 8, 32, Filter::InputRule::SamePixelSize, false, 0, true},
        {"other depth, any format", 8, 32, Filter::InputRule::AnyFormat, false, 0, false},
        {"input on a texture", 8, 8, Filter::InputRule::AnyFormat, true, 0, true},
        {"unsupported output depth", 8, 8, Filter::InputRule::AnyFormat, false, 64, true},
        {"depth says float, pixels are bytes", 8, 8, Filter::InputRule::AnyFormat, false, 32, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost t(2);
        auto out = t.makeLayer({0, 0, 8, 4}, c.outDepth, LayerStyle{.fill = 0x5A});
        // The depth is changed after the layer was made, so its pixels are still stored with
        // outDepth bits while it claims 64 or 32.
        if (c.fakeOutDepth)
            out->implement().bitDepth = c.fakeOutDepth; // a layer no wrapper check has seen
        LayerStyle inStyle;
        inStyle.texture = c.inputTexture;
        auto in = t.makeLayer({0, 0, 8, 4}, c.inDepth, inStyle);
        ArgumentProbe probe(1, c.rule);
        Layer *inputs[1] = {in.get()};
        // A refusal has to reach the caller of processCpu as Vek::Exception, with two workers as
        // well.
        if (c.throws) {
            EXPECT_THROW(probe.processCpu(t.host, out.get(), inputs), Vek::Exception);
        } else {
            probe.processCpu(t.host, out.get(), inputs);
            ASSERT_TRUE(probe.seen);
            // The reported format is the input's own: under AnyFormat a 32-bit input stays 32-bit
            // beside an 8-bit output.
            EXPECT_EQ(probe.seen->inputs[0].format, *selectFormat(*in));
        }
    }
}

} // namespace
