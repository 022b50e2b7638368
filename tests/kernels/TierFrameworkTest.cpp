// The tier framework itself: the format switch, the dispatchers' slot order, scratch memory
// in tier code, and the CPU feature word against the processor's own answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/CpuFeatures.h"
#include "kernels/KernelFamilies.h"
#include "kernels/common/Dispatch.h"
#include "kernels/common/WithFormat.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/TierApis.h"
#include "kernels/harness/TierScope.h"
#include "kernels/symbols/ScopedScratch.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;

TEST(WithFormat, CallsTheInstanceOfEachFormatAndNothingForAnUnknownOne) {
    for (int f = 0; f < IP::kFormatCount; ++f) {
        int calls = 0;
        const bool answer = Kernels::withFormat(FormatSuffix(f), [&]<FormatSuffix F>() {
            ++calls;
            return F == FormatSuffix(f);
        });
        EXPECT_TRUE(answer) << IP::formatSuffixName(FormatSuffix(f));
        EXPECT_EQ(calls, 1);
    }
    int calls = 0;
    EXPECT_FALSE(Kernels::withFormat(FormatSuffix(IP::kFormatCount), [&]<FormatSuffix>() { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
}

// Runs the family once on a small band of zeros under the current feature word and answers
// the tier whose code ran.
int tierThatRuns(const KernelFamily &family, FormatSuffix format) {
    const IP::Rect band{0, 0, 5, 2};
    GuardedImage out(ImageLayout{band, refFormat(family.outputFormat(format)).pixelBytes});
    std::vector<std::unique_ptr<GuardedImage>> inputs;
    std::vector<IP::ImageRef> refs;
    for (int i = 0; i < family.inputCount; ++i) {
        inputs.push_back(
            std::make_unique<GuardedImage>(ImageLayout{band, refFormat(family.inputFormat(format, i)).pixelBytes}));
        inputs.back()->fill(0);
        refs.push_back(inputs.back()->ref());
    }
    std::vector<const IP::ImageRef *> pointers;
    for (auto &r : refs)
        pointers.push_back(&r);
    Image::Progress progress;
    family.run(format, out.ref(), pointers.data(), band, progress, family.paramSets.front());
    return Kernels::lastTierRan();
}

// Slot i of every dispatcher must hold tier i's build: with the features masked down to
// tier i, the code that runs must be tier i's own (it reports its tier from inside). A
// wider tier's function in a narrower slot passes every other test on this machine and
// faults on a processor without the wider instructions.
TEST(TierDispatch, EverySlotRunsItsOwnTier) {
    for (const KernelFamily *family : kernelFamilies()) {
        if (!family->tiered)
            continue;
        for (Tier tier : testedTiers()) {
            for (FormatSuffix format : {FormatSuffix::F32R0, FormatSuffix::U8R2, FormatSuffix::S16W16384R3}) {
                TierScope scope(tier);
                EXPECT_EQ(tierThatRuns(*family, format), int(tier))
                    << family->name << " " << IP::formatSuffixName(format) << " with the features of "
                    << tierName(tier);
            }
        }
    }
}

// One test per tier: a tier this machine runs is the one the dispatchers pick under its mask;
// a tier it does not run is one no dispatcher picks, whatever the mask, and the test is
// skipped with the tier's name and the reason, so that every run lists what it did not check.
class TierOnThisMachine : public ::testing::TestWithParam<Tier> {};

TEST_P(TierOnThisMachine, RunsOrIsSkippedByName) {
    const Tier tier = GetParam();
    const char *why = tierUnavailableReason(tier);
    for (const KernelFamily *family : kernelFamilies()) {
        if (!family->tiered)
            continue;
        if (why) {
            EXPECT_FALSE(tierSupported(tier, getCpuFeatures()));
            EXPECT_NE(tierThatRuns(*family, FormatSuffix::U8R2), int(tier)) << family->name;
        } else {
            TierScope scope(tier);
            EXPECT_EQ(bestTier(), tier);
            EXPECT_EQ(tierThatRuns(*family, FormatSuffix::U8R2), int(tier)) << family->name;
        }
    }
    if (why)
        GTEST_SKIP() << "the " << tierName(tier) << " tier is not checked on this machine: " << why;
}

INSTANTIATE_TEST_SUITE_P(EveryTier, TierOnThisMachine,
                         ::testing::Values(Tier::Avx512, Tier::Avx2, Tier::Sse41, Tier::Sse2, Tier::Portable),
                         [](const ::testing::TestParamInfo<Tier> &info) { return std::string(tierName(info.param)); });

// Every way a test reaches a tier's code refuses a tier outside the set (whether the processor
// lacks it, VEK_MAX_TIER excludes it or, here, the test's own cap does) with a failure instead
// of running it; the set is the tiers up to the cap that the machine runs.
TEST(TierHarness, RefusesEveryTierOutsideTheSet) {
    const std::vector<Tier> machine = testedTiers();
    for (Tier cap : machine) {
        TestTierCap capped(cap);
        std::vector<Tier> expected;
        for (Tier t : machine)
            if (int(t) >= int(cap))
                expected.push_back(t);
        EXPECT_EQ(testedTiers(), expected) << "capped at " << tierName(cap);
        for (int t = 0; t < int(cap); ++t) {
            const Tier tier = Tier(t);
            EXPECT_THROW(TierScope{tier}, TierUnavailable) << tierName(tier) << " under a cap at " << tierName(cap);
            EXPECT_THROW(tierPixelApi(tier), TierUnavailable) << tierName(tier);
        }
        EXPECT_NO_THROW(TierScope{cap});
        EXPECT_NO_THROW(tierPixelApi(cap));
    }
    EXPECT_EQ(testedTiers(), machine);
    EXPECT_EQ(getCpuFeatures(), detectCpuFeatures() & cpuFeatureCap()) << "a refused scope left a mask behind";
}

// A cap that names no tier caps nothing: a run asked to exclude tiers must not pass as if it
// had excluded them.
TEST(TierHarness, TheCapNamesATier) {
    Tier tier;
    if (const char *cap = std::getenv("VEK_MAX_TIER"))
        EXPECT_TRUE(tierFromName(cap, tier))
            << "VEK_MAX_TIER=\"" << cap << "\" names no tier (avx512, avx2, sse41, sse2 or portable)";
}

// A scoped buffer in tier code frees its memory when an exception leaves the kernel (the
// sanitizer build reports a leak otherwise), and the tier symbol check accepts the object.
TEST(TierCode, ScratchBufferIsFreedWhenAnExceptionLeaves) {
    using namespace Kernels;
    using Sum = float (*)(const float *, int, void (*)(int));
    const Sum sums[kTierCount] = VEK_TIER_TABLE(sumThroughScratch);
    const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    for (Tier tier : testedTiers()) {
        const int t = int(tier);
        EXPECT_EQ(sums[t](values, 4, [](int) {}), 10.0f);
        EXPECT_THROW(sums[t](values, 4,
                             [](int i) {
                                 if (i == 2)
                                     throw std::runtime_error("cancel");
                             }),
                     std::runtime_error);
    }
}

// The feature word against the compiler's own detection, one bit at a time.
TEST(CpuFeatures, BitsAgreeWithTheCompilersDetection) {
    using namespace CpuFeature;
    const CpuFeatures w = detectCpuFeatures();
    __builtin_cpu_init();
    struct Bit {
        CpuFeatures mask;
        bool present;
        const char *name;
    };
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
    for (const Bit &b : bits)
        EXPECT_EQ((w & b.mask) == b.mask, b.present) << b.name;
}

// The same against the flags the kernel reports for this machine (which leave out what the
// operating system does not enable).
TEST(CpuFeatures, BitsAgreeWithProcCpuinfo) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string f; words >> f;)
                flags.insert(f);
            break;
        }
    if (flags.empty())
        GTEST_SKIP() << "no /proc/cpuinfo flags on this system";
    using namespace CpuFeature;
    const CpuFeatures w = detectCpuFeatures();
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
    for (const auto &[mask, name] : bits)
        EXPECT_EQ((w & mask) == mask, flags.count(name) == 1) << name;
}

} // namespace
} // namespace Vek::Test
