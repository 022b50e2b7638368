// Patch sums of gradient products as box sums: running sums over 8 columns per pixel row,
// then running sums of those over 8 rows, stored every s columns and every s rows. The cost
// per pixel is constant whatever the stride.

#include <vector>

#include "kernels/dis/DISPatch.h"

namespace Vek::Kernels {

void disPrecomputeStructureTensor(const DisTensorPlanes &patch, const DisTensorPlanes &rows, const DisGradPlane &gradX,
                                  const DisGradPlane &gradY, const DisLevelGeometry &g) {
    const int w = g.w, h = g.h, s = g.s, nX = g.nX;
    if (w < 8 || h < 8 || nX < 1 || s < 1)
        return;

    for (int r = 0; r < h; ++r) {
        const std::int16_t *gx = gradX.row(r);
        const std::int16_t *gy = gradY.row(r);
        float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
        for (int c = 0; c < 8; ++c) {
            const std::int32_t x = gx[c], y = gy[c];
            sxx += float(x * x);
            syy += float(y * y);
            sxy += float(x * y);
            sx += float(x);
            sy += float(y);
        }
        auto store = [&](int m) {
            rows.xx.at(m, r) = sxx;
            rows.yy.at(m, r) = syy;
            rows.xy.at(m, r) = sxy;
            rows.x.at(m, r) = sx;
            rows.y.at(m, r) = sy;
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
            if ((c - 7) % s == 0 && m < nX)
                store(m++);
        }
    }

    std::vector<float> axx(nX, 0.0f), ayy(nX, 0.0f), axy(nX, 0.0f), ax(nX, 0.0f), ay(nX, 0.0f);
    auto copyRow = [&](int q) {
        for (int j = 0; j < nX; ++j) {
            patch.xx.at(j, q) = axx[j];
            patch.yy.at(j, q) = ayy[j];
            patch.xy.at(j, q) = axy[j];
            patch.x.at(j, q) = ax[j];
            patch.y.at(j, q) = ay[j];
        }
    };
    for (int r = 0; r < 8; ++r)
        for (int j = 0; j < nX; ++j) {
            axx[j] = rows.xx.at(j, r) + axx[j];
            ayy[j] = rows.yy.at(j, r) + ayy[j];
            axy[j] = rows.xy.at(j, r) + axy[j];
            ax[j] = rows.x.at(j, r) + ax[j];
            ay[j] = rows.y.at(j, r) + ay[j];
        }
    copyRow(0);
    int q = 1;
    for (int r = 8; r < h; ++r) {
        for (int j = 0; j < nX; ++j) {
            axx[j] = (rows.xx.at(j, r) - rows.xx.at(j, r - 8)) + axx[j];
            ayy[j] = (rows.yy.at(j, r) - rows.yy.at(j, r - 8)) + ayy[j];
            axy[j] = (rows.xy.at(j, r) - rows.xy.at(j, r - 8)) + axy[j];
            ax[j] = (rows.x.at(j, r) - rows.x.at(j, r - 8)) + ax[j];
            ay[j] = (rows.y.at(j, r) - rows.y.at(j, r - 8)) + ay[j];
        }
        if ((r - 7) % s == 0 && q < g.nY)
            copyRow(q++);
    }
}

} // namespace Vek::Kernels
