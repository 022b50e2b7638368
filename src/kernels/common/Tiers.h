#pragma once

// The one list of instruction-set builds, in the order the dispatchers try them and in the
// order of Vek::Tier (slot i of every dispatch table is tier i). Each name is the namespace
// the build lives in (Vek::Kernels::<name>); cmake/KernelTiers.cmake compiles the same list.

#include "core/CpuFeatures.h"

// X(tier, arg) once per build, in order: avx512, avx2, sse41, sse2, portable. The one place
// the builds are spelled out; everything below is built on it.
#define VEK_FOR_EACH_TIER_WITH(X, arg) X(avx512, arg) X(avx2, arg) X(sse41, arg) X(sse2, arg) X(portable, arg)

// X(tier) once per build.
#define VEK_TIER_CALL_(tier, X) X(tier)
#define VEK_FOR_EACH_TIER(X) VEK_FOR_EACH_TIER_WITH(VEK_TIER_CALL_, X)

// The dispatch table of a per-tier function, slot i holding tier i's build:
// {&avx512::fn, &avx2::fn, &sse41::fn, &sse2::fn, &portable::fn}.
#define VEK_TIER_TABLE_ENTRY_(tier, fn) &tier::fn,
#define VEK_TIER_TABLE(fn)                                                                                             \
    { VEK_FOR_EACH_TIER_WITH(VEK_TIER_TABLE_ENTRY_, fn) }

namespace Vek::Kernels {

namespace TiersDetail {
#define VEK_TIER_COUNT_ONE_(tier) +1
inline constexpr int kListed = 0 VEK_FOR_EACH_TIER(VEK_TIER_COUNT_ONE_);
#undef VEK_TIER_COUNT_ONE_
} // namespace TiersDetail
static_assert(TiersDetail::kListed == kTierCount, "the tier list and Vek::Tier must agree");

} // namespace Vek::Kernels
