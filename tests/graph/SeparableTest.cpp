/*
 * Checks how a two-pass CPU filter is cut into bands, using a box sum split into a row pass and a
 * column pass. Each band logs its pass, its rectangle, the extent of the layer it writes and a
 * start number, and the tests read that log once the run has returned. The first test renders
 * through the graph and compares the pixels with a directly computed 5 by 7 sum. The second calls
 * processCpu itself with different pass modes and checks band counts and progress statistics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "graph/FilterSeparable.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::loadSample;
using Vek::Test::storeSample;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// A box sum: 5 wide along rows in the first pass, 7 high along columns in the second.
class BoxSum final : public FilterSeparable {
public:
    explicit BoxSum(const FilterBase::Ptr &in) { addInput(in); }

    struct Band {
        int pass;
        Rect band;
        Rect target;
        int sequence;
    };
    // Guards bands, which the worker threads append to concurrently; the tests read it without the
    // lock after rendering.
    std::mutex mutex;
    std::vector<Band> bands;
    std::atomic<int> sequence{0};

    const char *name() override { return "BoxSum"; }
    Rect inputRegion(const Rect &region, int input) override {
        // Two extra columns and three extra rows on each side: output {0, 0, 37, 23} needs input
        // {-2, -3, 39, 26}.
        return grownInputRegion(region, Rect{-2, -3, 2, 3}, input);
    }

    void processBand(const Rect &band, std::uintptr_t) override {
        record(1, band);
        const Rect d = outputLayer->dataRect();
        // Only the rows come from the band; the columns span the whole target. The second pass
        // takes both from its band, since it is split by columns.
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = d.x0; x < d.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    // Samples outside the input's data rectangle read as 0, so sums near an edge
                    // simply have fewer terms.
                    for (int dx = -2; dx <= 2; ++dx)
                        v += loadSample(*inputLayers[0], x + dx, y, c);
                    storeSample(*outputLayer, x, y, c, v);
                }
    }
    void processSecondPassBand(const Rect &band, std::uintptr_t) override {
        record(2, band);
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = band.x0; x < band.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    for (int dy = -3; dy <= 3; ++dy)
                        v += loadSample(*inputLayers[0], x, y + dy, c);
                    // Sums can exceed 1, which only a float layer keeps; storeSample clamps 8-bit
                    // values.
                    storeSample(*outputLayer, x, y, c, v);
                }
    }
    void dispatchFirstPass(Host &, GPGPULayer &, void *, void *const *) override {}
    void dispatchSecondPass(Host &, GPGPULayer &, void *, void *const *) override {}

private:
    void record(int pass, const Rect &band) {
        // Drawn before the lock is taken, so the order of entries in bands may differ from their
        // numbers. Compare sequence, not position.
        const int s = sequence++;
        std::lock_guard lock(mutex);
        bands.push_back({pass, band, outputLayer->dataRect(), s});
    }
};

TEST(Separable, IntermediateSpansOutputColumnsAndNeededRowsRowsThenColumns) {
    TestHost t(8);
    auto in = t.makeLayer({-10, -10, 60, 50}, 32);
    // Small whole numbers keep every 35-term sum exact in float, so the exact comparison below
    // holds whatever the order of addition.
    for (std::int64_t y = -10; y < 50; ++y)
        for (std::int64_t x = -10; x < 60; ++x)
            for (int c = 0; c < 4; ++c)
                Vek::Test::floatAt(*in, x, y, c) = float((x * 3 + y * 5 + c) % 11);
    auto node = std::make_shared<BoxSum>(std::make_shared<TestLeaf>(in));
    const Rect outRect{0, 0, 37, 23};
    auto out = t.makeLayer(outRect, 32);
    renderToLayer(*node, t.host, out.get());

    // The start values lose against any recorded number, so the first band of each pass replaces
    // them.
    int firstPassBands = 0, secondPassBands = 0, lastFirst = -1, firstSecond = 1 << 30;
    for (const auto &b : node->bands) {
        if (b.pass == 1) {
            ++firstPassBands;
            EXPECT_EQ(b.target, (Rect{0, -3, 37, 26})); // output columns, rows the second pass needs
            lastFirst = std::max(lastFirst, b.sequence);
        } else {
            ++secondPassBands;
            EXPECT_EQ(b.target, outRect);
            // Second-pass bands are column strips, so each covers the full output height.
            EXPECT_EQ(b.band.y0, 0);
            EXPECT_EQ(b.band.y1, 23);
            firstSecond = std::min(firstSecond, b.sequence);
        }
    }
    EXPECT_EQ(firstPassBands, 8);
    EXPECT_EQ(secondPassBands, 8);
    EXPECT_LT(lastFirst, firstSecond);

    for (std::int64_t y = 0; y < 23; ++y)
        for (std::int64_t x = 0; x < 37; ++x) {
            float expected = 0;
            for (int dy = -3; dy <= 3; ++dy) {
                float row = 0;
                for (int dx = -2; dx <= 2; ++dx)
                    row += Vek::Test::floatAt(*in, x + dx, y + dy, 1);
                expected += row;
            }
            ASSERT_EQ(Vek::Test::floatAt(*out, x, y, 1), expected) << x << "," << y;
        }
    // Two passes were reported; the intermediate is gone.
    EXPECT_EQ(node->passCount(), 2u);
    EXPECT_EQ(t.bridge.renderStats()->level[0].done, 2u);
    EXPECT_EQ(t.bridge.renderStats()->level[0].total, 2u);
}

TEST(Separable, PassModesAndReporting) {
    TestHost t(4);
    auto in = t.makeLayer({0, 0, 9, 9}, 32);
    auto out = t.makeLayer({0, 0, 9, 9}, 32);
    Layer *inputs[1] = {in.get()};
    auto &level0 = t.bridge.renderStats()->level[0];
    struct Case {
        int mode;
        bool report;
        unsigned passes;
        int firstBands, secondBands;
        std::uint64_t done;
    } cases[] = {
        {1, true, 1, 4, 0, 1},
        {2, true, 1, 0, 4, 1},
        {7, true, 1, 0, 0, 1},
        {0, false, 2, 4, 4, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // A fresh node per case starts with an empty band log.
        auto node = std::make_shared<BoxSum>(std::make_shared<TestLeaf>(in));
        node->passMode = c.mode;
        node->reportPasses = c.report;
        EXPECT_EQ(node->passCount(), c.passes);
        EXPECT_EQ(node->supportsInPlace(0), c.mode == 0);
        // Nonzero start values show whether the run touched the level: a reporting run restarts
        // done and sets total, an unreported one leaves 5 and 9.
        level0 = {5, 9, 3, 0};
        node->processCpu(t.host, out.get(), inputs);
        int first = 0, second = 0;
        for (const auto &b : node->bands)
            (b.pass == 1 ? first : second)++;
        EXPECT_EQ(first, c.firstBands);
        EXPECT_EQ(second, c.secondBands);
        EXPECT_EQ(level0.done, c.done);
        if (c.report)
            EXPECT_EQ(level0.total, c.passes);
        else
            EXPECT_EQ(level0.total, 9u);
    }
    // A held level keeps its total, but the passes still count.
    auto node = std::make_shared<BoxSum>(std::make_shared<TestLeaf>(in));
    // The last value marks the level as held: total stays 40 while done rises from 0 to 2.
    level0 = {0, 40, 1, 1};
    node->processCpu(t.host, out.get(), inputs);
    EXPECT_EQ(level0.total, 40u);
    EXPECT_EQ(level0.done, 2u);
}

} // namespace
