#pragma once

// The three patch stages of the dense inverse search on one pyramid level: patch sums of
// the gradient products (structure tensor), the patch search, and the densification into a
// flow per pixel. Plain functions over planes; they know nothing of layers or hosts.
//
// Level geometry: w x h pixels (both at least 8), patches of 8 x 8 pixels every s pixels,
// nX = (w - 8) / s + 1 columns and nY = (h - 8) / s + 1 rows of them; patch (i, j) has its
// top-left pixel at (j s, i s).

#include <cstddef>
#include <cstdint>

#include "kernels/common/Exports.h"

namespace Vek::Kernels {

// A plane of samples: the sample at (0, 0) and the distance between rows in samples. Tier
// code reaches samples through planeRow and planeAt (DISPlaneAccess.h) rather than through
// row and at, which are inline functions outside the tier namespaces.
template <class T> struct DisPlane {
    T *data = nullptr;
    std::ptrdiff_t stride = 0;

    T *row(std::int64_t y) const { return data + y * stride; }
    T &at(std::int64_t x, std::int64_t y) const { return data[y * stride + x]; }
};

using DisFloatPlane = DisPlane<float>;
using DisGreyPlane = DisPlane<std::uint8_t>;
using DisGradPlane = DisPlane<std::int16_t>;

// The five patch sums: sum gx^2, gy^2, gx gy, gx, gy over the patch's 64 pixels.
struct DisTensorPlanes {
    DisFloatPlane xx, yy, xy, x, y;
};

struct DisLevelGeometry {
    std::int32_t w = 0, h = 0, s = 1, nX = 0, nY = 0;
};

struct DisSearchPlanes {
    DisFloatPlane patchFlowX, patchFlowY; // written: one displacement per patch
    DisFloatPlane flowX, flowY;           // the level's dense flow the first sweep starts from
    DisGreyPlane grey0;                   // w x h
    DisGreyPlane grey1Ext;                // (w + 32) x (h + 32), 16-pixel replicated border
    DisGradPlane gradX, gradY;            // Sobel of grey0
    DisTensorPlanes tensor;
};

struct DisDensifyPlanes {
    DisFloatPlane flowX, flowY;           // written, w x h
    DisFloatPlane patchFlowX, patchFlowY; // nX x nY
    DisGreyPlane grey0, grey1;            // w x h
};

// The three stages, each a dispatcher over the tier builds (every build gives the same bits:
// the arithmetic is scalar, in one fixed order) that always answers true.
//   disPrecomputeStructureTensor: the patch sums of one level from the Sobel gradients;
//       `rows` is scratch of nX x h entries per plane. Runs on one thread; allocates five
//       rows of nX floats.
//   disPatchInverseSearch: the patch search of the patch rows of band k of n: propagation
//       from the neighbours and inverse-compositional Gauss-Newton descent, `sweeps`
//       alternating sweeps (forward first) of `iterations` steps each. Propagation stays
//       inside the band, so bands may run at once.
//   disDensification: the flow per pixel of the pixel rows of band k of n: the
//       displacements of the patches that cover the pixel, each weighted by
//       1 / max(|residual|, 1).
#define VEK_DIS_ENTRIES(X)                                                                                             \
    X(disPrecomputeStructureTensor,                                                                                    \
      (const DisTensorPlanes &patch, const DisTensorPlanes &rows, const DisGradPlane &gradX,                           \
       const DisGradPlane &gradY, const DisLevelGeometry &g),                                                          \
      (patch, rows, gradX, gradY, g))                                                                                  \
    X(disPatchInverseSearch,                                                                                           \
      (int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps, int iterations),                 \
      (k, n, p, g, sweeps, iterations))                                                                                \
    X(disDensification, (int k, int n, const DisDensifyPlanes &p, const DisLevelGeometry &g), (k, n, p, g))

} // namespace Vek::Kernels

VEK_DECLARE_ENTRIES(VEK_DIS_ENTRIES)
