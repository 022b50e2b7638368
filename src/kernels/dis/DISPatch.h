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

namespace Vek::Kernels {

// A plane of samples: the sample at (0, 0) and the distance between rows in samples.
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

// Patch sums of one level from the Sobel gradients; `rows` is scratch of nX x h entries
// per plane. Runs on one thread; allocates five rows of nX floats.
void disPrecomputeStructureTensor(const DisTensorPlanes &patch, const DisTensorPlanes &rows, const DisGradPlane &gradX,
                                  const DisGradPlane &gradY, const DisLevelGeometry &g);

struct DisSearchPlanes {
    DisFloatPlane patchFlowX, patchFlowY; // written: one displacement per patch
    DisFloatPlane flowX, flowY;           // the level's dense flow the first sweep starts from
    DisGreyPlane grey0;                   // w x h
    DisGreyPlane grey1Ext;                // (w + 32) x (h + 32), 16-pixel replicated border
    DisGradPlane gradX, gradY;            // Sobel of grey0
    DisTensorPlanes tensor;
};

// Patch search of the patch rows of band k of n: propagation from the neighbours and
// inverse-compositional Gauss-Newton descent, `sweeps` alternating sweeps (forward first)
// of `iterations` steps each. Propagation stays inside the band, so bands may run at once.
void disPatchInverseSearch(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,
                           int iterations);

// The same through the build for the CPU's instruction set (SSE4.1, SSE3, SSE2 or
// portable); every build gives the same result.
void disPatchInverseSearchDispatch(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,
                                   int iterations);

struct DisDensifyPlanes {
    DisFloatPlane flowX, flowY;           // written, w x h
    DisFloatPlane patchFlowX, patchFlowY; // nX x nY
    DisGreyPlane grey0, grey1;            // w x h
};

// Flow per pixel of the pixel rows of band k of n: the displacements of the patches that
// cover the pixel, each weighted by 1 / max(|residual|, 1).
void disDensification(int k, int n, const DisDensifyPlanes &p, const DisLevelGeometry &g);

} // namespace Vek::Kernels
