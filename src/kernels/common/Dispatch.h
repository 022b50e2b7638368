#pragma once

// The instruction-set choice every family's dispatcher makes. A dispatcher holds one entry
// per tier, built with VEK_TIER_TABLE, and calls
//
//   return dispatch(kEntries, format, out, in0, band, progress, w);
//
// dispatch reads the CPU feature word once, then tries the tiers the word allows in order
// AVX-512, AVX2 with FMA, SSE4.1, SSE2, portable. Each entry is bool(Args...); one that
// answers false hands the same arguments to the next. The portable entry's answer is not
// examined.

#include "core/CpuFeatures.h"

namespace Vek::Kernels {

// Test hook: the tier whose entry did the work in the calling thread's latest dispatch, as
// the tier's own code reports it (tierEntry in kernels/common/TierEntry.h), or -1 when no
// entry reported. Tests compare it with the tier they forced, which also proves that slot
// i of a dispatch table holds tier i's build.
int lastTierRan() noexcept;
void noteTierRan(int tier) noexcept;
void clearTierRan() noexcept;

template <class Entry, class... Args> bool dispatch(const Entry (&entries)[kTierCount], Args &&...args) {
    clearTierRan();
    const CpuFeatures features = getCpuFeatures();
    for (int i = 0; i < kTierCount - 1; ++i) {
        if (tierSupported(static_cast<Tier>(i), features) && entries[i](args...))
            return true;
    }
    entries[kTierCount - 1](args...);
    return true;
}

} // namespace Vek::Kernels
