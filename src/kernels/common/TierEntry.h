#pragma once

// The start of every family's per-tier entry (tier code only):
//
//   bool myFamilyEntry(IP::FormatSuffix format, const IP::ImageRef &out, ...) {
//       return tierEntry(format, [&]<FormatSuffix F>() { return myKernel<F>(out, ...); });
//   }
//
// It tells the dispatcher's test hook which build ran, then switches on the format.

#include "kernels/common/Dispatch.h"
#include "kernels/common/Simd.h"
#include "kernels/common/WithFormat.h"

namespace Vek::Kernels::VEK_TIER_NS {

template <class Fn> inline bool tierEntry(IP::FormatSuffix format, Fn &&fn) {
    noteTierRan(kTierIndex);
    return withFormat(format, fn);
}

} // namespace Vek::Kernels::VEK_TIER_NS
