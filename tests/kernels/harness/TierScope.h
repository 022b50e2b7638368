#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CpuFeatures.h"
#include "core/TierCap.h"

namespace Vek::Test {

// Which tiers a test may run. A processor lacks some tiers (not every x86-64 has AVX-512), and
// VEK_MAX_TIER may cap them further; calling a tier's code outside that set would die of an
// illegal instruction on a processor without it. So every test that calls a tier, directly or
// through a TierScope, takes its tiers from testedTiers() and its tier code through an accessor
// that calls requireTier; the tiers left out are named in the test's output, with the reason.

inline CpuFeatures processorFeatures() {
    static const CpuFeatures word = detectCpuFeatures();
    return word;
}

// A further cap on the tiers tests may run, for the tests of this harness (TestTierCap).
inline CpuFeatures &testTierCap() {
    static CpuFeatures cap = ~0u;
    return cap;
}

// Why this machine does not run `tier`, or nullptr when it does.
inline const char *tierUnavailableReason(Tier tier) {
    if (!tierSupported(tier, processorFeatures()))
        return "this processor lacks it";
    if (!tierSupported(tier, processorFeatures() & cpuFeatureCap()))
        return "VEK_MAX_TIER excludes it";
    if (!tierSupported(tier, testTierCap()))
        return "the test's own cap (TestTierCap) excludes it";
    return nullptr;
}

inline bool tierRunnable(Tier tier) {
    return tierUnavailableReason(tier) == nullptr;
}

// The guard of every way a test reaches a tier's code: a tier this machine does not run is a
// fault of the test, reported as a failure instead of an illegal instruction (or, under the
// cap, instead of passing on a processor that happens to have the tier).
class TierUnavailable : public std::logic_error {
public:
    explicit TierUnavailable(Tier tier)
        : std::logic_error(std::string("a test asked for the ") + tierName(tier) +
                           " tier, which this machine does not run: " + tierUnavailableReason(tier)) {}
};

inline void requireTier(Tier tier) {
    if (!tierRunnable(tier))
        throw TierUnavailable(tier);
}

// "checked: avx512 avx2 ...; not checked: none" for this machine.
inline std::string tierReport() {
    std::string checked, skipped;
    for (int i = 0; i < kTierCount; ++i) {
        const Tier tier = Tier(i);
        if (const char *why = tierUnavailableReason(tier))
            skipped += std::string(skipped.empty() ? "" : ", ") + tierName(tier) + " (" + why + ")";
        else
            checked += std::string(checked.empty() ? "" : " ") + tierName(tier);
    }
    return "checked: " + checked + "; not checked: " + (skipped.empty() ? "none" : skipped);
}

// The tiers this machine runs, best first; the others are named in the output of the test
// that asked, once per test.
inline std::vector<Tier> testedTiers() {
    std::vector<Tier> tiers;
    for (int i = 0; i < kTierCount; ++i)
        if (tierRunnable(Tier(i)))
            tiers.push_back(Tier(i));
    static std::string reportedFor;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
    if (name != reportedFor) {
        reportedFor = name;
        std::printf("[  TIERS   ] %s\n", tierReport().c_str());
        std::fflush(stdout);
    }
    return tiers;
}

// The feature mask under which `tier` is the best tier the dispatchers pick on this machine.
inline CpuFeatures featureMaskFor(Tier tier) {
    return featuresUpTo(tier);
}

// Whether the tier rounds a multiply-add once: every tier does (the SSE builds without the
// instruction reach its bits another way), so the models never depend on the processor.
inline bool tierFuses(Tier) {
    return true;
}

// Narrows the tiers tests may run to `tier` and below for its lifetime, as VEK_MAX_TIER does
// for a whole run (the dispatchers are not capped by it).
class TestTierCap {
public:
    explicit TestTierCap(Tier tier) { testTierCap() = featuresUpTo(tier); }
    ~TestTierCap() { testTierCap() = ~0u; }
    TestTierCap(const TestTierCap &) = delete;
    TestTierCap &operator=(const TestTierCap &) = delete;
};

// Forces the dispatchers onto one tier for its lifetime; the tier must be one this machine runs.
class TierScope {
public:
    explicit TierScope(Tier tier) {
        requireTier(tier);
        setCpuFeatureMask(featureMaskFor(tier));
    }
    ~TierScope() { setCpuFeatureMask(~0u); }
    TierScope(const TierScope &) = delete;
    TierScope &operator=(const TierScope &) = delete;
};

} // namespace Vek::Test
