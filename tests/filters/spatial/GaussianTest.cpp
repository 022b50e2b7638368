#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/CpuFeatures.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/GaussianCpu.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "kernels/common/Dispatch.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/TierScope.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// The window weights of one axis in double precision: (1 + table[2|t|] + table[2|t|+1]) / W.
std::vector<double> weightsOf(float sigma) {
    GaussianCoefficients c;
    c.compute(0, sigma);
    if (c.K < 2)
        return {1.0}; // an axis this narrow is not filtered
    std::vector<double> w;
    for (int t = -c.K; t <= c.K; ++t) {
        const int d = std::abs(t);
        w.push_back((1.0 + double(c.table[2 * d]) + double(c.table[2 * d + 1])) / (2.0 * c.K + 1.0));
    }
    return w;
}

TEST(GaussianCoefficients, HalfWidthsAndWeights) {
    struct Case {
        double sigma;
        int k;
    } cases[] = {{0.5, 1}, {0.51, 2}, {1, 2}, {1.5, 4}, {2, 5}, {3, 8}, {5, 14}, {10, 28}, {100, 280}};
    for (const auto &c : cases)
        EXPECT_EQ(std::max(1, gaussianHalfWidth(c.sigma)), c.k) << c.sigma;
    EXPECT_EQ(gaussianHalfWidth(0.0), 0);
    EXPECT_EQ(gaussianHalfWidth(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(gaussianHalfWidth(std::numeric_limits<double>::infinity()), 0);

    const auto w1 = weightsOf(1.0f);
    const double expected[] = {0.0583, 0.2424, 0.3986, 0.2424, 0.0583};
    ASSERT_EQ(w1.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(w1[i], expected[i], 5e-5);
    for (float sigma : {0.6f, 1.7f, 3.0f, 10.0f, 50.0f}) {
        double sum = 0;
        for (double v : weightsOf(sigma))
            sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-6) << sigma;
    }
    // Bad sigmas give a finite, small window, never a conversion of NaN or infinity.
    GaussianCoefficients c;
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -3.0f, 0.0f}) {
        c.compute(0, bad);
        EXPECT_EQ(c.K, 1);
    }
    c.compute(0, std::numeric_limits<float>::infinity());
    EXPECT_EQ(c.K, gaussianHalfWidth(kMaxGaussianSigma));
    EXPECT_EQ(gaussianMargin(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(gaussianMargin(1e30f), std::int32_t(std::ceil(3.5f * kMaxGaussianSigma)));
}

// Each weight is cos (or sin) times its harmonic's amplitude in double, rounded to float
// once. The entries here are ones where rounding the amplitude to float first gives another
// float; an optimising and an unoptimising build once disagreed on exactly these.
TEST(GaussianCoefficients, WeightsAreRoundedOnceInEveryBuild) {
    struct Case {
        int order;
        float sigma;
        int index;
        float weight;
    } cases[] = {
        {0, 3.0f, 9, -0x1.585fd6p-3f},  {0, 5.0f, 17, -0x1.73412ap-3f}, {0, 5.0f, 28, -0x1.1b0ffap+0f},
        {1, 3.0f, 12, 0x1.46aacap-2f},  {1, 5.0f, 10, 0x1.b40896p-3f},  {2, 3.0f, 9, -0x1.78578cp-4f},
        {2, 5.0f, 26, -0x1.955212p-5f},
    };
    for (const Case &c : cases) {
        GaussianCoefficients g;
        g.compute(c.order, c.sigma);
        ASSERT_LT(std::size_t(c.index), g.table.size());
        EXPECT_EQ(g.table[std::size_t(c.index)], c.weight)
            << "order " << c.order << ", sigma " << c.sigma << ", entry " << c.index << ": " << std::hexfloat
            << g.table[std::size_t(c.index)];
    }
}

// Both line kinds against the direct convolution, on float lines with offsets on either
// side, in guarded memory so that a read or write past the line faults.
TEST(GaussianLine, MatchesDirectConvolutionWithinTheLine) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float sigma : {0.6f, 1.0f, 3.0f, 10.0f, 50.0f})
        for (bool four : {false, true})
            for (std::int64_t count : {1, 7, 300}) {
                SCOPED_TRACE(testing::Message() << "sigma " << sigma << " four " << four << " count " << count);
                GaussianCoefficients c;
                c.compute(0, sigma);
                const int lanes = four ? 4 : 1;
                Vek::Test::GuardedImage src({{0, 0, std::int32_t(count), 1}, 4 * lanes});
                std::vector<std::vector<double>> lines(std::size_t(lanes),
                                                       std::vector<double>(std::size_t(count), 0.0));
                for (std::int64_t i = 0; i < count; ++i)
                    for (int l = 0; l < lanes; ++l) {
                        const float v = value(rng);
                        std::memcpy(src.pixel(i, 0) + 4 * l, &v, 4);
                        lines[std::size_t(l)][std::size_t(i)] = v;
                    }
                const auto w = weightsOf(sigma);
                // The output starts 3 positions before the line and ends 2 after it.
                const std::int64_t offset = -3, outCount = count + 5;
                Vek::Test::GuardedImage dst({{0, 0, std::int32_t(outCount), 1}, 4 * lanes});
                if (four)
                    gaussianLine4(src.pixel(0, 0), GaussianSample::F32, dst.pixel(0, 0), GaussianSample::F32, count,
                                  outCount, 16, 16, offset, &c);
                else
                    gaussianLine(src.pixel(0, 0), GaussianSample::F32, dst.pixel(0, 0), GaussianSample::F32, count,
                                 outCount, 4, 4, offset, &c);
                const std::int64_t K = std::int64_t(w.size() / 2);
                for (int l = 0; l < lanes; ++l) {
                    const auto &line = lines[std::size_t(l)];
                    for (std::int64_t j = 0; j < outCount; ++j) {
                        double expect = 0;
                        for (std::int64_t t = -K; t <= K; ++t)
                            expect += w[std::size_t(t + K)] *
                                      line[std::size_t(std::clamp<std::int64_t>(offset + j + t, 0, count - 1))];
                        float got;
                        std::memcpy(&got, dst.pixel(j, 0) + 4 * l, 4);
                        ASSERT_NEAR(got, expect, 2e-5) << "position " << offset + j << " lane " << l;
                    }
                }
            }
}

// Stores: the per-channel path rounds half away from zero, the four-channel path half to
// even; both clamp and store NaN as 0. No coefficients: the line is only converted.
TEST(GaussianLine, StoresEachSampleType) {
    const float in[4] = {2.5f, -2.5f, 70000.0f, std::numeric_limits<float>::quiet_NaN()};
    // Both line kinds round exact halves to even.
    struct Case {
        GaussianSample type;
        float scale; // float input in units of the white level
        std::int32_t expected[4];
    } cases[] = {
        {GaussianSample::U8, 255, {2, 0, 255, 0}},
        {GaussianSample::U16W32768, 32768, {2, 0, 32768, 0}},
        {GaussianSample::U16W65535, 65535, {2, 0, 65535, 0}},
        {GaussianSample::S16W16384, 16384, {2, -2, 32767, 0}},
    };
    for (const auto &c : cases) {
        float src[4];
        for (int i = 0; i < 4; ++i)
            src[i] = in[i] / c.scale;
        for (bool four : {false, true}) {
            std::uint8_t dst[16] = {};
            const auto *s = reinterpret_cast<const std::uint8_t *>(src);
            const int bytes = c.type == GaussianSample::U8 ? 1 : 2;
            if (four)
                gaussianLine4(s, GaussianSample::F32, dst, c.type, 1, 1, 16, 4 * bytes, 0, nullptr);
            else
                for (int ch = 0; ch < 4; ++ch)
                    gaussianLine(s + 4 * ch, GaussianSample::F32, dst + ch * bytes, c.type, 1, 1, 16, 4 * bytes, 0,
                                 nullptr);
            for (int ch = 0; ch < 4; ++ch) {
                std::int32_t got;
                if (bytes == 1)
                    got = dst[ch];
                else if (c.type == GaussianSample::S16W16384) {
                    std::int16_t v;
                    std::memcpy(&v, dst + 2 * ch, 2);
                    got = v;
                } else {
                    std::uint16_t v;
                    std::memcpy(&v, dst + 2 * ch, 2);
                    got = v;
                }
                EXPECT_EQ(got, c.expected[ch]) << "type " << int(c.type) << " four " << four << " channel " << ch;
            }
        }
    }
}

// Whole-pixel lines are the per-channel lines four channels at a time, bit for bit, on every
// tier the machine runs: line counts that leave vectors partly used, windows wider than the
// line, outputs reaching past both ends, a plain conversion, and every pair of sample types
// of the blur and of the high-pass. Lines are the rows of an image, or its columns (side by
// side, as the vertical pass hands them over, on long lines that run far past the window).
// Guarded images catch a store or read past any line.
TEST(GaussianLine, WholePixelLinesMatchChannelLinesOnEveryTier) {
    const GaussianSample types[] = {GaussianSample::F32, GaussianSample::U16W32768, GaussianSample::S16W16384,
                                    GaussianSample::U16W65535, GaussianSample::U8};
    auto bytesOf = [](GaussianSample t) { return t == GaussianSample::F32 ? 4 : (t == GaussianSample::U8 ? 1 : 2); };
    struct Shape {
        int lines;
        std::int64_t count, outCount, offset;
        float sigma;          // 0: no coefficients, the line is converted
        bool columns = false; // the lines are the columns of one image
    } shapes[] = {
        {1, 40, 46, -3, 3.0f},          {3, 9, 12, -1, 5.0f},        {5, 40, 30, 5, 2.0f},
        {16, 64, 70, -4, 4.0f},         {13, 30, 30, 0, 0.0f},       {11, 50, 44, 3, 1.5f},
        {32, 120, 110, -5, 3.0f, true}, {12, 90, 96, 4, 2.5f, true}, {16, 40, 40, 0, 6.0f, true},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
    auto fill = [&](Vek::Test::GuardedImage &img, GaussianSample t, std::int64_t w, int h) {
        for (int y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    std::uint8_t *p = img.pixel(x, y) + ch * bytesOf(t);
                    const float v = unit(rng);
                    if (t == GaussianSample::F32) {
                        std::memcpy(p, &v, 4);
                    } else if (t == GaussianSample::U8) {
                        *p = std::uint8_t(rng());
                    } else {
                        const std::uint16_t r = std::uint16_t(rng());
                        std::memcpy(p, &r, 2);
                    }
                }
    };
    for (const Shape &sh : shapes)
        for (GaussianSample st : types)
            for (GaussianSample other : types)
                for (bool hiPass : {false, true}) {
                    // The blur's destination type, or the high-pass's unblurred type (its output is float).
                    const GaussianSample dt = hiPass ? GaussianSample::F32 : other;
                    SCOPED_TRACE(testing::Message()
                                 << "lines " << sh.lines << " count " << sh.count << " sigma " << sh.sigma << " source "
                                 << int(st) << " other " << int(other) << (hiPass ? " high-pass" : " blur"));
                    GaussianCoefficients c;
                    c.compute(0, sh.sigma);
                    const GaussianCoefficients *cp = sh.sigma > 0 ? &c : nullptr;
                    // Sample i of line n, in an image of the line's length by the line count.
                    auto imageOf = [&](std::int64_t length, int bytes) {
                        const std::int32_t n = sh.lines, l = std::int32_t(length);
                        return Vek::Test::ImageLayout{sh.columns ? Rect{0, 0, n, l} : Rect{0, 0, l, n}, 4 * bytes};
                    };
                    auto at = [&](const Vek::Test::GuardedImage &img, int n, std::int64_t i) {
                        return sh.columns ? img.pixel(n, i) : img.pixel(i, n);
                    };
                    auto stride = [&](const Vek::Test::GuardedImage &img) {
                        return std::int64_t(at(img, 0, 1) - at(img, 0, 0));
                    };
                    Vek::Test::GuardedImage src(imageOf(sh.count, bytesOf(st)));
                    Vek::Test::GuardedImage un(imageOf(sh.outCount, bytesOf(other)));
                    fill(src, st, src.layout().bounds.width(), int(src.layout().bounds.height()));
                    fill(un, other, un.layout().bounds.width(), int(un.layout().bounds.height()));
                    auto run = [&](bool four) {
                        Vek::Test::GuardedImage dst(imageOf(sh.outCount, bytesOf(dt)));
                        for (int ch = 0; ch < (four ? 1 : 4); ++ch) {
                            std::vector<const std::uint8_t *> s, u;
                            std::vector<std::uint8_t *> d;
                            for (int n = 0; n < sh.lines; ++n) {
                                s.push_back(at(src, n, 0) + ch * bytesOf(st));
                                u.push_back(at(un, n, 0) + ch * bytesOf(other));
                                d.push_back(at(dst, n, 0) + ch * bytesOf(dt));
                            }
                            if (hiPass)
                                gaussianHiPassLines(four, s.data(), st, u.data(), other, d.data(), sh.lines, sh.count,
                                                    sh.outCount, stride(src), stride(un), stride(dst), sh.offset, cp);
                            else
                                gaussianLines(four, s.data(), st, d.data(), dt, sh.lines, sh.count, sh.outCount,
                                              stride(src), stride(dst), sh.offset, cp);
                        }
                        std::vector<std::uint8_t> bytes;
                        for (int n = 0; n < sh.lines; ++n)
                            for (std::int64_t i = 0; i < sh.outCount; ++i)
                                bytes.insert(bytes.end(), at(dst, n, i), at(dst, n, i) + 4 * bytesOf(dt));
                        return bytes;
                    };
                    const auto expected = run(false);
                    for (Vek::Tier tier : Vek::Test::testedTiers()) {
                        Vek::Test::TierScope scope(tier);
                        ASSERT_EQ(run(true), expected) << "tier " << Vek::tierName(tier);
                        // The forced tier's own build ran: slot i of the dispatch table is tier i.
                        ASSERT_EQ(Vek::Kernels::lastTierRan(), int(tier)) << "tier " << Vek::tierName(tier);
                    }
                }
}

// ---- Node hooks --------------------------------------------------------------------

std::shared_ptr<TestLeaf> leafOver(TestHost &t, const Rect &r, int depth = 8, const LayerStyle &style = {}) {
    return std::make_shared<TestLeaf>(t.makeLayer(r, depth, style));
}

TEST(GaussianBlurFilter, MergesChainedBlursAsVariances) {
    TestHost t;
    auto leaf = leafOver(t, {0, 0, 10, 10});
    auto up = std::make_shared<GaussianBlurFilter>(leaf, GaussianParams(2, 2, 0), 0, 0);
    auto down = std::make_shared<GaussianBlurFilter>(up, GaussianParams(3, 1, 0), 0, 0);
    EXPECT_EQ(down->absorbInput(up), 1);
    EXPECT_FLOAT_EQ(down->params.sigmaX, std::sqrt(13.0f));
    EXPECT_FLOAT_EQ(down->params.sigmaY, std::sqrt(5.0f));

    auto hi = std::make_shared<GaussianHiPassFilter>(leaf, GaussianParams(1, 1, 0));
    auto onHi = std::make_shared<GaussianBlurFilter>(hi, GaussianParams(1, 1, 0), 0, 0);
    EXPECT_EQ(onHi->absorbInput(hi), 0);
    auto o1 = std::make_shared<GaussianBlurFilter>(leaf, GaussianParams(1, 1, 0), 1, 0);
    auto o2 = std::make_shared<GaussianBlurFilter>(o1, GaussianParams(1, 1, 0), 2, 0);
    EXPECT_EQ(o2->absorbInput(o1), 0);
    auto o3 = std::make_shared<GaussianBlurFilter>(o1, GaussianParams(1, 1, 0), 1, 0);
    EXPECT_EQ(o3->absorbInput(o1), 1);
    EXPECT_EQ(o3->orderX, 2);

    // The optimiser merges only when the upstream blur has no other consumer.
    auto shared = std::make_shared<GaussianBlurFilter>(leafOver(t, {0, 0, 10, 10}), GaussianParams(2, 2, 0), 0, 0);
    auto a = std::make_shared<GaussianBlurFilter>(shared, GaussianParams(3, 1, 0), 0, 0);
    auto b = std::make_shared<Vek::Test::PixelNode>("other", std::vector<FilterBase::Ptr>{shared});
    auto root = FilterBase::makeRoot();
    root->addInput(a);
    root->addInput(b);
    FilterBase::optimiseGraph(root);
    EXPECT_EQ(a->inputs.at(0).get(), shared.get());
}

TEST(GaussianBlurFilter, EqualityIdentityAndRegions) {
    TestHost t;
    auto leaf = leafOver(t, {0, 0, 100, 100});
    auto blur = [&](float x, float y, float s = 0) {
        return std::make_shared<GaussianBlurFilter>(leaf, GaussianParams(x, y, s), 0, 0);
    };
    EXPECT_FALSE(blur(1, 1, 0)->equals(*blur(1, 1, 1)));
    auto p1 = blur(1, 1), p2 = blur(1, 1);
    p2->passMode = 2;
    EXPECT_TRUE(p1->equals(*p2));
    EXPECT_FALSE(p1->equals(*std::make_shared<GaussianHiPassFilter>(leaf, GaussianParams(1, 1, 0))));

    EXPECT_EQ(blur(0.001f, 0.0005f)->identityInput(), 0);
    EXPECT_EQ(blur(0.0011f, 0)->identityInput(), -1);
    EXPECT_EQ(blur(std::numeric_limits<float>::quiet_NaN(), 0)->identityInput(), -1);
    EXPECT_EQ(std::make_shared<GaussianHiPassFilter>(leaf, GaussianParams(0, 0, 0))->identityInput(), -1);

    struct Case {
        float sx, sy;
        Rect region, expected;
    } cases[] = {
        {1, 2, {10, 10, 20, 20}, {6, 3, 24, 27}},
        {0.3f, 0, {10, 10, 20, 20}, {8, 10, 22, 20}},
        {1, 2, {2, 1, 20, 20}, {0, 0, 24, 27}},
        {1, 2, Rect::infinite(), {0, 0, 100, 100}},
        {std::numeric_limits<float>::quiet_NaN(), -5, {10, 10, 20, 20}, {10, 10, 20, 20}},
        {std::numeric_limits<float>::infinity(), 1e30f, {10, 10, 20, 20}, {0, 0, 100, 100}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(blur(c.sx, c.sy)->inputRegion(c.region, 0), c.expected) << c.sx << " " << c.sy;

    // Unbounded input, huge margin at the edge of the coordinate range: stays finite.
    auto gen = std::make_shared<Vek::Test::PixelNode>("Gen", std::vector<FilterBase::Ptr>{});
    auto far = std::make_shared<GaussianBlurFilter>(gen, GaussianParams(1e30f, 1e30f, 0), 0, 0);
    const Rect r = far->inputRegion(Rect{INT32_MIN + 5, 0, INT32_MAX - 5, 10}, 0);
    EXPECT_FALSE(r.isInfinite());
    EXPECT_EQ(r.x0, INT32_MIN);
}

TEST(GaussianHiPassFilter, FormatAndCpuSplit) {
    TestHost t;
    auto leaf = leafOver(t, {0, 0, 40, 30});
    auto hi = std::make_shared<GaussianHiPassFilter>(leaf, GaussianParams(2, 3, 0));
    PixelFormat in;
    in.channels = 4, in.type = 0, in.order = 99, in.flags = 2, in.scale = 0.5f;
    const PixelFormat out = hi->outputFormat(in);
    EXPECT_EQ(out.channels, 4);
    EXPECT_EQ(out.type, 5);
    EXPECT_EQ(out.order, 99);
    EXPECT_EQ(out.flags, 2u);
    EXPECT_EQ(out.scale, 0.5f);
    EXPECT_STREQ(hi->name(), "hiPass");
    EXPECT_FALSE(hi->supportsInPlace(0));
    EXPECT_EQ(hi->extraGpuMemory(nullptr, Rect{0, 0, 100, 50}, in), 0u);

    hi->expand(t.host, nullptr, nullptr);
    ASSERT_EQ(hi->inputs.size(), 2u);
    auto *x = dynamic_cast<GaussianBlurFilter *>(hi->inputs[0].get());
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->name(), "gaussianBlur");
    EXPECT_EQ(x->params, GaussianParams(2, 0, 0));
    EXPECT_EQ(x->passMode, 1);
    EXPECT_EQ(hi->inputs[1].get(), leaf.get());
    EXPECT_EQ(hi->params, GaussianParams(0, 3, 0));
    EXPECT_EQ(hi->passMode, 2);
    EXPECT_FALSE(hi->transposedIntermediate);
    EXPECT_EQ(hi->firstPassNode.get(), x);
    // A split node is not split again.
    hi->expand(t.host, nullptr, nullptr);
    EXPECT_EQ(hi->inputs[0].get(), x);
}

// ---- Rendering ----------------------------------------------------------------------

struct Format {
    int depth;
    std::optional<int> white;
    GaussianSample type;
};
const Format kFormats[] = {
    {8, std::nullopt, GaussianSample::U8},   {16, 32768, GaussianSample::U16W32768},
    {16, 16384, GaussianSample::S16W16384},  {16, 65535, GaussianSample::U16W65535},
    {32, std::nullopt, GaussianSample::F32},
};

double maxOf(GaussianSample t) {
    switch (t) {
    case GaussianSample::U8:
        return 255;
    case GaussianSample::U16W32768:
        return 32768;
    case GaussianSample::S16W16384:
        return 16384;
    case GaussianSample::U16W65535:
        return 65535;
    default:
        return 1;
    }
}

double sampleAt(const Layer &l, GaussianSample t, std::int64_t x, std::int64_t y, int c) {
    const std::uint8_t *p = l.pixelAddress(x, y);
    switch (t) {
    case GaussianSample::U8:
        return p[c];
    case GaussianSample::S16W16384: {
        std::int16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        return v;
    }
    case GaussianSample::F32: {
        float v;
        std::memcpy(&v, p + 4 * c, 4);
        return v;
    }
    default: {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        return v;
    }
    }
}

void setSample(Layer &l, GaussianSample t, std::int64_t x, std::int64_t y, int c, double v) {
    std::uint8_t *p = l.pixelAddress(x, y);
    switch (t) {
    case GaussianSample::U8:
        p[c] = std::uint8_t(v);
        break;
    case GaussianSample::S16W16384: {
        const std::int16_t s = std::int16_t(v);
        std::memcpy(p + 2 * c, &s, 2);
        break;
    }
    case GaussianSample::F32: {
        const float f = float(v);
        std::memcpy(p + 4 * c, &f, 4);
        break;
    }
    default: {
        const std::uint16_t s = std::uint16_t(v);
        std::memcpy(p + 2 * c, &s, 2);
    }
    }
}

// The blurred image by direct separable convolution in double precision, edges repeated:
// rows first over every input row, then columns.
std::vector<double> referenceBlur(const Layer &in, GaussianSample t, const Rect &out, float sx, float sy, int c) {
    const Rect b = in.dataRect();
    const auto wx = weightsOf(sx), wy = weightsOf(sy);
    const std::int64_t kx = std::int64_t(wx.size() / 2), ky = std::int64_t(wy.size() / 2);
    const std::int64_t w = out.width();
    std::vector<double> rows(std::size_t(b.height() * w));
    for (std::int64_t y = b.y0; y < b.y1; ++y)
        for (std::int64_t x = out.x0; x < out.x1; ++x) {
            double r = 0;
            for (std::int64_t u = -kx; u <= kx; ++u)
                r += wx[std::size_t(u + kx)] * sampleAt(in, t, std::clamp<std::int64_t>(x + u, b.x0, b.x1 - 1), y, c);
            rows[std::size_t((y - b.y0) * w + (x - out.x0))] = r;
        }
    std::vector<double> res;
    for (std::int64_t y = out.y0; y < out.y1; ++y)
        for (std::int64_t x = out.x0; x < out.x1; ++x) {
            double s = 0;
            for (std::int64_t v = -ky; v <= ky; ++v) {
                const std::int64_t yy = std::clamp<std::int64_t>(y + v, b.y0, b.y1 - 1);
                s += wy[std::size_t(v + ky)] * rows[std::size_t((yy - b.y0) * w + (x - out.x0))];
            }
            res.push_back(s);
        }
    return res;
}

void fillRandom(Layer &l, GaussianSample t, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const double hi = maxOf(t);
    std::uniform_real_distribution<double> d(0, hi);
    const Rect r = l.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                setSample(l, t, x, y, c, t == GaussianSample::F32 ? d(rng) : std::floor(d(rng)));
}

// Every sample type and a range of sigmas through the full CPU render (split into an x and
// a y node, integer results rounded in between), against the direct convolution.
// Tolerance: 1.5 levels for integer types (two roundings), 2e-5 of the white level for
// floats. The result must not depend on the number of bands.
TEST(GaussianRender, MatchesReferenceForEverySampleTypeAndBandCount) {
    const Rect inRect{-3, 5, 61, 52}, outRect{-3, 9, 60, 50};
    for (const auto &f : kFormats)
        for (float sigma : {0.3f, 0.6f, 1.0f, 3.0f, 10.0f, 50.0f}) {
            SCOPED_TRACE(testing::Message() << "depth " << f.depth << " type " << int(f.type) << " sigma " << sigma);
            TestHost t;
            LayerStyle style;
            style.whiteLevel = f.white;
            auto in = t.makeLayer(inRect, f.depth, style);
            fillRandom(*in, f.type, 11);
            const float sy = sigma * 0.7f;
            std::vector<std::vector<std::uint8_t>> results;
            for (int threads : {1, 3, 8}) {
                t.bridge.setThreadCount(threads);
                auto blur = std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in),
                                                                 GaussianParams(sigma, sy, 0), 0, 0);
                auto out = t.makeLayer(outRect, f.depth, style);
                renderToLayer(*blur, t.host, out.get());
                if (results.empty()) {
                    for (int c = 0; c < 4; ++c) {
                        const auto ref = referenceBlur(*in, f.type, outRect, sigma, sy, c);
                        const double tol = f.type == GaussianSample::F32 ? 2e-5 : 1.5;
                        std::size_t i = 0;
                        for (std::int64_t y = outRect.y0; y < outRect.y1; ++y)
                            for (std::int64_t x = outRect.x0; x < outRect.x1; ++x, ++i)
                                ASSERT_NEAR(sampleAt(*out, f.type, x, y, c), ref[i], tol)
                                    << "at " << x << "," << y << " channel " << c;
                    }
                }
                std::vector<std::uint8_t> bytes;
                for (std::int64_t y = outRect.y0; y < outRect.y1; ++y) {
                    const auto *p = out->pixelAddress(outRect.x0, y);
                    bytes.insert(bytes.end(), p, p + outRect.width() * out->pixelBytes());
                }
                results.push_back(std::move(bytes));
            }
            EXPECT_EQ(results[0], results[1]);
            EXPECT_EQ(results[0], results[2]);
        }
}

// One rounding whatever the processor: the blur's bytes must not depend on which instruction
// sets the feature word allows (without SSE2 the job filters channel by channel, with it four
// channels at once). Random images of every sample type, and float samples of (n + 1/2) /
// 32768 stored at 16 bits of white 32768 by a blur too narrow to filter, so that every output
// sample is an exact half between two integers.
TEST(GaussianRender, SameBytesUnderEveryTierMask) {
    const Rect r{0, 0, 37, 23};
    struct Case {
        Format in, out;
        GaussianParams params;
        bool halves;
    };
    std::vector<Case> cases;
    for (const auto &f : kFormats)
        cases.push_back({f, f, GaussianParams(2, 4, 0), false});
    cases.push_back({kFormats[4], kFormats[1], GaussianParams(0.375f, 0.375f, 0), true});
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.in.depth << " to " << c.out.depth << " white "
                                        << c.out.white.value_or(0) << (c.halves ? " halves" : ""));
        TestHost t;
        LayerStyle inStyle, outStyle;
        inStyle.whiteLevel = c.in.white;
        outStyle.whiteLevel = c.out.white;
        auto in = t.makeLayer(r, c.in.depth, inStyle);
        fillRandom(*in, c.in.type, 5);
        if (c.halves)
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x)
                    for (int ch = 0; ch < 4; ++ch)
                        setSample(*in, c.in.type, x, y, ch, (double((x * 7 + y * 13 + ch) % 300) + 0.5) / 32768.0);
        std::vector<std::uint8_t> first;
        for (Vek::Tier tier : Vek::Test::testedTiers()) {
            Vek::Test::TierScope scope(tier);
            auto out = t.makeLayer(r, c.out.depth, outStyle);
            auto blur = std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in), c.params, 0, 0);
            Layer *ins[1] = {in.get()};
            blur->processCpu(t.host, out.get(), ins); // whole node: both axes in one job
            std::vector<std::uint8_t> bytes;
            for (std::int64_t y = r.y0; y < r.y1; ++y) {
                const auto *p = out->pixelAddress(r.x0, y);
                bytes.insert(bytes.end(), p, p + r.width() * out->pixelBytes());
            }
            if (c.halves) // the rounding of ties: (n + 1/2) becomes the even one of n and n + 1
                for (std::int64_t y = r.y0; y < r.y1; ++y)
                    for (std::int64_t x = r.x0; x < r.x1; ++x)
                        for (int ch = 0; ch < 4; ++ch) {
                            const double n = double((x * 7 + y * 13 + ch) % 300);
                            ASSERT_EQ(sampleAt(*out, c.out.type, x, y, ch), std::fmod(n, 2.0) == 0 ? n : n + 1)
                                << "at " << x << "," << y << " channel " << ch << " on " << Vek::tierName(tier);
                        }
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first) << "the bytes on " << Vek::tierName(tier) << " differ from the best tier's";
        }
    }
}

// High-pass: the input in units of its white level minus the blur, as float; constant
// images give 0. Also with bottom-up layers.
TEST(GaussianRender, HiPassIsInputMinusBlur) {
    const Rect r{0, 0, 45, 33};
    for (const auto &f : kFormats) {
        SCOPED_TRACE(f.depth);
        TestHost t;
        LayerStyle style;
        style.whiteLevel = f.white;
        style.bottomUp = style.negativeStride = true;
        auto in = t.makeLayer(r, f.depth, style);
        fillRandom(*in, f.type, 3);
        auto hi = std::make_shared<GaussianHiPassFilter>(std::make_shared<TestLeaf>(in), GaussianParams(3, 2, 0));
        LayerStyle outStyle;
        outStyle.bottomUp = outStyle.negativeStride = true;
        auto out = t.makeLayer(r, 32, outStyle);
        renderToLayer(*hi, t.host, out.get());
        const double white = maxOf(f.type);
        for (int c = 0; c < 4; ++c) {
            const auto ref = referenceBlur(*in, f.type, r, 3, 2, c);
            std::size_t i = 0;
            for (std::int64_t y = r.y0; y < r.y1; ++y)
                for (std::int64_t x = r.x0; x < r.x1; ++x, ++i) {
                    const double expect = (sampleAt(*in, f.type, x, y, c) - ref[i]) / white;
                    const double tol = f.type == GaussianSample::F32 ? 2e-5 : 1.5 / white;
                    ASSERT_NEAR(Vek::Test::floatAt(*out, x, y, c), expect, tol) << x << "," << y;
                }
        }
    }
    TestHost t;
    auto flat = t.makeLayer(r, 8);
    Vek::Test::fillBytes(*flat, 200);
    auto hi = std::make_shared<GaussianHiPassFilter>(std::make_shared<TestLeaf>(flat), GaussianParams(5, 5, 0));
    auto out = t.makeLayer(r, 32);
    renderToLayer(*hi, t.host, out.get());
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            ASSERT_NEAR(Vek::Test::floatAt(*out, x, y, 0), 0.0f, 1e-6f);
}

// An axis too narrow to filter copies its input on that axis: never a sharpening, never
// an unwritten output (sigma 0.375 is sensitivity 3 at render scale 1/8). Sigmas that are
// not numbers or not finite render without faults.
TEST(GaussianRender, NarrowAndBadSigmas) {
    const Rect r{0, 0, 20, 16};
    TestHost t;
    auto in = t.makeLayer(r, 8);
    Vek::Test::fillPattern(*in);
    for (auto p : {GaussianParams(0.375f, 0.375f, 0), GaussianParams(0.5f, 0.01f, 0)}) {
        auto out = t.makeLayer(r, 8, LayerStyle{.fill = 0x5a});
        auto blur = std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in), p, 0, 0);
        Layer *ins[1] = {in.get()};
        blur->processCpu(t.host, out.get(), ins); // whole node: both axes in one job
        for (std::int64_t y = r.y0; y < r.y1; ++y)
            for (std::int64_t x = r.x0; x < r.x1; ++x)
                ASSERT_EQ(Vek::Test::pixelBytes(*out, x, y), Vek::Test::pixelBytes(*in, x, y));
    }
    // Only y narrow: the x blur alone.
    auto out = t.makeLayer(r, 32);
    auto fin = t.makeLayer(r, 32);
    fillRandom(*fin, GaussianSample::F32, 9);
    auto xOnly =
        std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(fin), GaussianParams(2, 0.4f, 0), 0, 0);
    renderToLayer(*xOnly, t.host, out.get());
    const auto ref = referenceBlur(*fin, GaussianSample::F32, r, 2, 0.4f, 1);
    std::size_t i = 0;
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x, ++i)
            ASSERT_NEAR(Vek::Test::floatAt(*out, x, y, 1), ref[i], 2e-5);

    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -4.0f, 1e30f}) {
        auto o = t.makeLayer(r, 8);
        auto blur =
            std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in), GaussianParams(bad, bad, 0), 0, 0);
        EXPECT_NO_THROW(renderToLayer(*blur, t.host, o.get())) << bad;
    }
}

// The job clamps its reads into the window: an input that covers only part of what the
// output needs is edge-extended, never read beyond.
TEST(GaussianRender, PartialInputIsEdgeExtended) {
    TestHost t;
    auto in = t.makeLayer({10, 10, 30, 25}, 32);
    fillRandom(*in, GaussianSample::F32, 4);
    auto out = t.makeLayer({0, 0, 40, 35}, 32);
    auto blur = std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in), GaussianParams(2, 3, 0), 0, 0);
    Layer *ins[1] = {in.get()};
    blur->processCpu(t.host, out.get(), ins);
    const Rect o{0, 0, 40, 35};
    for (int c = 0; c < 4; ++c) {
        const auto ref = referenceBlur(*in, GaussianSample::F32, o, 2, 3, c);
        std::size_t i = 0;
        for (std::int64_t y = o.y0; y < o.y1; ++y)
            for (std::int64_t x = o.x0; x < o.x1; ++x, ++i)
                ASSERT_NEAR(Vek::Test::floatAt(*out, x, y, c), ref[i], 2e-5) << x << "," << y;
    }
}

TEST(GaussianRender, UnsupportedDepthIsAnError) {
    // A 64-bit layer is refused when it is wrapped, before any pass could run on it.
    TestHost t;
    EXPECT_THROW(
        {
            auto in = t.makeLayer({0, 0, 8, 8}, 64);
            auto out = t.makeLayer({0, 0, 8, 8}, 64);
            auto blur =
                std::make_shared<GaussianBlurFilter>(std::make_shared<TestLeaf>(in), GaussianParams(2, 2, 0), 0, 0);
            Layer *ins[1] = {in.get()};
            blur->processCpu(t.host, out.get(), ins);
        },
        Vek::Exception);
}

} // namespace
