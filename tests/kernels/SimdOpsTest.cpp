// Every operation of the vector layer on every tier against the scalar C++ expression it
// stands for, over all pairs of a table of values that includes NaNs of both signs, zeros of
// both signs, infinities, subnormals and values near the overflow of exp.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/harness/Reference.h"
#include "kernels/harness/TierScope.h"
#include "kernels/simd/SimdOps.h"

namespace Vek::Test {
namespace {

using Kernels::SimdOp;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}
float mask(bool c) {
    return std::bit_cast<float>(c ? 0xFFFFFFFFu : 0u);
}

const std::vector<float> &values() {
    static const std::vector<float> v = {0.0f,
                                         -0.0f,
                                         1.0f,
                                         -1.0f,
                                         0.5f,
                                         3.0f,
                                         -2.5f,
                                         0.1f,
                                         kInf,
                                         -kInf,
                                         std::numeric_limits<float>::quiet_NaN(),
                                         -std::numeric_limits<float>::quiet_NaN(),
                                         std::bit_cast<float>(0x7FC01234u), // NaN with a payload
                                         std::numeric_limits<float>::denorm_min(),
                                         -std::numeric_limits<float>::denorm_min(),
                                         1e-40f,
                                         FLT_MIN,
                                         FLT_MAX,
                                         -FLT_MAX,
                                         88.72f,
                                         -103.0f,
                                         -87.5f,
                                         1e30f,
                                         1.0000001f};
    return v;
}

using Scalar = float (*)(float a, float b, float c, bool fused);

struct OpCase {
    SimdOp op;
    const char *name;
    Scalar scalar;
    bool exactBits; // compare every bit, NaN payloads and signs included
    int ulps = 0;   // n > 0: finite results within n units in the last place (inf next to FLT_MAX)
};

// Distance in units in the last place, over the floats in order (+0 and -0 alike).
std::int64_t ulpDistance(float a, float b) {
    const auto ordered = [](float f) {
        const std::uint32_t u = bits(f);
        return (u & 0x80000000u) ? -std::int64_t(u & 0x7FFFFFFFu) : std::int64_t(u);
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

bool withinUlps(float expected, float actual, int ulps) {
    if (std::isnan(expected) || std::isnan(actual))
        return std::isnan(expected) && std::isnan(actual);
    return ulpDistance(expected, actual) <= ulps;
}

// The documented bound of fastExp against the C library's expf.
constexpr int kFastExpUlps = 1;

// The scalar expressions, as the layer documents them.
const OpCase kOps[] = {
    {SimdOp::Add, "add", [](float a, float b, float, bool) { return a + b; }, false},
    {SimdOp::Sub, "sub", [](float a, float b, float, bool) { return a - b; }, false},
    {SimdOp::Mul, "mul", [](float a, float b, float, bool) { return a * b; }, false},
    {SimdOp::Div, "div", [](float a, float b, float, bool) { return a / b; }, false},
    {SimdOp::Fmadd, "fmadd",
     [](float a, float b, float c, bool fused) {
         if (fused)
             return std::fma(a, b, c);
         const float p = a * b;
         return p + c;
     },
     false},
    {SimdOp::Fnmadd, "fnmadd",
     [](float a, float b, float c, bool fused) {
         if (fused)
             return std::fma(-a, b, c);
         const float p = -a * b;
         return p + c;
     },
     false},
    {SimdOp::Min, "min", [](float a, float b, float, bool) { return a < b ? a : b; }, true},
    {SimdOp::Max, "max", [](float a, float b, float, bool) { return a > b ? a : b; }, true},
    {SimdOp::Abs, "abs", [](float a, float, float, bool) { return std::bit_cast<float>(bits(a) & 0x7FFFFFFFu); }, true},
    {SimdOp::Neg, "neg", [](float a, float, float, bool) { return std::bit_cast<float>(bits(a) ^ 0x80000000u); }, true},
    {SimdOp::Exp, "exp", [](float a, float, float, bool) { return std::exp(a); }, false},
    {SimdOp::FastExp, "fastExp", [](float a, float, float, bool) { return std::exp(a); }, false, kFastExpUlps},
    {SimdOp::FastExp16, "fastExp on sixteen lanes", [](float a, float, float, bool) { return std::exp(a); }, false,
     kFastExpUlps},
    {SimdOp::CmpEq, "cmpEq", [](float a, float b, float, bool) { return mask(a == b); }, true},
    {SimdOp::CmpNe, "cmpNe", [](float a, float b, float, bool) { return mask(!(a == b)); }, true},
    {SimdOp::CmpLt, "cmpLt", [](float a, float b, float, bool) { return mask(a < b); }, true},
    {SimdOp::CmpLe, "cmpLe", [](float a, float b, float, bool) { return mask(a <= b); }, true},
    {SimdOp::CmpGt, "cmpGt", [](float a, float b, float, bool) { return mask(a > b); }, true},
    {SimdOp::CmpGe, "cmpGe", [](float a, float b, float, bool) { return mask(a >= b); }, true},
    {SimdOp::IsNan, "isNan", [](float a, float, float, bool) { return mask(std::isnan(a)); }, true},
    {SimdOp::Select, "select", [](float a, float b, float c, bool) { return c >= 0.0f ? a : b; }, true},
    {SimdOp::MaskAnd, "maskAnd", [](float a, float b, float c, bool) { return mask(a < b && b < c); }, true},
    {SimdOp::MaskOr, "maskOr", [](float a, float b, float c, bool) { return mask(a < b || std::isnan(c)); }, true},
    {SimdOp::MaskNot, "maskNot", [](float a, float b, float, bool) { return mask(!(a < b)); }, true},
    {SimdOp::StoreU8, "store U8", [](float a, float, float, bool) { return float(refQuantize(a * 255.0f, 255.0f)); },
     true},
    {SimdOp::StoreU16W65535, "store U16 white 65535",
     [](float a, float, float, bool) { return float(refQuantize(a * 65535.0f, 65535.0f)); }, true},
    {SimdOp::StoreU16W32768, "store U16 white 32768",
     [](float a, float, float, bool) { return float(refQuantize(a * 32768.0f, 32768.0f)); }, true},
    {SimdOp::StoreS16W16384, "store S16 white 16384",
     [](float a, float, float, bool) { return float(refQuantize(a * 16384.0f, 16384.0f)); }, true},
};
static_assert(sizeof kOps / sizeof kOps[0] == Kernels::kSimdOpCount);

using RunOp = void (*)(SimdOp, const float *, const float *, const float *, float *, int);
#define VEK_SIMD_TIER_ENTRY(tier) &Kernels::tier::runSimdOp,
const RunOp kRun[kTierCount] = {VEK_FOR_EACH_TIER(VEK_SIMD_TIER_ENTRY)};
#undef VEK_SIMD_TIER_ENTRY

// One tier's operations, for a tier this machine runs.
RunOp simdOps(Tier tier) {
    requireTier(tier);
    return kRun[int(tier)];
}

using RunWideOp = bool (*)(SimdOp, int, const float *, const float *, const float *, float *, int);
#define VEK_SIMD_TIER_ENTRY(tier) &Kernels::tier::runWideSimdOp,
const RunWideOp kRunWide[kTierCount] = {VEK_FOR_EACH_TIER(VEK_SIMD_TIER_ENTRY)};
#undef VEK_SIMD_TIER_ENTRY

struct Operands {
    std::vector<float> a, b, c;
};

// Every (a, b) pair of the table, c running through the table out of step with both.
Operands pairs() {
    Operands o;
    const auto &v = values();
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = 0; j < v.size(); ++j) {
            o.a.push_back(v[i]);
            o.b.push_back(v[j]);
            o.c.push_back(v[(i * 7 + j * 3 + 1) % v.size()]);
        }
    return o;
}

// Quantizer inputs: the table, exact ties of the power-of-two white levels (k + 1/2 over the
// level), values just inside and outside [0, 1], and a spread over the range.
Operands quantizerInputs() {
    Operands o = {values(), {}, {}};
    for (int k = 0; k < 40; ++k) {
        o.a.push_back((float(k) + 0.5f) / 32768.0f);
        o.a.push_back((float(k) + 0.5f) / 16384.0f);
        o.a.push_back(1.0f - (float(k) + 0.5f) / 32768.0f);
    }
    for (float x : {-1e-9f, 1.0f, 1.0000001f, 0.99999994f, 2.0f, -0.5f, 0.5f / 255.0f, 1.5f / 255.0f})
        o.a.push_back(x);
    for (int k = 0; k <= 1000; ++k)
        o.a.push_back(float(k) / 997.0f);
    return o;
}

void padTo16(Operands &o) {
    while (o.a.size() % 16 != 0)
        o.a.push_back(0.25f);
    o.b.resize(o.a.size(), 0.75f);
    o.c.resize(o.a.size(), -0.5f);
}

bool isStore(SimdOp op) {
    return op >= SimdOp::StoreU8;
}

TEST(SimdLayer, EveryOperationOnEveryTierMatchesTheScalarExpression) {
    Operands arithmetic = pairs();
    Operands stores = quantizerInputs();
    padTo16(arithmetic);
    padTo16(stores);
    for (Tier tier : testedTiers()) {
        const bool fused = tierFuses(tier);
        for (const OpCase &op : kOps) {
            const Operands &in = isStore(op.op) ? stores : arithmetic;
            std::vector<float> out(in.a.size(), -123.0f);
            simdOps(tier)(op.op, in.a.data(), in.b.data(), in.c.data(), out.data(), int(out.size()));
            int reported = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                const float expected = op.scalar(in.a[i], in.b[i], in.c[i], fused);
                const bool ok = op.ulps > 0    ? withinUlps(expected, out[i], op.ulps)
                                : op.exactBits ? bits(expected) == bits(out[i])
                                               : sameFloat(expected, out[i]);
                if (!ok && reported++ < 5)
                    ADD_FAILURE() << op.name << " on " << tierName(tier) << " with a=" << in.a[i] << " (" << std::hex
                                  << bits(in.a[i]) << ") b=" << in.b[i] << " (" << bits(in.b[i]) << ") c=" << in.c[i]
                                  << ": expected " << bits(expected) << ", got " << bits(out[i]) << std::dec;
            }
        }
    }
}

// The eight- and sixteen-lane types of the wide builds, which the bodies written once over any
// lane width run on, against the same scalar expressions: every operation they have, on every
// tier that has them (AVX2: eight lanes; AVX-512: eight and sixteen).
TEST(SimdLayer, WideLanesMatchTheScalarExpression) {
    Operands in = pairs();
    padTo16(in);
    for (Tier tier : testedTiers()) {
        requireTier(tier);
        for (int lanes : {8, 16}) {
            const bool expected = lanes == 8 ? tier == Tier::Avx2 || tier == Tier::Avx512 : tier == Tier::Avx512;
            int ran = 0;
            for (const OpCase &op : kOps) {
                std::vector<float> out(in.a.size(), -123.0f);
                if (!kRunWide[int(tier)](op.op, lanes, in.a.data(), in.b.data(), in.c.data(), out.data(),
                                         int(out.size())))
                    continue;
                ++ran;
                int reported = 0;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const float e = op.scalar(in.a[i], in.b[i], in.c[i], true);
                    const bool ok = op.exactBits ? bits(e) == bits(out[i]) : sameFloat(e, out[i]);
                    if (!ok && reported++ < 5)
                        ADD_FAILURE() << op.name << " on " << lanes << " lanes of " << tierName(tier) << " with a="
                                      << in.a[i] << " b=" << in.b[i] << " c=" << in.c[i] << ": expected " << std::hex
                                      << bits(e) << ", got " << bits(out[i]) << std::dec;
                }
            }
            // Add to neg and cmpGt where the tier has the lanes, nothing where it has not.
            EXPECT_EQ(ran, expected ? 11 : 0) << lanes << " lanes on " << tierName(tier);
        }
    }
}

// fastExp against std::exp over a dense sweep of every argument range (results from +inf
// down through the subnormals to 0), finely around the points where its range reduction
// switches (x = (k + 1/2) ln 2) and the ends of the normal, subnormal and finite results, and
// at the special values. Every tier must give the portable build's bits.
TEST(SimdLayer, FastExpIsWithinItsBoundOfExpAndTheSameOnEveryTier) {
    std::vector<float> x;
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint32_t kStep = 40009;
#else
    constexpr std::uint32_t kStep = 4099;
#endif
    for (std::uint32_t u = 0; u < bits(90.0f); u += kStep) {
        x.push_back(std::bit_cast<float>(u));
        x.push_back(-std::bit_cast<float>(u));
    }
    const auto around = [&x](float centre, int count) {
        for (int i = -count; i <= count; ++i)
            x.push_back(std::bit_cast<float>(std::uint32_t(std::int64_t(bits(centre)) + i)));
    };
    for (int k = -151; k <= 128; ++k)
        around(float((k + 0.5) * 0.69314718055994531), 40);
    for (float edge : {88.7228394f, -87.3365479f, -103.278931f, -103.972084f, 1e-7f, -1e-7f})
        around(edge, 300);
    for (float special :
         {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
          std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), FLT_MIN, -FLT_MIN,
          FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 104.0f, -104.0f, -150.0f})
        x.push_back(special);
    while (x.size() % 16 != 0)
        x.push_back(0.0f);
    const std::vector<float> unused(x.size(), 0.0f);

    std::vector<float> portable(x.size());
    simdOps(Tier::Portable)(SimdOp::FastExp, x.data(), unused.data(), unused.data(), portable.data(), int(x.size()));
    // The four-lane form, and the sixteen-lane one where the tier has it.
    for (SimdOp op : {SimdOp::FastExp, SimdOp::FastExp16})
        for (Tier tier : testedTiers()) {
            std::vector<float> out(x.size(), -123.0f);
            simdOps(tier)(op, x.data(), unused.data(), unused.data(), out.data(), int(out.size()));
            int reported = 0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const float e = std::exp(x[i]);
                const bool close = withinUlps(e, out[i], kFastExpUlps);
                const bool same = bits(out[i]) == bits(portable[i]) || (std::isnan(out[i]) && std::isnan(portable[i]));
                // A weight e^(k s) with k s <= 0 must never exceed 1.
                const bool atMostOne = !(x[i] <= 0.0f) || out[i] <= 1.0f;
                if ((!close || !same || !atMostOne) && reported++ < 5)
                    ADD_FAILURE() << kOps[int(op)].name << " on " << tierName(tier) << " of " << x[i] << " ("
                                  << std::hex << bits(x[i]) << "): std::exp " << bits(e) << ", got " << bits(out[i])
                                  << ", portable " << bits(portable[i]) << std::dec;
            }
            // The exact ones.
            const float specials[16] = {0.0f,
                                        -0.0f,
                                        -kInf,
                                        kInf,
                                        std::numeric_limits<float>::quiet_NaN(),
                                        -200.0f,
                                        -std::numeric_limits<float>::denorm_min(),
                                        100.0f};
            float r[16];
            simdOps(tier)(op, specials, unused.data(), unused.data(), r, 16);
            EXPECT_EQ(bits(r[0]), bits(1.0f)) << tierName(tier);
            EXPECT_EQ(bits(r[1]), bits(1.0f)) << tierName(tier);
            EXPECT_EQ(bits(r[2]), bits(0.0f)) << tierName(tier);
            EXPECT_EQ(bits(r[3]), bits(kInf)) << tierName(tier);
            EXPECT_TRUE(std::isnan(r[4])) << tierName(tier);
            EXPECT_EQ(bits(r[5]), bits(0.0f)) << tierName(tier);
            EXPECT_EQ(bits(r[6]), bits(1.0f)) << tierName(tier);
            EXPECT_EQ(bits(r[7]), bits(kInf)) << tierName(tier);
        }
}

// fmadd rounds once on every tier, bit for bit std::fma, also where rounding twice goes
// wrong: a rounded multiply followed by a rounded add, or the exact sum rounded to double and
// then to float. Exact sums a hair inside a float's rounding tie (an odd float c plus or minus
// half its step, less a part the double cannot hold) at many scales and signs, down to the
// subnormals; cancellations of the rounded product; and random operands of spread exponents.
TEST(SimdLayer, FmaddRoundsOnceOnEveryTier) {
    Operands o;
    const auto add = [&o](float a, float b, float c) {
        o.a.push_back(a);
        o.b.push_back(b);
        o.c.push_back(c);
    };
    // a = h (1 + 2^-23) times b = 1 - 2^-23 is h (1 - 2^-46): h less a part no double near c holds.
    const float belowOne = 1.0f - std::ldexp(1.0f, -23);
    for (int e = -126; e <= 126; e += 3)
        for (std::uint32_t m : {1u, 3u, 0x2AAAABu, 0x7FFFFFu})
            for (float sign : {1.0f, -1.0f})
                for (float side : {1.0f, -1.0f}) {
                    const float c = sign * std::ldexp(float(0x800000u | m) / float(1 << 23), e); // odd mantissa
                    const float half = std::fabs(c - std::nextafter(c, 0.0f)) / 2.0f;
                    if (half == 0.0f)
                        continue;
                    add(side * sign * half * (1.0f + std::ldexp(1.0f, -23)), belowOne, c);
                    add(side * sign * half, belowOne, c);
                }
    std::mt19937 rng(20);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, 0x7FFFFF);
    std::uniform_int_distribution<int> exponent(-70, 70);
    const auto randomFloat = [&](int e) {
        return (rng() & 1u ? -1.0f : 1.0f) * std::ldexp(float(0x800000u | mantissa(rng)) / float(1 << 23), e);
    };
    for (int i = 0; i < 4000; ++i) {
        const float a = randomFloat(exponent(rng)), b = randomFloat(exponent(rng));
        add(a, b, -(a * b));
        add(a, b, randomFloat(exponent(rng)));
        add(a, b, std::nextafter(-(a * b), 0.0f));
        const float tiny = randomFloat(-70), small = randomFloat(-70);
        add(tiny, small, randomFloat(-126 - int(rng() % 20)));
    }
    padTo16(o);
    int twiceWrong = 0;
    for (std::size_t i = 0; i < o.a.size(); ++i) {
        const float once = std::fma(o.a[i], o.b[i], o.c[i]);
        const float viaDouble = float(double(o.a[i]) * double(o.b[i]) + double(o.c[i]));
        const float product = o.a[i] * o.b[i];
        twiceWrong += bits(viaDouble) != bits(once) && bits(product + o.c[i]) != bits(once);
    }
    EXPECT_GT(twiceWrong, 500) << "the table must hold sums that two roundings get wrong";
    for (Tier tier : testedTiers()) {
        std::vector<float> out(o.a.size(), -123.0f);
        simdOps(tier)(SimdOp::Fmadd, o.a.data(), o.b.data(), o.c.data(), out.data(), int(out.size()));
        int reported = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float expected = std::fma(o.a[i], o.b[i], o.c[i]);
            if (bits(out[i]) != bits(expected) && reported++ < 5)
                ADD_FAILURE() << "fmadd on " << tierName(tier) << std::hexfloat << " of " << o.a[i] << ", " << o.b[i]
                              << ", " << o.c[i] << ": expected " << expected << ", got " << out[i];
        }
    }
}

// The documented NaN order of min and max, spelled out: a NaN in either operand answers the
// second operand, and the zeros answer the second operand too.
TEST(SimdLayer, MinAndMaxAnswerTheSecondOperandForNaNAndEqualZeros) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float a[16] = {nan, 1.0f, 0.0f, -0.0f, nan, 1.0f, 0.0f, -0.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    const float b[16] = {1.0f, nan, -0.0f, 0.0f, 1.0f, nan, -0.0f, 0.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    const float c[16] = {};
    for (Tier tier : testedTiers()) {
        float lo[16], hi[16];
        simdOps(tier)(SimdOp::Min, a, b, c, lo, 16);
        simdOps(tier)(SimdOp::Max, a, b, c, hi, 16);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(bits(lo[i]), bits(b[i])) << "min lane " << i << " on " << tierName(tier);
            EXPECT_EQ(bits(hi[i]), bits(b[i])) << "max lane " << i << " on " << tierName(tier);
        }
    }
}

} // namespace
} // namespace Vek::Test
