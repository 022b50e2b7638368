/*
 * Picks the build of the patch search that runs, by CPU features read at run time.
 * disPatchInverseSearchDispatch tests for them and passes its arguments on unchanged, while
 * disPatchInverseSearch goes straight to the portable build without a test.
 */
#include "core/CpuFeatures.h"
#include "kernels/dis/DISPatch.h"

namespace Vek::Kernels {

// Declares one build's function. The signature is the same in each namespace, so the namespace
// alone selects the build.
#define VEK_DIS_SEARCH_BUILD(ns)                                                                                       \
    namespace ns {                                                                                                     \
    void disPatchInverseSearch(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,          \
                               int iterations);                                                                        \
    }
VEK_DIS_SEARCH_BUILD(dis_sse41)
VEK_DIS_SEARCH_BUILD(dis_sse3)
VEK_DIS_SEARCH_BUILD(dis_sse2)
VEK_DIS_SEARCH_BUILD(dis_portable)
#undef VEK_DIS_SEARCH_BUILD

void disPatchInverseSearch(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,
                           int iterations) {
    dis_portable::disPatchInverseSearch(k, n, p, g, sweeps, iterations);
}

// One build is chosen and runs; there is no hand-over to a narrower build.
void disPatchInverseSearchDispatch(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,
                                   int iterations) {
    // The newest feature is tested first: a CPU with SSE4.1 also has SSE3 and SSE2, so the
    // opposite order would stop at SSE2.
    if (getCpuFeatures() & CpuFeature::SSE41)
        dis_sse41::disPatchInverseSearch(k, n, p, g, sweeps, iterations);
    else if (getCpuFeatures() & CpuFeature::SSE3)
        dis_sse3::disPatchInverseSearch(k, n, p, g, sweeps, iterations);
    else if (getCpuFeatures() & CpuFeature::SSE2)
        dis_sse2::disPatchInverseSearch(k, n, p, g, sweeps, iterations);
    else
        dis_portable::disPatchInverseSearch(k, n, p, g, sweeps, iterations);
}

} // namespace Vek::Kernels
