// The CPU pipeline of the optical flow: pyramid of grey planes and gradients for both
// frames, then per level from the coarsest to the finest the patch sums, the patch search,
// the densification and the upscaling of the flow to the next finer level; at the end the
// finest flow is scaled up into the output.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/motion/DISFilter.h"
#include "filters/motion/DISGrey.h"
#include "filters/motion/MonoLayer.h"
#include "filters/spatial/ResizeFilter.h"
#include "graph/BandRunner.h"
#include "graph/Exception.h"
#include "graph/FilterLayer.h"
#include "kernels/dis/DISPatch.h"

namespace Vek::IP {

using Kernels::DisFloatPlane;
using Kernels::DisGradPlane;
using Kernels::DisGreyPlane;
using Vek::Host::Generic::MonoLayer;

namespace {

using PlanePtr = std::shared_ptr<MonoLayer>;

// Runs fn(band) over row bands of rect on the host's workers.
template <class Fn> void forRowBands(IP::Host &host, const Rect &rect, Fn fn) {
    auto body = [&](int index, int count, std::uintptr_t) {
        fn(rowBand(rect, std::uint64_t(index), std::uint64_t(count)));
    };
    runBands(host, body);
}

inline std::int64_t clampIndex(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Sobel derivative of grey0 with the edge pixels repeated; exact integers, at most 1020 in
// magnitude, no normalising division.
void sobelBand(const DisGreyPlane &src, const DisGradPlane &dst, int w, int h, const Rect &band, bool alongX) {
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        const std::uint8_t *up = src.row(clampIndex(y - 1, 0, h - 1));
        const std::uint8_t *mid = src.row(y);
        const std::uint8_t *down = src.row(clampIndex(y + 1, 0, h - 1));
        std::int16_t *out = dst.row(y);
        for (int x = 0; x < w; ++x) {
            const int l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : w - 1;
            int v;
            if (alongX)
                v = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
            else
                v = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
            out[x] = static_cast<std::int16_t>(v);
        }
    }
}

// Bilinear sample of a w x h float plane at ((x + 0.5) / f - 0.5, (y + 0.5) / f - 0.5),
// taps clamped into the plane.
struct UpscaleSampler {
    DisFloatPlane src;
    int w, h;
    float f;

    float operator()(std::int64_t x, std::int64_t y) const {
        const float sy = (float(y) + 0.5f) / f - 0.5f;
        const float sx = (float(x) + 0.5f) / f - 0.5f;
        const float fy0 = std::floor(sy), fx0 = std::floor(sx);
        const float fy = sy - fy0, fx = sx - fx0;
        // The floors are clamped as floats first, so a far-away position never overflows
        // the conversion.
        const std::int64_t y0 = std::int64_t(std::clamp(fy0, -2.0f, float(h) + 1.0f));
        const std::int64_t x0 = std::int64_t(std::clamp(fx0, -2.0f, float(w) + 1.0f));
        const std::int64_t ya = clampIndex(y0, 0, h - 1), yb = clampIndex(y0 + 1, 0, h - 1);
        const std::int64_t xa = clampIndex(x0, 0, w - 1), xb = clampIndex(x0 + 1, 0, w - 1);
        const float *ra = src.row(ya), *rb = src.row(yb);
        const float top = (ra[xb] - ra[xa]) * fx + ra[xa];
        const float bottom = (rb[xb] - rb[xa]) * fx + rb[xa];
        return (bottom - top) * fy + top;
    }
};

struct LevelPlanes {
    PlanePtr grey0, grey1, grey1Ext, gradX, gradY, flowX, flowY;
};

} // namespace

void DISFilter::processCpu(IP::Host &h, Layer *output, Layer *const *inputList) {
    host = &h;
    outputLayer = output;
    inputLayers = inputList;
    inputCount = inputList ? inputs.size() : 0;
    if (!output || !inputList || !inputList[0] || !inputList[1])
        throw Exception("DISFilter", "missing layers");
    if (output->bitDepth() != 32 || output->pixelBytes() != 16)
        throw Exception("DISFilter", "the flow output must be four-channel float");

    RenderStats &stats = *h.renderStats();
    if (!stats.level[0].held) {
        stats.level[0].done = 0;
        stats.level[0].total = passCount();
        stats.level[0].weight = 1;
    }
    auto advance = [&] {
        stats.level[0].done += 1;
        h.checkCancel(0);
    };

    const Rect outRect = output->dataRect();
    const Rect b = bounds();
    const DISLevels lv = disLevels(b, params.finestScale);
    if (!outRect.hasPixels())
        return;
    if (!lv.any || lv.tooSmall) {
        // No patch fits the frame: no measurable motion.
        output->clear(outRect);
        return;
    }

    const std::int32_t s = std::max(params.patchStride, 1);
    const std::int32_t finest = lv.finest, coarsest = lv.coarsest;
    const int wf = int(lv.levelWidth(finest)), hf = int(lv.levelHeight(finest));
    const int nXf = int(disPatchCount(wf, s)), nYf = int(disPatchCount(hf, s));

    // Per-call planes, made at the finest size and reused by every coarser level.
    MonoLayer patchFlowX(h), patchFlowY(h), patchXX(h), patchYY(h), patchXY(h), patchX(h), patchY(h);
    MonoLayer rowXX(h), rowYY(h), rowXY(h), rowX(h), rowY(h);
    for (MonoLayer *p : {&patchFlowX, &patchFlowY, &patchXX, &patchYY, &patchXY, &patchX, &patchY})
        p->allocate(Rect{0, 0, nXf, nYf}, 32);
    for (MonoLayer *p : {&rowXX, &rowYY, &rowXY, &rowX, &rowY})
        p->allocate(Rect{0, 0, nXf, hf}, 32);

    std::vector<LevelPlanes> level(std::size_t(coarsest) + 1);

    // Pyramid.
    std::shared_ptr<Layer> levelImage0, levelImage1;
    for (std::int32_t L = finest; L <= coarsest; ++L) {
        const int w = int(lv.levelWidth(L)), hh = int(lv.levelHeight(L));
        const Rect R{0, 0, w, hh};
        LevelPlanes &P = level[std::size_t(L)];
        auto make = [&](const Rect &r, int bits) {
            auto p = std::make_shared<MonoLayer>(h);
            p->allocate(r, bits);
            return p;
        };
        P.grey0 = make(R, 8);
        P.grey1 = make(R, 8);
        P.grey1Ext = make(Rect{0, 0, w + 32, hh + 32}, 8);

        const bool first = L == finest;
        const Layer &source0 = first ? *inputList[0] : *levelImage0;
        const Layer &source1 = first ? *inputList[1] : *levelImage1;
        // The frames are read over the node's bounds; coarser levels over their own plane.
        const Rect sourceRect = first ? b : Rect{0, 0, int(lv.levelWidth(L - 1)), int(lv.levelHeight(L - 1))};
        auto next0 = std::make_shared<Layer>(h);
        next0->allocateLike(source0, R);
        next0->bounds() = R;
        auto next1 = std::make_shared<Layer>(h);
        next1->allocateLike(source1, R);
        next1->bounds() = R;
        {
            // The resizer reads its source's geometry from its input node: a leaf over a
            // view of exactly the source rectangle, whatever the layer's own bounds say.
            auto view0 = std::make_shared<Layer>(h);
            view0->viewOf(source0, sourceRect);
            view0->bounds() = sourceRect;
            auto view1 = std::make_shared<Layer>(h);
            view1->viewOf(source1, sourceRect);
            view1->bounds() = sourceRect;
            resize->addInput(std::make_shared<FilterLayer>(view0.get()));
            resize->target = ResizeTarget(R, false);
            Layer *const list0[] = {view0.get()};
            Layer *const list1[] = {view1.get()};
            try {
                resize->processCpu(h, next0.get(), list0);
                resize->processCpu(h, next1.get(), list1);
            } catch (...) {
                resize->detachInputs();
                throw;
            }
            resize->detachInputs();
        }
        levelImage0 = std::move(next0);
        levelImage1 = std::move(next1);

        forRowBands(h, P.grey0->rect(),
                    [&](const Rect &band) { convertToGrey(*levelImage0, P.grey0->layer(), band, 0); });
        forRowBands(h, P.grey1->rect(),
                    [&](const Rect &band) { convertToGrey(*levelImage1, P.grey1->layer(), band, 0); });
        forRowBands(h, P.grey1Ext->rect(),
                    [&](const Rect &band) { convertToGrey(*levelImage1, P.grey1Ext->layer(), band, 16); });

        P.gradX = make(R, 16);
        P.gradY = make(R, 16);
        P.flowX = make(R, 32);
        P.flowY = make(R, 32);
        const DisGreyPlane g0 = P.grey0->plane<std::uint8_t>();
        const DisGradPlane gx = P.gradX->plane<std::int16_t>(), gy = P.gradY->plane<std::int16_t>();
        forRowBands(h, R, [&](const Rect &band) { sobelBand(g0, gx, w, hh, band, true); });
        forRowBands(h, R, [&](const Rect &band) { sobelBand(g0, gy, w, hh, band, false); });
        advance();
    }
    levelImage0.reset();
    levelImage1.reset();

    // The search starts from zero displacement.
    level[std::size_t(coarsest)].flowX->clear(level[std::size_t(coarsest)].flowX->rect());
    level[std::size_t(coarsest)].flowY->clear(level[std::size_t(coarsest)].flowY->rect());

    const int iterations = static_cast<int>(float(params.gradientDescentIterations) * 0.5f);
    const Kernels::DisTensorPlanes patchSums{patchXX.plane<float>(), patchYY.plane<float>(), patchXY.plane<float>(),
                                             patchX.plane<float>(), patchY.plane<float>()};
    const Kernels::DisTensorPlanes rowSums{rowXX.plane<float>(), rowYY.plane<float>(), rowXY.plane<float>(),
                                           rowX.plane<float>(), rowY.plane<float>()};
    for (std::int32_t L = coarsest; L >= finest; --L) {
        LevelPlanes &P = level[std::size_t(L)];
        Kernels::DisLevelGeometry g;
        g.w = P.grey0->width();
        g.h = P.grey0->height();
        g.s = s;
        g.nX = int(disPatchCount(g.w, s));
        g.nY = int(disPatchCount(g.h, s));

        Kernels::disPrecomputeStructureTensor(patchSums, rowSums, P.gradX->plane<std::int16_t>(),
                                              P.gradY->plane<std::int16_t>(), g);
        advance();

        const Kernels::DisSearchPlanes search{
            patchFlowX.plane<float>(),      patchFlowY.plane<float>(),      P.flowX->plane<float>(),
            P.flowY->plane<float>(),        P.grey0->plane<std::uint8_t>(), P.grey1Ext->plane<std::uint8_t>(),
            P.gradX->plane<std::int16_t>(), P.gradY->plane<std::int16_t>(), patchSums};
        auto searchBody = [&](int k, int n, std::uintptr_t) {
            Kernels::disPatchInverseSearchDispatch(k, n, search, g, 2, iterations);
        };
        runBands(h, searchBody);
        advance();

        const Kernels::DisDensifyPlanes densify{P.flowX->plane<float>(),        P.flowY->plane<float>(),
                                                patchFlowX.plane<float>(),      patchFlowY.plane<float>(),
                                                P.grey0->plane<std::uint8_t>(), P.grey1->plane<std::uint8_t>()};
        auto densifyBody = [&](int k, int n, std::uintptr_t) { Kernels::disDensification(k, n, densify, g); };
        runBands(h, densifyBody);
        advance();

        if (L > finest) {
            LevelPlanes &F = level[std::size_t(L) - 1];
            const int fw = F.flowX->width(), fh = F.flowX->height();
            const UpscaleSampler ux{P.flowX->plane<float>(), g.w, g.h, 2.0f};
            const UpscaleSampler uy{P.flowY->plane<float>(), g.w, g.h, 2.0f};
            const DisFloatPlane dx = F.flowX->plane<float>(), dy = F.flowY->plane<float>();
            forRowBands(h, F.flowX->rect(), [&](const Rect &band) {
                for (std::int64_t y = band.y0; y < band.y1; ++y)
                    for (int x = 0; x < fw; ++x)
                        dx.at(x, y) = ux(x, y) * 2.0f;
            });
            forRowBands(h, F.flowY->rect(), [&](const Rect &band) {
                for (std::int64_t y = band.y0; y < band.y1; ++y)
                    for (int x = 0; x < fw; ++x)
                        dy.at(x, y) = uy(x, y) * 2.0f;
            });
            (void)fh;
            advance();
        }
    }

    // Output: the finest flow scaled up to the frame. Plane (0, 0) is the bounds' corner.
    {
        LevelPlanes &P = level[std::size_t(finest)];
        const float f = float(std::int64_t(1) << finest);
        const UpscaleSampler ux{P.flowX->plane<float>(), P.flowX->width(), P.flowX->height(), f};
        const UpscaleSampler uy{P.flowY->plane<float>(), P.flowY->width(), P.flowY->height(), f};
        forRowBands(h, outRect, [&](const Rect &band) {
            for (std::int64_t y = band.y0; y < band.y1; ++y) {
                float *o = reinterpret_cast<float *>(output->pixelAddress(band.x0, y));
                for (std::int64_t x = band.x0; x < band.x1; ++x, o += 4) {
                    const std::int64_t px = x - b.x0, py = y - b.y0;
                    o[0] = ux(px, py) * f;
                    o[1] = uy(px, py) * f;
                    o[2] = 0.0f;
                    o[3] = 0.0f;
                }
            }
        });
        advance();
    }
}

} // namespace Vek::IP
