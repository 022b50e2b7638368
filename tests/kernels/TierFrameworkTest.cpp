// The tier framework itself: the format switch, the dispatchers' slot order and scratch memory
// in tier code (the CPU feature word's own tests are the core library's, tests/core).

#include <gtest/gtest.h>

#include <cstdlib>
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

} // namespace
} // namespace Vek::Test
