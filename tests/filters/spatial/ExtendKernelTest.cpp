/*
 * Tests the kernels that copy an image into a larger area and repeat its edge pixels outside it. A
 * shared helper states the rule, clamped coordinates, and most tests call a kernel and then
 * compare the result with it. The rest pin down the limits: an empty input, a band larger than the
 * output, the rhythm of progress reports, and the choice of kernel by format.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/ImageRef.h"
#include "core/PixelFormat.h"
#include "graph/LayerFormat.h"
#include "kernels/extend/ExtendKernel.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;

// Keeps the calls in order, so a test can compare the whole sequence and notice an extra report as
// well as a missing one.
struct RecordingProgress : Vek::Image::Progress {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    void progress(std::int64_t done, std::int64_t total) override { calls.push_back({done, total}); }
};

// Every output pixel of `region` equals the input pixel at its coordinates clamped into
// the input's data rectangle.
void expectClampedCopy(const Layer &out, const Layer &in, const Rect &region) {
    // The input must hold at least one pixel, since std::clamp needs its lower limit not to exceed
    // the upper one. A failed ASSERT leaves this helper but not the test that called it.
    const Rect &s = in.dataRect();
    for (std::int64_t y = region.y0; y < region.y1; ++y)
        for (std::int64_t x = region.x0; x < region.x1; ++x) {
            const std::int64_t cx = std::clamp<std::int64_t>(x, s.x0, s.x1 - 1);
            const std::int64_t cy = std::clamp<std::int64_t>(y, s.y0, s.y1 - 1);
            ASSERT_EQ(Vek::Test::pixelBytes(out, x, y), Vek::Test::pixelBytes(in, cx, cy))
                << "at (" << x << ", " << y << ")";
        }
}

// One depth serves both layers because the kernel copies whole pixels. The styles may differ in
// row direction and padding; where sample order or white level is set, both sides get the same.
struct LayoutCase {
    int depth;
    LayerStyle inStyle;
    LayerStyle outStyle;
};

TEST(ExtendKernel, RepeatsEdgePixelsInEveryLayout) {
    LayerStyle bottomUp;
    bottomUp.bottomUp = true;
    bottomUp.negativeStride = true;
    LayerStyle padded;
    padded.rowPadding = 12;
    LayerStyle w32768;
    w32768.whiteLevel = 32768;
    w32768.order = std::array<unsigned, 4>{3, 0, 1, 2};
    const LayoutCase cases[] = {
        {8, {}, {}},        {16, {}, {}},         {32, {}, {}},           {8, bottomUp, {}},
        {32, {}, bottomUp}, {16, w32768, w32768}, {16, padded, bottomUp},
    };
    for (const auto &c : cases) {
        TestHost t;
        auto in = t.makeLayer({0, 0, 100, 50}, c.depth, c.inStyle);
        auto out = t.makeLayer({-10, -5, 110, 55}, c.depth, c.outStyle);
        Vek::Test::fillPattern(*in);
        // The kernel is chosen from the output's format alone, which suits the input too because
        // the cases differ at most in how rows are laid out.
        auto kernel = extendKernelFor(requireFormat(*out, "test"));
        Vek::Image::Progress sink;
        // Two bands, split inside the input's rows.
        kernel(imageRefOf(*out), imageRefOf(*in), {-10, -5, 110, 20}, sink);
        // The second band starts at row 20, in the middle of the input. Its rows must still be
        // found from image coordinates, not counted from the start of the band.
        kernel(imageRefOf(*out), imageRefOf(*in), {-10, 20, 110, 55}, sink);
        SCOPED_TRACE(c.depth);
        expectClampedCopy(*out, *in, out->dataRect());
        // The worked points: corners, edges and the inside.
        EXPECT_EQ(Vek::Test::pixelBytes(*out, -10, -5), Vek::Test::pixelBytes(*in, 0, 0));
        // Column 105 lies past the last input column, 99, while row 20 is inside, so only x is
        // clamped. It is also the first row of the second band.
        EXPECT_EQ(Vek::Test::pixelBytes(*out, 105, 20), Vek::Test::pixelBytes(*in, 99, 20));
        EXPECT_EQ(Vek::Test::pixelBytes(*out, 50, 54), Vek::Test::pixelBytes(*in, 50, 49));
        EXPECT_EQ(Vek::Test::pixelBytes(*out, 109, 54), Vek::Test::pixelBytes(*in, 99, 49));
        EXPECT_EQ(Vek::Test::pixelBytes(*out, 20, 30), Vek::Test::pixelBytes(*in, 20, 30));
    }
}

TEST(ExtendKernel, InputWhollyBesideTheBandAndOddWidths) {
    // Input to the right of and below the band: every pixel comes from the input's first
    // column or row; odd widths exercise runs of one pixel.
    TestHost t;
    // The input is three pixels wide and one row high. For an output covering columns 0 to 6 and
    // rows 0 to 4, each pixel clamps to (40, 30).
    auto in = t.makeLayer({40, 30, 43, 31}, 8);
    auto out = t.makeLayer({0, 0, 7, 5}, 8);
    Vek::Test::fillPattern(*in);
    Vek::Image::Progress sink;
    extendKernel_U8R0(imageRefOf(*out), imageRefOf(*in), out->dataRect(), sink);
    expectClampedCopy(*out, *in, out->dataRect());

    // A single column inside the input's width, with rows above, on and below its one row: the
    // eleven pixels all come from (41, 30).
    auto out2 = t.makeLayer({41, 29, 42, 40}, 8);
    extendKernel_U8R0(imageRefOf(*out2), imageRefOf(*in), out2->dataRect(), sink);
    expectClampedCopy(*out2, *in, out2->dataRect());
}

TEST(ExtendKernel, EmptyInputWritesZerosAndReadsNothing) {
    TestHost t;
    auto out = t.makeLayer({0, 0, 9, 4}, 16);
    // The output is filled with 0xab first, so zeros found afterwards must have been written by
    // the kernel.
    Vek::Test::fillBytes(*out, 0xab);
    ImageRef none; // empty rectangle, null base: any read would fault
    Vek::Image::Progress sink;
    // An empty input is not a failure: the kernel returns true and clears the band.
    EXPECT_TRUE(extendKernel_U16W65535R0(imageRefOf(*out), none, out->dataRect(), sink));
    for (std::int64_t y = 0; y < 4; ++y)
        for (std::int64_t x = 0; x < 9; ++x)
            EXPECT_EQ(Vek::Test::pixelBytes(*out, x, y), std::vector<std::uint8_t>(8, 0));
}

TEST(ExtendKernel, WritesOnlyTheBandInsideTheOutput) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 4, 4}, 32);
    auto out = t.makeLayer({0, 0, 6, 6}, 32);
    Vek::Test::fillPattern(*in);
    Vek::Test::fillBytes(*out, 0xcd);
    Vek::Image::Progress sink;
    // The band sticks out of the output on three sides; only rows 2..3 may change.
    extendKernel_F32R0(imageRefOf(*out), imageRefOf(*in), {-5, 2, 50, 4}, sink);
    // Rows outside the band must keep their 0xcd bytes, 16 for a pixel of four floats.
    for (std::int64_t y = 0; y < 6; ++y)
        for (std::int64_t x = 0; x < 6; ++x) {
            if (y == 2 || y == 3)
                continue;
            EXPECT_EQ(Vek::Test::pixelBytes(*out, x, y), std::vector<std::uint8_t>(16, 0xcd));
        }
    // The part of the band that meets the output is columns 0 to 5 of rows 2 and 3. The input is
    // four pixels wide, so columns 4 and 5 repeat its column 3.
    expectClampedCopy(*out, *in, {0, 2, 6, 4});
}

TEST(ExtendKernel, ReportsEvery32RowsButNotAfterTheLast) {
    TestHost t;
    auto in = t.makeLayer({0, 0, 3, 3}, 8);
    auto out = t.makeLayer({0, 0, 3, 70}, 8);
    RecordingProgress p;
    extendKernel_U8R2(imageRefOf(*out), imageRefOf(*in), out->dataRect(), p);
    using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Reports come before rows 0, 32 and 64, and the six rows after 64 bring no closing report.
    EXPECT_EQ(p.calls, (Calls{{0, 70}, {32, 70}, {64, 70}}));

    auto out65 = t.makeLayer({0, 0, 3, 65}, 8);
    RecordingProgress q;
    extendKernel_U8R2(imageRefOf(*out65), imageRefOf(*in), out65->dataRect(), q);
    // With 65 rows, row 64 is the last one, and the report that would fall there is left out.
    EXPECT_EQ(q.calls, (Calls{{0, 65}, {32, 65}}));
}

// Sample type, white level and order do not matter when whole pixels are copied: four samples of
// 4, 2 or 1 bytes give 16, 8 or 4. The lookup still returns the function that belongs to the
// requested suffix.
TEST(ExtendKernel, InstancesDifferOnlyInPixelSize) {
    EXPECT_EQ(extendPixelBytes(FormatSuffix::F32R2), 16);
    EXPECT_EQ(extendPixelBytes(FormatSuffix::S16W16384R3), 8);
    EXPECT_EQ(extendPixelBytes(FormatSuffix::U16W32768R1), 8);
    EXPECT_EQ(extendPixelBytes(FormatSuffix::U8R1), 4);
    EXPECT_EQ(extendKernelFor(FormatSuffix::U8R3), &extendKernel_U8R3);
}

} // namespace
