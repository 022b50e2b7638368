/*
 * Pins down the numbers that control the flow search: which settings a preset and an offset lead
 * to, which pyramid levels a frame gets, and how many patches fit along a side. Both tests are
 * tables run through plain functions without a render, so a wrong level or setting shows up here
 * before it appears as a poor flow.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/Exception.h"
#include "filters/motion/DISParams.h"

namespace {

using namespace Vek::IP;

TEST(DISParams, PresetsOffsetsAndOutOfRangePresets) {
    struct Case {
        int preset, offset;
        DISParams expected;
    } cases[] = {
        {0, 0, {}}, {0, 1, {}}, {1, 0, {}}, {2, 0, {}}, {0, 2, {}}, {1, 3, {}}, {3, 0, {}}, {-1, 5, {}},
    };
    // Fills in the four integers that depend on the case; the refinement weights are the same for
    // all and are compared directly in the loop.
    auto set = [](DISParams &p, int f, int s, int g, int r) {
        p.finestScale = f, p.patchStride = s, p.gradientDescentIterations = g, p.refinementIterations = r;
    };
    set(cases[0].expected, 1, 3, 25, 5);
    set(cases[1].expected, 1, 3, 25, 5);
    set(cases[2].expected, 2, 4, 16, 5);
    set(cases[3].expected, 2, 4, 12, 0);
    set(cases[4].expected, 3, 3, 25, 5);
    set(cases[5].expected, 5, 4, 16, 5);
    set(cases[6].expected, 1, 3, 25, 5); // outside 0..2: preset 0, never uninitialised
    set(cases[7].expected, 6, 3, 25, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << "/" << c.offset);
        // The offset raises the finest scale of the preset: 1 + 2 = 3 for {0, 2} and 2 + 3 = 5 for
        // {1, 3}. An offset of 1 changes nothing, so {0, 1} stays at 1.
        const DISParams p(c.preset, c.offset);
        EXPECT_EQ(p.finestScale, c.expected.finestScale);
        EXPECT_EQ(p.patchStride, c.expected.patchStride);
        EXPECT_EQ(p.gradientDescentIterations, c.expected.gradientDescentIterations);
        EXPECT_EQ(p.refinementIterations, c.expected.refinementIterations);
        EXPECT_EQ(p.refinementWeights[0], 20.0f);
        EXPECT_EQ(p.refinementWeights[1], 10.0f);
        EXPECT_EQ(p.refinementWeights[2], 5.0f);
    }
    // Adding to INT_MAX would overflow a signed int, so the sum has to be limited.
    EXPECT_GT(DISParams(0, INT_MAX).finestScale, 1); // no wrap-around
}

TEST(DISParams, PyramidDepthKeepsEveryLevelAtLeastOnePatch) {
    struct Case {
        Rect bounds;
        int finestScale;
        // any is false for empty bounds; tooSmall marks a frame with pixels but without room for a
        // patch.
        bool any, tooSmall;
        int finest, coarsest;
    } cases[] = {
        {{0, 0, 1920, 1080}, 1, true, false, 1, 6},
        {{0, 0, 3840, 2160}, 2, true, false, 2, 7},
        {{0, 0, 45, 45}, 1, true, false, 0, 0},
        {{0, 0, 46, 46}, 1, true, false, 1, 1},
        {{0, 0, 46, 46}, 5, true, false, 1, 1},
        // Wide, low frames: the width alone would ask for levels one pixel high.
        {{0, 0, 1920, 40}, 1, true, false, 1, 2},
        {{0, 0, 1449, 480}, 1, true, false, 1, 5},
        {{0, 0, 1920, 7}, 1, true, true, 0, 0},
        {{0, 0, 7, 7}, 1, true, true, 0, 0},
        {{0, 0, 1, 1}, 0, true, true, 0, 0},
        {{5, 5, 5, 9}, 1, false, false, 0, 0},
        {Rect::empty(), 1, false, false, 0, 0},
        {{-100, -50, 1820, 1030}, 1, true, false, 1, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bounds.x0 << "," << c.bounds.y0 << "," << c.bounds.x1 << "," << c.bounds.y1
                                        << " finest " << c.finestScale);
        const DISLevels lv = disLevels(c.bounds, c.finestScale);
        EXPECT_EQ(lv.any, c.any);
        EXPECT_EQ(lv.tooSmall, c.tooSmall);
        // Empty bounds have no levels, so finest and coarsest are not compared.
        if (!c.any) {
            EXPECT_EQ(lv.count(), 0);
            continue;
        }
        // The requested finest scale gives way when the frame is too small for it: 46 x 46 with a
        // request of 5 ends at level 1, its coarsest.
        EXPECT_EQ(lv.finest, c.finest);
        EXPECT_EQ(lv.coarsest, c.coarsest);
        if (!c.tooSmall) {
            // The shorter side sets the limit. For 1920 x 40, halving 40 twice leaves 10, but a
            // third time leaves 5, so level 2 is the last.
            EXPECT_GE(lv.levelWidth(lv.coarsest), 8);
            EXPECT_GE(lv.levelHeight(lv.coarsest), 8);
        }
    }
    EXPECT_THROW(disLevels(Rect::infinite(), 1), Vek::Exception);
    // The count is (size - 8) / stride + 1, as in (20 - 8) / 3 + 1 = 5. Size 7 needs its own rule,
    // because integer division rounds -1 / 3 to 0 and the formula would give 1.
    EXPECT_EQ(disPatchCount(7, 3), 0);
    EXPECT_EQ(disPatchCount(8, 3), 1);
    EXPECT_EQ(disPatchCount(20, 3), 5);
}

} // namespace
