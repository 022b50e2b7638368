#pragma once

#include <cstdint>

#include "kernels/common/Tiers.h"

// A tiny kernel built once per tier, to prove the per-tier build and the dispatch order.
namespace Vek::Kernels {

struct ProbeArgs {
    const float *in;
    float *out;
    int count;
    std::uint32_t refuse; // bit t set: tier t answers false
    int tierRan;          // which tier did the work
    std::uint32_t asked;  // bit t set: tier t was asked
};

// Runs out[i] = in[i] * 2 + 1 on the best tier that accepts.
void runProbe(ProbeArgs &args);

#define VEK_PROBE_DECLS(tier)                                                                                          \
    namespace tier {                                                                                                   \
    bool probeKernel(ProbeArgs &args);                                                                                 \
    }
VEK_FOR_EACH_TIER(VEK_PROBE_DECLS)
#undef VEK_PROBE_DECLS

} // namespace Vek::Kernels
