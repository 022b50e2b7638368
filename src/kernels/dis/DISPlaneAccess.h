#pragma once

// Sample access to the patch stages' planes in tier code. DisPlane's own row and at are inline
// functions outside the tier namespaces, which an unoptimised build emits as symbols the
// linker could share between tiers; these live in each tier's namespace.

#include <cstdint>

#include "kernels/dis/DISPatch.h"

#if !defined(VEK_TIER_NS)
#error "kernel tier sources are compiled through vek_add_tiered_library"
#endif

namespace Vek::Kernels::VEK_TIER_NS {

template <class T> inline T *planeRow(const DisPlane<T> &p, std::int64_t y) {
    return p.data + y * p.stride;
}

template <class T> inline T &planeAt(const DisPlane<T> &p, std::int64_t x, std::int64_t y) {
    return p.data[y * p.stride + x];
}

} // namespace Vek::Kernels::VEK_TIER_NS
