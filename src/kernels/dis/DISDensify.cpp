// Densification: every pixel takes the displacements of the patches that cover it, each
// weighted by how well it explains the pixel (1 / max(|residual|, 1)).

#include <cstdint>

#include "kernels/common/Dispatch.h"
#include "kernels/common/Simd.h"
#include "kernels/dis/DISPatch.h"
#include "kernels/dis/DISPlaneAccess.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// First (a) and last (b) patch along one axis that cover position `pos`, walked from 0 as
// the grid is laid out; where no patch would cover a position near the far edge the last
// one stays in range.
struct Cover {
    int a = 0, b = -1;
    void step(int pos, int size, int s) {
        if (pos % s == 0 && pos + 8 <= size)
            ++b;
        if (pos >= 8 && (pos - 8) % s == 0 && a < b)
            ++a;
    }
};

// Bilinear tap position along one axis, clamped into [0, (size - 1) - 1e-4]. On planes
// wider or taller than 2049 pixels that bound rounds to size - 1 in single precision, so
// the lower tap is also kept at most size - 2 in integers and the upper one stays inside.
struct Tap {
    int lo;
    float pos;
};
inline Tap tap(float p, int size) {
    const float hi = (float(size) + -1.0f) + -1e-4f;
    const float c = p > 0.0f ? (p < hi ? p : hi) : 0.0f; // a NaN takes 0
    const int lo = static_cast<int>(c);
    return Tap{size - 2 < lo ? size - 2 : lo, c};
}

} // namespace

bool disDensificationEntry(int k, int n, const DisDensifyPlanes &p, const DisLevelGeometry &g) {
    noteTierRan(kTierIndex);
    const int w = g.w, h = g.h, s = g.s;
    if (n < 1 || w < 8 || h < 8 || s < 1 || g.nX < 1 || g.nY < 1)
        return true;
    const int yBegin = static_cast<int>(std::int64_t(k) * h / n);
    const int yEnd = static_cast<int>(std::int64_t(k + 1) * h / n);
    Cover rows;
    for (int y = 0; y < yBegin; ++y)
        rows.step(y, h, s);
    for (int y = yBegin; y < yEnd; ++y) {
        rows.step(y, h, s);
        const std::uint8_t *t0 = planeRow(p.grey0, y);
        float *outX = planeRow(p.flowX, y);
        float *outY = planeRow(p.flowY, y);
        Cover cols;
        for (int x = 0; x < w; ++x) {
            cols.step(x, w, s);
            float sumU = 0.0f, sumV = 0.0f, sumW = 0.0f;
            const float target = float(t0[x]);
            for (int i = rows.a; i <= rows.b; ++i) {
                const float *pu = planeRow(p.patchFlowX, i);
                const float *pv = planeRow(p.patchFlowY, i);
                for (int j = cols.a; j <= cols.b; ++j) {
                    const float u = pu[j], v = pv[j];
                    const Tap tx = tap(float(x) + u, w);
                    const Tap ty = tap(float(y) + v, h);
                    const int jl = tx.lo, ju = jl + 1, il = ty.lo, iu = il + 1;
                    const float fx = tx.pos - float(jl), fy = ty.pos - float(il);
                    const float ujm = float(ju) - tx.pos, uim = float(iu) - ty.pos;
                    const std::uint8_t *gl = planeRow(p.grey1, il);
                    const std::uint8_t *gu = planeRow(p.grey1, iu);
                    const float a = float(gu[jl]) * (fy * ujm);
                    const float b = float(gu[ju]) * (fx * fy);
                    const float c = float(gl[ju]) * (fx * uim);
                    const float d = float(gl[jl]) * (uim * ujm);
                    const float diff = ((a + b) + c) + d - target;
                    const float residual = __builtin_fabsf(diff);
                    const float weight = 1.0f / (residual < 1.0f ? 1.0f : residual); // a NaN stays NaN
                    sumU += u * weight;
                    sumV += v * weight;
                    sumW += weight;
                }
            }
            outX[x] = sumU / sumW;
            outY[x] = sumV / sumW;
        }
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
