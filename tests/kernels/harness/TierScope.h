#pragma once

#include <array>

#include "graph/CpuFeatures.h"

namespace Vek::Test {

// Every tier, in dispatch order.
inline constexpr auto kAllTiers = [] {
    std::array<Tier, kTierCount> tiers{};
    for (int i = 0; i < kTierCount; ++i)
        tiers[std::size_t(i)] = Tier(i);
    return tiers;
}();

// The feature mask under which `tier` is the best tier the dispatchers pick on this machine.
inline CpuFeatures featureMaskFor(Tier tier) {
    using namespace CpuFeature;
    switch (tier) {
    case Tier::Avx512:
        return ~0u;
    case Tier::Avx2:
        return ~AVX512F;
    case Tier::Sse41:
        return ~(AVX512F | AVX2 | FMA);
    case Tier::Sse2:
        return ~(AVX512F | AVX2 | FMA | SSE41);
    case Tier::Portable:
        return 0;
    }
    return 0;
}

// Whether the tier rounds a fused multiply-add once (the SSE builds multiply, then add).
inline bool tierFuses(Tier tier) {
    return tier == Tier::Avx512 || tier == Tier::Avx2 || tier == Tier::Portable;
}

// Forces the dispatchers onto one tier for its lifetime.
class TierScope {
public:
    explicit TierScope(Tier tier) { setCpuFeatureMask(featureMaskFor(tier)); }
    ~TierScope() { setCpuFeatureMask(~0u); }
    TierScope(const TierScope &) = delete;
    TierScope &operator=(const TierScope &) = delete;
};

} // namespace Vek::Test
