#pragma once

#include "core/CpuFeatures.h"

namespace Vek {

// The features left when every tier above `tier` is excluded: under them `tier` is the best
// tier a processor that has it runs (portable: none at all).
CpuFeatures featuresUpTo(Tier tier) noexcept;

// The tier a name from tierName stands for; false for any other text.
bool tierFromName(const char *name, Tier &tier) noexcept;

// The optional cap on the tiers: with VEK_MAX_TIER set to a tier's name, featuresUpTo(that
// tier); otherwise (unset, or naming no tier) every feature. getCpuFeatures applies it to the
// word it caches, so a machine with the wide tiers runs as one without them would, and a test
// that reaches past what a processor has fails here too. detectCpuFeatures ignores it. Read
// once, on first use.
CpuFeatures cpuFeatureCap() noexcept;

} // namespace Vek
