/*
 * Tests the word of CPU feature bits from three sides: how a given word maps to tiers, how the cap
 * and the process-wide mask narrow the detected word, and whether raw detection agrees with two
 * independent sources. The tier tests take words made by hand, while the later ones read the
 * processor they run on. The mask outlives a test, so the one that changes it restores it through
 * a guard.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "core/CpuFeatures.h"
#include "core/TierCap.h"

using namespace Vek;
using namespace Vek::CpuFeature;

namespace {

// Puts the mask back to all ones, which hides no bit, on any way out of the scope, so tests that
// run later in the process do not see a narrowed word.
struct MaskGuard {
    ~MaskGuard() { setCpuFeatureMask(~0u); }
};

// The tier needs the whole set: the table below drops VL alone and expects Avx2.
constexpr CpuFeatures kAvx512 = AVX512F | AVX512CD | AVX512DQ | AVX512BW | AVX512VL;

} // namespace

TEST(CpuFeatures, TierTestsFollowTheFeatureBits) {
    struct Case {
        CpuFeatures features;
        Tier best;
    };
    // A tier asks only for its own bits: kAvx512 without SSE2 or AVX2 still gives Avx512, while
    // AVX2 without FMA falls back to Sse41.
    const Case cases[] = {
        {0, Tier::Portable},
        {SSE2, Tier::Sse2},
        {SSE2 | SSE41 | AVX2, Tier::Sse41}, // AVX2 without FMA
        {SSE2 | SSE41 | AVX2 | FMA, Tier::Avx2},
        {SSE2 | SSE41 | AVX2 | FMA | (kAvx512 & ~AVX512VL), Tier::Avx2}, // AVX-512 without VL
        {SSE2 | SSE41 | AVX2 | FMA | kAvx512, Tier::Avx512},
        {kAvx512, Tier::Avx512},
    };
    for (const auto &c : cases) {
        Tier best = Tier::Portable;
        // Tiers are numbered from the widest down, so the first supported one is the best. Without
        // the break, a narrower tier further on would overwrite it.
        for (int i = 0; i < kTierCount; ++i)
            if (tierSupported(Tier(i), c.features)) {
                best = Tier(i);
                break;
            }
        EXPECT_EQ(best, c.best) << std::hex << c.features;
    }
}

// A cap at a tier leaves that tier and the narrower ones, on a processor with every feature
// and on one with few; only the names tierName gives stand for tiers.
TEST(CpuFeatures, TierCapLeavesItsTierAndTheNarrowerOnes) {
    for (int c = 0; c < kTierCount; ++c)
        for (CpuFeatures processor : {~0u, SSE2 | SSE41}) {
            // The cap is applied as an AND, so it can take features away but never add one the
            // processor lacks.
            const CpuFeatures capped = processor & featuresUpTo(Tier(c));
            // With a cap at Sse41 and all features, Avx2 must fail because its number is below c.
            // With only SSE2 and SSE41 under a cap at Avx512, Avx2 passes t >= c but must fail for
            // want of its bits.
            for (int t = 0; t < kTierCount; ++t)
                EXPECT_EQ(tierSupported(Tier(t), capped), t >= c && tierSupported(Tier(t), processor))
                    << tierName(Tier(t)) << " under a cap at " << tierName(Tier(c)) << std::hex << " on " << processor;
        }
    for (int t = 0; t < kTierCount; ++t) {
        Tier named = Tier::Portable;
        EXPECT_TRUE(tierFromName(tierName(Tier(t)), named));
        EXPECT_EQ(named, Tier(t));
    }
    // Starts at a value other than Portable, so a refused name that still wrote a default would
    // show. The cast on the null entry lets the braced list deduce one element type.
    Tier untouched = Tier::Avx2;
    for (const char *other : {"", "AVX2", "avx", "avx2 ", "sse4.1", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(tierFromName(other, untouched)) << (other ? other : "(null)");
    EXPECT_EQ(untouched, Tier::Avx2);
}

// The word is the processor's under the tier cap (all of it unless VEK_MAX_TIER is set),
// then under the test mask.
TEST(CpuFeatures, DetectionIsCachedAndMaskable) {
    MaskGuard guard;
    // The expected word includes the cap, so the test also holds when the variable is set.
    const CpuFeatures detected = detectCpuFeatures() & cpuFeatureCap();
    if (!std::getenv("VEK_MAX_TIER"))
        EXPECT_EQ(cpuFeatureCap(), ~0u);
    // Equality here relies on the mask still being all ones on entry.
    EXPECT_EQ(getCpuFeatures(), detected);
    EXPECT_NE(detectCpuFeatures() & SSE2, 0u) << "every x86-64 processor has SSE2";
    // Set after the word has been read once: a cached word must not hide a later mask.
    setCpuFeatureMask(SSE2 | SSE41);
    EXPECT_EQ(getCpuFeatures(), detected & (SSE2 | SSE41));
    setCpuFeatureMask(0);
    EXPECT_EQ(bestTier(), Tier::Portable);
}

// The feature word against the compiler's own detection, one bit at a time.
TEST(CpuFeatures, BitsAgreeWithTheCompilersDetection) {
    using namespace CpuFeature;
    // Takes the raw detection, since a cap or mask would clear bits that the compiler's check
    // still reports.
    const CpuFeatures w = detectCpuFeatures();
    __builtin_cpu_init();
    struct Bit {
        CpuFeatures mask;
        bool present;
        const char *name;
    };
    // The builtin accepts only a string literal, so the calls are written out and not made in a
    // loop over the names.
    const Bit bits[] = {
        {MMX, bool(__builtin_cpu_supports("mmx")), "mmx"},
        {SSE, bool(__builtin_cpu_supports("sse")), "sse"},
        {SSE2, bool(__builtin_cpu_supports("sse2")), "sse2"},
        {SSE3, bool(__builtin_cpu_supports("sse3")), "sse3"},
        {SSSE3, bool(__builtin_cpu_supports("ssse3")), "ssse3"},
        {SSE41, bool(__builtin_cpu_supports("sse4.1")), "sse4.1"},
        {SSE42, bool(__builtin_cpu_supports("sse4.2")), "sse4.2"},
        {BMI1, bool(__builtin_cpu_supports("bmi")), "bmi"},
        {AES, bool(__builtin_cpu_supports("aes")), "aes"},
        {FMA, bool(__builtin_cpu_supports("fma")), "fma"},
        {F16C, bool(__builtin_cpu_supports("f16c")), "f16c"},
        {AVX, bool(__builtin_cpu_supports("avx")), "avx"},
        {AVX2, bool(__builtin_cpu_supports("avx2")), "avx2"},
        {AVX512F, bool(__builtin_cpu_supports("avx512f")), "avx512f"},
        {AVX512CD, bool(__builtin_cpu_supports("avx512cd")), "avx512cd"},
        {AVX512DQ, bool(__builtin_cpu_supports("avx512dq")), "avx512dq"},
        {AVX512BW, bool(__builtin_cpu_supports("avx512bw")), "avx512bw"},
        {AVX512VL, bool(__builtin_cpu_supports("avx512vl")), "avx512vl"},
        {AVX512IFMA, bool(__builtin_cpu_supports("avx512ifma")), "avx512ifma"},
        {AVX512VBMI, bool(__builtin_cpu_supports("avx512vbmi")), "avx512vbmi"},
    };
    // An equality, so a bit set without support fails as well as a missing one.
    for (const Bit &b : bits)
        EXPECT_EQ((w & b.mask) == b.mask, b.present) << b.name;
}

// The same against the flags the kernel reports for this machine (which leave out what the
// operating system does not enable).
TEST(CpuFeatures, BitsAgreeWithProcCpuinfo) {
    // If the file cannot be opened, the loop reads nothing, flags stays empty and the test is
    // skipped.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            // Keeps what follows the colon, split at white space. Only the first such line is
            // read, so one processor's flags stand for the machine.
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string f; words >> f;)
                flags.insert(f);
            break;
        }
    if (flags.empty())
        GTEST_SKIP() << "no /proc/cpuinfo flags on this system";
    using namespace CpuFeature;
    const CpuFeatures w = detectCpuFeatures();
    // The kernel spells some names its own way: SSE3 is "pni", and SSE4.1 is "sse4_1".
    const std::pair<CpuFeatures, const char *> bits[] = {
        {MMX, "mmx"},
        {SSE, "sse"},
        {SSE2, "sse2"},
        {SSE3, "pni"},
        {SSSE3, "ssse3"},
        {SSE41, "sse4_1"},
        {SSE42, "sse4_2"},
        {BMI1, "bmi1"},
        {AES, "aes"},
        {FMA, "fma"},
        {F16C, "f16c"},
        {AVX, "avx"},
        {AVX2, "avx2"},
        {AVX512F, "avx512f"},
        {AVX512CD, "avx512cd"},
        {AVX512DQ, "avx512dq"},
        {AVX512BW, "avx512bw"},
        {AVX512VL, "avx512vl"},
        {AVX512IFMA, "avx512ifma"},
        {AVX512VBMI, "avx512vbmi"},
    };
    // Flags are looked up as whole words, so "avx2" does not count as "avx".
    for (const auto &[mask, name] : bits)
        EXPECT_EQ((w & mask) == mask, flags.count(name) == 1) << name;
}
