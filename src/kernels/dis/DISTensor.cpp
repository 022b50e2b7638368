// Patch sums of gradient products as box sums: running sums over 8 columns per pixel row,
// then running sums of those over 8 rows, stored every s columns and every s rows. The cost
// per pixel is constant whatever the stride.

#include <cstdint>

#include "kernels/common/Dispatch.h"
#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/Simd.h"
#include "kernels/dis/DISPatch.h"
#include "kernels/dis/DISPlaneAccess.h"

namespace Vek::Kernels::VEK_TIER_NS {

bool disPrecomputeStructureTensorEntry(const DisTensorPlanes &patch, const DisTensorPlanes &rows,
                                       const DisGradPlane &gradX, const DisGradPlane &gradY,
                                       const DisLevelGeometry &g) {
    noteTierRan(kTierIndex);
    const int w = g.w, h = g.h, s = g.s, nX = g.nX;
    if (w < 8 || h < 8 || nX < 1 || s < 1)
        return true;

    // Every pixel row gets its sums, not just every s-th one, because the vertical pass adds each
    // row and later subtracts it again.
    for (int r = 0; r < h; ++r) {
        const std::int16_t *gx = planeRow(gradX, r);
        const std::int16_t *gy = planeRow(gradY, r);
        float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
        for (int c = 0; c < 8; ++c) {
            // Widened to 32 bits, where a product of two 16-bit gradients, and the difference of
            // two such products below, still fits.
            const std::int32_t x = gx[c], y = gy[c];
            sxx += float(x * x);
            syy += float(y * y);
            sxy += float(x * y);
            sx += float(x);
            sy += float(y);
        }
        auto store = [&](int m) {
            planeAt(rows.xx, m, r) = sxx;
            planeAt(rows.yy, m, r) = syy;
            planeAt(rows.xy, m, r) = sxy;
            planeAt(rows.x, m, r) = sx;
            planeAt(rows.y, m, r) = sy;
        };
        store(0);
        int m = 1;
        for (int c = 8; c < w; ++c) {
            // The exact integer difference of the entering and leaving terms, added once.
            const std::int32_t xi = gx[c], yi = gy[c], xo = gx[c - 8], yo = gy[c - 8];
            sxx += float(xi * xi - xo * xo);
            syy += float(yi * yi - yo * yo);
            sxy += float(xi * yi - xo * yo);
            sx += float(xi - xo);
            sy += float(yi - yo);
            // Column c closes the window that starts at c - 7. With s = 4, c = 11 completes
            // columns 4 to 11, which is patch column 1. The m < nX test keeps the store inside the
            // row.
            if ((c - 7) % s == 0 && m < nX)
                store(m++);
        }
    }

    // The five column sums over the last 8 rows, one row of nX each.
    const ScratchBuffer<float> sums(5 * std::size_t(nX));
    // Cleared first, since the first eight rows are added onto it.
    for (std::size_t i = 0; i < 5 * std::size_t(nX); ++i)
        sums[i] = 0.0f;
    float *axx = sums.data(), *ayy = axx + nX, *axy = ayy + nX, *ax = axy + nX, *ay = ax + nX;
    auto copyRow = [&](int q) {
        for (int j = 0; j < nX; ++j) {
            planeAt(patch.xx, j, q) = axx[j];
            planeAt(patch.yy, j, q) = ayy[j];
            planeAt(patch.xy, j, q) = axy[j];
            planeAt(patch.x, j, q) = ax[j];
            planeAt(patch.y, j, q) = ay[j];
        }
    };
    // Builds the window of rows 0 to 7, which is patch row 0. It must be copied out before the
    // next loop starts removing rows.
    for (int r = 0; r < 8; ++r)
        for (int j = 0; j < nX; ++j) {
            axx[j] = planeAt(rows.xx, j, r) + axx[j];
            ayy[j] = planeAt(rows.yy, j, r) + ayy[j];
            axy[j] = planeAt(rows.xy, j, r) + axy[j];
            ax[j] = planeAt(rows.x, j, r) + ax[j];
            ay[j] = planeAt(rows.y, j, r) + ay[j];
        }
    copyRow(0);
    int q = 1;
    for (int r = 8; r < h; ++r) {
        for (int j = 0; j < nX; ++j) {
            // The difference is formed before it meets the running sum. Another grouping would
            // round differently and change the result's bits.
            axx[j] = (planeAt(rows.xx, j, r) - planeAt(rows.xx, j, r - 8)) + axx[j];
            ayy[j] = (planeAt(rows.yy, j, r) - planeAt(rows.yy, j, r - 8)) + ayy[j];
            axy[j] = (planeAt(rows.xy, j, r) - planeAt(rows.xy, j, r - 8)) + axy[j];
            ax[j] = (planeAt(rows.x, j, r) - planeAt(rows.x, j, r - 8)) + ax[j];
            ay[j] = (planeAt(rows.y, j, r) - planeAt(rows.y, j, r - 8)) + ay[j];
        }
        // Row r closes the window that starts at r - 7: with s = 4, r = 11 completes rows 4 to 11,
        // patch row 1. Rows past nY are not stored.
        if ((r - 7) % s == 0 && q < g.nY)
            copyRow(q++);
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
