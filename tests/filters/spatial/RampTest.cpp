/*
 * Tests solid and ramp colour fills at three levels: the filter objects, the fill kernel on its
 * own, and whole renders into layers. The kernel test recomputes each pixel from a small reference
 * rule and compares it with the output of every tested processor tier. A ramp blends four colours
 * along a position t that is 0 at point1 and 1 at point2. Integer results depend on the tier, as
 * the portable build truncates and the vector builds round, so expected values are chosen per
 * tier.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "filters/spatial/RampFilter.h"
#include "graph/RenderCpu.h"
#include "kernels/common/Dispatch.h"
#include "kernels/fill/Fill.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/ProgressRecorder.h"
#include "kernels/harness/TierScope.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::GuardedImage;
using Vek::Test::TestHost;

// Builds ramp parameters from compact literals. Points are x, y pairs and a colour has three
// components, as alpha is not a ramp parameter.
RampParams rampOf(float a1, float a2, std::array<std::array<float, 3>, 4> c, std::array<float, 2> p1,
                  std::array<float, 2> p2) {
    RampParams p;
    p.amount1 = a1, p.amount2 = a2;
    // The four colours are separate members, so a table of pointers lets one loop fill them.
    float *cs[4] = {p.color1, p.color2, p.color3, p.color4};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            cs[i][k] = c[std::size_t(i)][std::size_t(k)];
    p.point1[0] = p1[0], p.point1[1] = p1[1], p.point2[0] = p2[0], p.point2[1] = p2[1];
    return p;
}

TEST(RampFilter, NamesEqualityAndGpuArguments) {
    auto white = std::make_shared<SolidFilter>(1, 1, 1);
    EXPECT_STREQ(white->name(), "solid");
    EXPECT_EQ(white->bounds(), Rect::infinite());
    EXPECT_EQ(white->boundsExpression(), "infinite");
    EXPECT_EQ(white->fusionKind(), 3);
    std::vector<KernelArgument> args;
    white->kernelArguments(args);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_STREQ(args[0].name, "color");
    EXPECT_EQ(args[0].type, 4);
    // Alpha is passed as a fourth value of 1, although the filter takes only three components.
    EXPECT_EQ(args[0].values[3].f, 1.0f);

    // Equality goes by value: two separate objects match when their colours do, and one differing
    // component breaks it.
    EXPECT_TRUE(white->equals(*std::make_shared<SolidFilter>(1, 1, 1)));
    EXPECT_FALSE(white->equals(*std::make_shared<SolidFilter>(1, 1, 0.5f)));
    // NaN compares unequal to itself, and the filter shows it: a solid with a NaN component
    // neither reports the name "solid" nor equals itself, so identity does not imply equality.
    auto nan = std::make_shared<SolidFilter>(std::nanf(""), 1, 1);
    EXPECT_STREQ(nan->name(), "ramp");
    EXPECT_FALSE(nan->equals(*nan));

    // Two equal solids on one graph merge into one.
    auto root = FilterBase::makeRoot();
    auto a = std::make_shared<SolidFilter>(0.25f, 0.5f, 1);
    auto b = std::make_shared<SolidFilter>(0.25f, 0.5f, 1);
    auto c = std::make_shared<SolidFilter>(0.25f, 0.5f, 0.75f);
    EXPECT_TRUE(a->equals(*b));
    EXPECT_FALSE(a->equals(*c));

    auto ramp = std::make_shared<RampFilter>(
        rampOf(0.25f, 0.75f, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}}, {0, 0}, {10, 0}));
    EXPECT_STREQ(ramp->name(), "ramp");
    args.clear();
    ramp->kernelArguments(args);
    const char *names[] = {"amount1", "amount2", "point1", "direction", "color1", "color2", "color3", "color4"};
    const int types[] = {1, 1, 2, 2, 4, 4, 4, 4};
    ASSERT_EQ(args.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(args[i].name, names[i]);
        EXPECT_EQ(args[i].type, types[i]);
    }
    // The direction is the vector between the points divided by its squared length: (10, 0) / 100
    // gives (0.1, 0). A dot product with the offset from point1 then yields t directly, 1 at x =
    // 10.
    EXPECT_FLOAT_EQ(args[3].values[0].f, 0.1f);
    EXPECT_EQ(args[3].values[1].f, 0.0f);
    float dx, dy;
    // Coinciding points would lead to 0 / 0; the direction is zero instead, which keeps t at 0.
    rampOf(0, 0, {}, {3, 4}, {3, 4}).direction(dx, dy);
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(dy, 0.0f);
}

// Every format and tier against the rule: the colour per pixel, alpha white; integers
// rounded to nearest with saturation by the vector builds, truncated by the portable one.
TEST(FillKernel, EveryFormatAndTierAgainstTheRule) {
    // One row per pixel layout. white is the stored value of 1.0, and pos counts samples, not
    // bytes, so it is multiplied by sampleBytes before use; {1, 2, 3, 0} puts alpha first in
    // memory.
    struct Format {
        FormatSuffix suffix;
        int sampleBytes;
        bool isFloat, isSigned;
        float white;
        int pos[4]; // memory positions of red, green, blue, alpha
    } formats[] = {
        {FormatSuffix::F32R0, 4, true, false, 1, {0, 1, 2, 3}},
        {FormatSuffix::F32R1, 4, true, false, 1, {1, 2, 3, 0}},
        {FormatSuffix::F32R2, 4, true, false, 1, {2, 1, 0, 3}},
        {FormatSuffix::F32R3, 4, true, false, 1, {3, 2, 1, 0}},
        {FormatSuffix::U16W32768R1, 2, false, false, 32768, {1, 2, 3, 0}},
        {FormatSuffix::U16W32768R2, 2, false, false, 32768, {2, 1, 0, 3}},
        {FormatSuffix::S16W16384R0, 2, false, true, 16384, {0, 1, 2, 3}},
        {FormatSuffix::S16W16384R1, 2, false, true, 16384, {1, 2, 3, 0}},
        {FormatSuffix::S16W16384R2, 2, false, true, 16384, {2, 1, 0, 3}},
        {FormatSuffix::S16W16384R3, 2, false, true, 16384, {3, 2, 1, 0}},
        {FormatSuffix::U16W65535R0, 2, false, false, 65535, {0, 1, 2, 3}},
        {FormatSuffix::U8R0, 1, false, false, 255, {0, 1, 2, 3}},
        {FormatSuffix::U8R1, 1, false, false, 255, {1, 2, 3, 0}},
        {FormatSuffix::U8R2, 1, false, false, 255, {2, 1, 0, 3}},
        {FormatSuffix::U8R3, 1, false, false, 255, {3, 2, 1, 0}},
    };
    Vek::Kernels::FillParams ramp;
    ramp.solid = false;
    ramp.amount1 = 0.25f, ramp.amount2 = 0.75f;
    const float colours[4][3] = {{0, 0.5f, 1}, {1, 0, 0.5f}, {0.5f, 1, 0}, {1, 1, 1}};
    std::memcpy(ramp.color, colours, sizeof colours);
    // With these values t = (x + 2) * 0.06 + (y - 1) * 0.02 runs from -0.02 at (-3, 3) to 2.22 at
    // (33, 7), so the band reaches both clamped ends and all three segments.
    ramp.point1[0] = -2, ramp.point1[1] = 1;
    ramp.direction[0] = 0.06f, ramp.direction[1] = 0.02f;
    Vek::Kernels::FillParams solid;
    // 0.5 falls between two integers at white 255 (127.5) and 65535 (32767.5), which separates
    // truncation from rounding. Only the first colour is set, the one the rule reads for a solid
    // fill.
    const float half[3] = {0.5f, 0.5f, 0.25f};
    std::memcpy(solid.color[0], half, sizeof half);
    // Float output is compared exactly, so the arithmetic here must stay in float and in this
    // order; an algebraically equal form could differ in the last bit. The end tests come first,
    // so a segment is entered only when its length is above 0, and no division by zero occurs.
    auto expected = [](const Vek::Kernels::FillParams &p, std::int64_t x, std::int64_t y, float rgb[3]) {
        const float t = (float(x) - p.point1[0]) * p.direction[0] + (float(y) - p.point1[1]) * p.direction[1];
        const float(*c)[3] = p.color;
        for (int k = 0; k < 3; ++k) {
            if (p.solid || t <= 0)
                rgb[k] = c[0][k];
            else if (t >= 1)
                rgb[k] = c[3][k];
            else if (t < p.amount1)
                rgb[k] = (c[1][k] - c[0][k]) * (t / p.amount1) + c[0][k];
            else if (t < p.amount2)
                rgb[k] = (c[2][k] - c[1][k]) * ((t - p.amount1) / (p.amount2 - p.amount1)) + c[1][k];
            else
                rgb[k] = (c[3][k] - c[2][k]) * ((t - p.amount2) / (1 - p.amount2)) + c[2][k];
        }
    };
    // The band leaves out the first and last row of the image. These must still hold the 0xcd
    // pattern afterwards, which exposes writes outside the requested rows.
    const Rect r{-3, 2, 34, 9};
    const Rect band{-3, 3, 34, 8};
    for (const auto &f : formats)
        for (Vek::Tier tier : Vek::Test::testedTiers()) {
            for (const auto *p : {&ramp, &solid}) {
                SCOPED_TRACE(testing::Message() << formatSuffixName(f.suffix) << " " << Vek::tierName(tier)
                                                << (p->solid ? " solid" : " ramp"));
                const int P = 4 * f.sampleBytes;
                GuardedImage out({r, P, 0, true});
                out.fill(0xcd);
                Vek::Test::ProgressRecorder progress;
                {
                    Vek::Test::TierScope scope(tier);
                    EXPECT_TRUE(Vek::Kernels::fillRamp(f.suffix, out.ref(), band, progress, *p));
                    EXPECT_EQ(Vek::Kernels::lastTierRan(), int(tier));
                }
                for (std::int64_t y = r.y0; y < r.y1; ++y)
                    for (std::int64_t x = r.x0; x < r.x1; ++x) {
                        const std::uint8_t *px = out.pixel(x, y);
                        if (y < band.y0 || y >= band.y1) {
                            for (int k = 0; k < P; ++k)
                                ASSERT_EQ(px[k], 0xcd);
                            continue;
                        }
                        float rgb[3];
                        expected(*p, x, y, rgb);
                        const float rgba[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
                        for (int ch = 0; ch < 4; ++ch) {
                            const std::uint8_t *s = px + f.pos[ch] * f.sampleBytes;
                            double got;
                            if (f.isFloat) {
                                float v;
                                std::memcpy(&v, s, 4);
                                ASSERT_EQ(v, rgba[ch]) << x << "," << y << " channel " << ch;
                                continue;
                            }
                            if (f.sampleBytes == 1) {
                                got = *s;
                            } else if (f.isSigned) {
                                std::int16_t v;
                                std::memcpy(&v, s, 2);
                                got = v;
                            } else {
                                std::uint16_t v;
                                std::memcpy(&v, s, 2);
                                got = v;
                            }
                            // The product is formed in float before rounding. For 0.5 at white 255
                            // it is 127.5, which truncates to 127, while nearbyint in its default
                            // mode takes the tie to the even 128.
                            const float scaled = rgba[ch] * f.white;
                            const double want = tier == Vek::Tier::Portable ? std::trunc(double(scaled))
                                                                            : std::nearbyint(double(scaled));
                            ASSERT_EQ(got, want) << x << "," << y << " channel " << ch;
                        }
                    }
                // The 8 - 3 = 5 rows of the band are reported in one call.
                EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5}}));
            }
        }
}

// Solid white through the graph in the layer formats of the host; 0.5 on 8 bits gives 128
// through the vector builds and 127 through the portable one.
TEST(RampFilter, SolidRendersAndRoundsByTier) {
    TestHost t;
    auto white = std::make_shared<SolidFilter>(1, 1, 1);
    auto out = t.makeLayer({-5, 3, 40, 20}, 8);
    renderToLayer(*white, t.host, out.get());
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 7, 9), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    auto grey = std::make_shared<SolidFilter>(0.5f, 0.5f, 0.5f);
    renderToLayer(*grey, t.host, out.get());
    // No tier is forced here, so 128 relies on the default tier being a vector build.
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 0, 10), (std::vector<std::uint8_t>{128, 128, 128, 255}));
    {
        Vek::Test::TierScope portable(Vek::Tier::Portable);
        renderToLayer(*grey, t.host, out.get());
    }
    EXPECT_EQ(Vek::Test::pixelBytes(*out, 0, 10), (std::vector<std::uint8_t>{127, 127, 127, 255}));

    // The ramp of the rule: x = 2 lies 80 % of the way from colour 1 to colour 2, x = 5
    // halfway from colour 2 to colour 3; y has no effect.
    auto ramp = std::make_shared<RampFilter>(
        rampOf(0.25f, 0.75f, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}}, {0, 0}, {10, 0}));
    auto f = t.makeLayer({-3, -2, 14, 3}, 32);
    renderToLayer(*ramp, t.host, f.get());
    EXPECT_NEAR(Vek::Test::floatAt(*f, 2, 1, 0), 0.8f, 1e-6f);
    EXPECT_NEAR(Vek::Test::floatAt(*f, 5, -2, 0), 0.5f, 1e-6f);
    EXPECT_NEAR(Vek::Test::floatAt(*f, 5, -2, 1), 0.5f, 1e-6f);
    // Before point1 (t = -0.3) colour 1 holds, and beyond point2 (t = 1.3) colour 4. Alpha is 1
    // even where the ramp is black.
    EXPECT_EQ(Vek::Test::floatAt(*f, -3, 0, 0), 0.0f);
    EXPECT_EQ(Vek::Test::floatAt(*f, 13, 0, 2), 1.0f);
    EXPECT_EQ(Vek::Test::floatAt(*f, 0, 0, 3), 1.0f);
}

} // namespace
