// The CPU pipeline of the optical flow: pyramid of grey planes and gradients for both
// frames, then per level from the coarsest to the finest the patch sums, the patch search,
// the densification and the upscaling of the flow to the next finer level; at the end the
// finest flow is scaled up into the output.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Exception.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/DISGrey.h"
#include "filters/motion/MonoLayer.h"
#include "filters/spatial/ResizeFilter.h"
#include "graph/BandRunner.h"
#include "graph/FilterLayer.h"
#include "kernels/dis/DISPatch.h"
#include "kernels/dis/upscale/FlowUpscale.h"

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

// Where index i of an axis samples a plane n samples long that is scaled up by f: the
// position (i + 0.5) / f - 0.5, its two taps clamped into the plane and the weight of the
// second. Depends on the row or the column alone, so the upscales compute it once per row
// and once per column instead of once per pixel.
using UpscaleTap = Kernels::FlowUpscaleTap;

UpscaleTap upscaleTap(std::int64_t i, int n, float f) {
    const float s = (float(i) + 0.5f) / f - 0.5f;
    const float fl = std::floor(s);
    // The floor is clamped as a float first, so a far-away position never overflows the
    // conversion.
    const std::int64_t i0 = std::int64_t(std::clamp(fl, -2.0f, float(n) + 1.0f));
    return UpscaleTap{clampIndex(i0, 0, n - 1), clampIndex(i0 + 1, 0, n - 1), s - fl};
}

// The taps of indices first .. first + count - 1.
std::vector<UpscaleTap> upscaleTaps(std::int64_t first, std::int64_t count, int n, float f) {
    std::vector<UpscaleTap> taps;
    taps.reserve(std::size_t(count));
    for (std::int64_t i = 0; i < count; ++i)
        taps.push_back(upscaleTap(first + i, n, f));
    return taps;
}

// Bilinear sample between rows ra and rb of a float plane.
inline float upscaleSample(const float *ra, const float *rb, const UpscaleTap &column, float fy) {
    const float top = (ra[column.b] - ra[column.a]) * column.frac + ra[column.a];
    const float bottom = (rb[column.b] - rb[column.a]) * column.frac + rb[column.a];
    return (bottom - top) * fy + top;
}

// A float plane h rows high scaled up by f, times f, into the rows of band, one destination
// column per entry of `columns`: destination pixel (x, y) samples the plane at
// ((x + 0.5) / f - 0.5, (y + 0.5) / f - 0.5).
void upscaleBand(const DisFloatPlane &src, int h, float f, const std::vector<UpscaleTap> &columns,
                 const DisFloatPlane &dst, const Rect &band) {
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        const UpscaleTap row = upscaleTap(y, h, f);
        const float *ra = src.row(row.a), *rb = src.row(row.b);
        float *out = dst.row(y);
        for (std::size_t x = 0; x < columns.size(); ++x)
            out[x] = upscaleSample(ra, rb, columns[x], row.frac) * f;
    }
}

struct LevelPlanes {
    PlanePtr grey0, grey1, grey1Ext, gradX, gradY, flowX, flowY;
};

template <class T> struct OwnedPlane {
    std::vector<T> samples;
    std::ptrdiff_t stride = 0;

    // A copy of the first `rows` rows of `width` samples of a plane, in its row layout.
    void copyFrom(const Kernels::DisPlane<T> &src, int width, int rows) {
        stride = src.stride;
        samples.assign(std::size_t(rows) * std::size_t(stride), T(0));
        for (int y = 0; y < rows; ++y)
            std::memcpy(samples.data() + std::size_t(y) * std::size_t(stride), src.row(y),
                        std::size_t(width) * sizeof(T));
    }
    // Read only: the shared pyramid is never written once built.
    Kernels::DisPlane<T> plane() const { return {const_cast<T *>(samples.data()), stride}; }
};

} // namespace

// The planes of the reference frame that do not depend on the second frame (grey, gradients
// and patch sums), per level, and
// what they were built from. Kept in memory of its own, not the host's, so that it may
// outlive a host that a graph outlives.
struct DISReferencePyramid {
    std::weak_ptr<FilterBase> node;
    const std::uint8_t *data = nullptr;
    Rect dataRect, bounds;
    std::int64_t rowBytes = 0;
    std::int32_t pixelBytes = 0, bitDepth = 0, channels = 0, whiteLevel = 0;
    std::int32_t finest = 0, coarsest = 0, patchStride = 0;
    struct Level {
        OwnedPlane<std::uint8_t> grey;
        OwnedPlane<std::int16_t> gradX, gradY;
        OwnedPlane<float> xx, yy, xy, x, y; // the patch sums
    };
    std::vector<Level> level; // by level index, finest to coarsest filled

    bool builtFrom(const FilterBase::Ptr &n, const Layer &layer, const Rect &b, const DISLevels &lv,
                   std::int32_t stride) const {
        return node.lock() == n && data == layer.data() && dataRect == layer.dataRect() &&
               rowBytes == layer.rowBytes() && pixelBytes == layer.pixelBytes() && bitDepth == layer.bitDepth() &&
               channels == layer.channels() && whiteLevel == layer.whiteLevel() && bounds == b && finest == lv.finest &&
               coarsest == lv.coarsest && patchStride == stride;
    }
};

namespace {

// The pyramids built in the current renders, by reference node. A render's planning removes
// its reference nodes' entries, so a pyramid is only ever served within the render that
// built it, whatever the node's pixels are next time.
std::mutex referenceMutex;
std::vector<std::weak_ptr<DISReferencePyramid>> referencePyramids;

void forgetReferences(const FilterBase::Ptr &node) {
    const std::lock_guard<std::mutex> lock(referenceMutex);
    std::erase_if(referencePyramids, [&](const std::weak_ptr<DISReferencePyramid> &w) {
        const std::shared_ptr<DISReferencePyramid> p = w.lock();
        return !p || p->node.expired() || p->node.lock() == node;
    });
}

std::shared_ptr<DISReferencePyramid> findReference(const FilterBase::Ptr &node, const Layer &layer, const Rect &b,
                                                   const DISLevels &lv, std::int32_t stride) {
    const std::lock_guard<std::mutex> lock(referenceMutex);
    for (const auto &w : referencePyramids)
        if (std::shared_ptr<DISReferencePyramid> p = w.lock(); p && p->builtFrom(node, layer, b, lv, stride))
            return p;
    return nullptr;
}

void keepReference(const std::shared_ptr<DISReferencePyramid> &p) {
    const std::lock_guard<std::mutex> lock(referenceMutex);
    std::erase_if(referencePyramids, [](const std::weak_ptr<DISReferencePyramid> &w) { return w.expired(); });
    referencePyramids.push_back(p);
}

} // namespace

void DISFilter::planningHook() {
    Filter::planningHook();
    reference.reset();
    if (!inputs.empty())
        forgetReferences(inputs[0]);
}

namespace {

// The geometry of one level's patch grid.
Kernels::DisLevelGeometry levelGeometry(int w, int h, std::int32_t s) {
    Kernels::DisLevelGeometry g;
    g.w = w;
    g.h = h;
    g.s = s;
    g.nX = int(disPatchCount(w, s));
    g.nY = int(disPatchCount(h, s));
    return g;
}

PlanePtr newPlane(IP::Host &h, const Rect &r, int bits) {
    auto p = std::make_shared<MonoLayer>(h);
    p->allocate(r, bits);
    return p;
}

// Per-call planes, made at the finest size and reused by every coarser level; the patch
// sums' scratch only where this call builds the reference's pyramid.
struct CallPlanes {
    MonoLayer patchFlowX, patchFlowY, patchXX, patchYY, patchXY, patchX, patchY;
    MonoLayer rowXX, rowYY, rowXY, rowX, rowY;

    CallPlanes(IP::Host &h, int nXf, int nYf, int hf, bool buildReference)
        : patchFlowX(h), patchFlowY(h), patchXX(h), patchYY(h), patchXY(h), patchX(h), patchY(h), rowXX(h), rowYY(h),
          rowXY(h), rowX(h), rowY(h) {
        for (MonoLayer *p : {&patchFlowX, &patchFlowY})
            p->allocate(Rect{0, 0, nXf, nYf}, 32);
        if (buildReference) {
            for (MonoLayer *p : {&patchXX, &patchYY, &patchXY, &patchX, &patchY})
                p->allocate(Rect{0, 0, nXf, nYf}, 32);
            for (MonoLayer *p : {&rowXX, &rowYY, &rowXY, &rowX, &rowY})
                p->allocate(Rect{0, 0, nXf, hf}, 32);
        }
    }
    Kernels::DisTensorPlanes patchSums() {
        return {patchXX.plane<float>(), patchYY.plane<float>(), patchXY.plane<float>(), patchX.plane<float>(),
                patchY.plane<float>()};
    }
    Kernels::DisTensorPlanes rowSums() {
        return {rowXX.plane<float>(), rowYY.plane<float>(), rowXY.plane<float>(), rowX.plane<float>(),
                rowY.plane<float>()};
    }
};

// An empty pyramid of the reference frame l0, recording what it is built from.
std::shared_ptr<DISReferencePyramid> newReference(const FilterBase::Ptr &node, const Layer &l0, const Rect &b,
                                                  const DISLevels &lv, std::int32_t s) {
    auto ref = std::make_shared<DISReferencePyramid>();
    ref->node = node;
    ref->data = l0.data();
    ref->dataRect = l0.dataRect();
    ref->bounds = b;
    ref->rowBytes = l0.rowBytes();
    ref->pixelBytes = l0.pixelBytes();
    ref->bitDepth = l0.bitDepth();
    ref->channels = l0.channels();
    ref->whiteLevel = l0.whiteLevel();
    ref->finest = lv.finest;
    ref->coarsest = lv.coarsest;
    ref->patchStride = s;
    ref->level.resize(std::size_t(lv.coarsest) + 1);
    return ref;
}

// The frames at one level: the reference's only where this call builds its pyramid.
struct LevelImages {
    std::shared_ptr<Layer> image0, image1;
};

// Scales the frames (the finest level) or the previous level's images (coarser levels,
// read over sourceRect) to R.
void scaleLevelImages(IP::Host &h, ResizeFilter &resize, Layer *const *inputList, bool first, const Rect &sourceRect,
                      const Rect &R, bool buildReference, LevelImages &images) {
    const Layer &source1 = first ? *inputList[1] : *images.image1;
    std::shared_ptr<Layer> next0;
    auto next1 = std::make_shared<Layer>(h);
    next1->allocateLike(source1, R);
    next1->bounds() = R;
    {
        // The resizer reads its source's geometry from its input node: a leaf over a
        // view of exactly the source rectangle, whatever the layer's own bounds say.
        // Both frames' views have that rectangle, so either serves as the node.
        auto view0 = std::make_shared<Layer>(h);
        if (buildReference) {
            const Layer &source0 = first ? *inputList[0] : *images.image0;
            next0 = std::make_shared<Layer>(h);
            next0->allocateLike(source0, R);
            next0->bounds() = R;
            view0->viewOf(source0, sourceRect);
            view0->bounds() = sourceRect;
        }
        auto view1 = std::make_shared<Layer>(h);
        view1->viewOf(source1, sourceRect);
        view1->bounds() = sourceRect;
        resize.addInput(std::make_shared<FilterLayer>(buildReference ? view0.get() : view1.get()));
        resize.target = ResizeTarget(R, false);
        Layer *const list0[] = {view0.get()};
        Layer *const list1[] = {view1.get()};
        try {
            if (buildReference)
                resize.processCpu(h, next0.get(), list0);
            resize.processCpu(h, next1.get(), list1);
        } catch (...) {
            resize.detachInputs();
            throw;
        }
        resize.detachInputs();
    }
    images.image0 = std::move(next0);
    images.image1 = std::move(next1);
}

void convertLevelToGrey(IP::Host &h, const LevelImages &images, LevelPlanes &P, bool buildReference) {
    if (buildReference)
        forRowBands(h, P.grey0->rect(),
                    [&](const Rect &band) { convertToGrey(*images.image0, P.grey0->layer(), band, 0); });
    // Both planes of the second frame in one pass over the workers.
    auto body = [&](int index, int count, std::uintptr_t) {
        convertToGrey(*images.image1, P.grey1->layer(),
                      rowBand(P.grey1->rect(), std::uint64_t(index), std::uint64_t(count)), 0);
        convertToGrey(*images.image1, P.grey1Ext->layer(),
                      rowBand(P.grey1Ext->rect(), std::uint64_t(index), std::uint64_t(count)), 16);
    };
    runBands(h, body);
}

// The reference's gradients and patch sums of one level, kept in rl; the level's own
// planes of them go again.
void buildReferenceLevel(IP::Host &h, LevelPlanes &P, DISReferencePyramid::Level &rl, int w, int hh, std::int32_t s,
                         CallPlanes &call) {
    const Rect R{0, 0, w, hh};
    P.gradX = newPlane(h, R, 16);
    P.gradY = newPlane(h, R, 16);
    const DisGreyPlane g0 = P.grey0->plane<std::uint8_t>();
    const DisGradPlane gx = P.gradX->plane<std::int16_t>(), gy = P.gradY->plane<std::int16_t>();
    forRowBands(h, R, [&](const Rect &band) {
        sobelBand(g0, gx, w, hh, band, true);
        sobelBand(g0, gy, w, hh, band, false);
    });
    rl.grey.copyFrom(g0, w, hh);
    rl.gradX.copyFrom(gx, w, hh);
    rl.gradY.copyFrom(gy, w, hh);
    // The patch sums depend on the gradients alone.
    const Kernels::DisLevelGeometry g = levelGeometry(w, hh, s);
    const Kernels::DisTensorPlanes patchSums = call.patchSums();
    Kernels::disPrecomputeStructureTensor(patchSums, call.rowSums(), gx, gy, g);
    rl.xx.copyFrom(patchSums.xx, g.nX, g.nY);
    rl.yy.copyFrom(patchSums.yy, g.nX, g.nY);
    rl.xy.copyFrom(patchSums.xy, g.nX, g.nY);
    rl.x.copyFrom(patchSums.x, g.nX, g.nY);
    rl.y.copyFrom(patchSums.y, g.nX, g.nY);
    P.grey0.reset();
    P.gradX.reset();
    P.gradY.reset();
}

// The patch search of one level, from the flow in P into the call's patch flow.
void searchPatches(IP::Host &h, CallPlanes &call, LevelPlanes &P, const DISReferencePyramid::Level &RL,
                   const Kernels::DisLevelGeometry &g, int iterations) {
    // The patch sums were made with the reference's pyramid.
    const Kernels::DisTensorPlanes tensor{RL.xx.plane(), RL.yy.plane(), RL.xy.plane(), RL.x.plane(), RL.y.plane()};
    const Kernels::DisSearchPlanes search{call.patchFlowX.plane<float>(),
                                          call.patchFlowY.plane<float>(),
                                          P.flowX->plane<float>(),
                                          P.flowY->plane<float>(),
                                          RL.grey.plane(),
                                          P.grey1Ext->plane<std::uint8_t>(),
                                          RL.gradX.plane(),
                                          RL.gradY.plane(),
                                          tensor};
    auto searchBody = [&](int k, int n, std::uintptr_t) {
        Kernels::disPatchInverseSearch(k, n, search, g, 2, iterations);
    };
    runBands(h, searchBody);
}

// The densification of one level: the call's patch flow into the level's dense flow.
void densifyFlow(IP::Host &h, CallPlanes &call, LevelPlanes &P, const DISReferencePyramid::Level &RL,
                 const Kernels::DisLevelGeometry &g) {
    const Kernels::DisDensifyPlanes densify{
        P.flowX->plane<float>(),        P.flowY->plane<float>(), call.patchFlowX.plane<float>(),
        call.patchFlowY.plane<float>(), RL.grey.plane(),         P.grey1->plane<std::uint8_t>()};
    auto densifyBody = [&](int k, int n, std::uintptr_t) { Kernels::disDensification(k, n, densify, g); };
    runBands(h, densifyBody);
}

// A level's flow (geometry g) scaled up into the next finer level F, where the search
// starts from it.
void upscaleToFinerLevel(IP::Host &h, LevelPlanes &P, LevelPlanes &F, const Kernels::DisLevelGeometry &g) {
    const int fw = F.flowX->width();
    const std::vector<UpscaleTap> columns = upscaleTaps(0, fw, g.w, 2.0f);
    forRowBands(h, F.flowX->rect(), [&](const Rect &band) {
        upscaleBand(P.flowX->plane<float>(), g.h, 2.0f, columns, F.flowX->plane<float>(), band);
        upscaleBand(P.flowY->plane<float>(), g.h, 2.0f, columns, F.flowY->plane<float>(), band);
    });
}

// The finest flow P (of level finest) scaled up to the frame. Plane (0, 0) is the bounds'
// corner.
void writeOutputFlow(IP::Host &h, LevelPlanes &P, std::int32_t finest, const Rect &b, Layer *output) {
    const Rect outRect = output->dataRect();
    const float f = float(std::int64_t(1) << finest);
    const DisFloatPlane sx = P.flowX->plane<float>(), sy = P.flowY->plane<float>();
    const int w = P.flowX->width(), hh = P.flowX->height();
    const std::vector<UpscaleTap> columns = upscaleTaps(std::int64_t(outRect.x0) - b.x0, outRect.width(), w, f);
    const Kernels::FlowUpscaleJob job{
        sx.data, sy.data, sx.stride, sy.stride, columns.data(), std::int64_t(columns.size()), f};
    forRowBands(h, outRect, [&](const Rect &band) {
        const std::vector<UpscaleTap> rows = upscaleTaps(std::int64_t(band.y0) - b.y0, band.height(), hh, f);
        Kernels::flowUpscaleRows(job, rows.data(), std::int64_t(rows.size()),
                                 reinterpret_cast<std::uint8_t *>(output->pixelAddress(band.x0, band.y0)),
                                 output->rowBytes());
    });
}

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

    // The reference's planes another flow of this render has built already, or ours.
    std::shared_ptr<DISReferencePyramid> ref = findReference(inputs[0], *inputList[0], b, lv, s);
    const bool buildReference = !ref;
    CallPlanes call(h, nXf, nYf, hf, buildReference);
    std::vector<LevelPlanes> level(std::size_t(coarsest) + 1);
    if (buildReference)
        ref = newReference(inputs[0], *inputList[0], b, lv, s);

    // Pyramid.
    LevelImages images;
    for (std::int32_t L = finest; L <= coarsest; ++L) {
        const int w = int(lv.levelWidth(L)), hh = int(lv.levelHeight(L));
        const Rect R{0, 0, w, hh};
        LevelPlanes &P = level[std::size_t(L)];
        if (buildReference)
            P.grey0 = newPlane(h, R, 8);
        P.grey1 = newPlane(h, R, 8);
        P.grey1Ext = newPlane(h, Rect{0, 0, w + 32, hh + 32}, 8);

        const bool first = L == finest;
        // The frames are read over the node's bounds; coarser levels over their own plane.
        const Rect sourceRect = first ? b : Rect{0, 0, int(lv.levelWidth(L - 1)), int(lv.levelHeight(L - 1))};
        scaleLevelImages(h, *resize, inputList, first, sourceRect, R, buildReference, images);
        convertLevelToGrey(h, images, P, buildReference);

        P.flowX = newPlane(h, R, 32);
        P.flowY = newPlane(h, R, 32);
        if (buildReference)
            buildReferenceLevel(h, P, ref->level[std::size_t(L)], w, hh, s, call);
        advance();
    }
    images = LevelImages{};
    if (buildReference)
        keepReference(ref);
    reference = ref;

    // The search starts from zero displacement.
    level[std::size_t(coarsest)].flowX->clear(level[std::size_t(coarsest)].flowX->rect());
    level[std::size_t(coarsest)].flowY->clear(level[std::size_t(coarsest)].flowY->rect());

    const int iterations = static_cast<int>(float(params.gradientDescentIterations) * 0.5f);
    for (std::int32_t L = coarsest; L >= finest; --L) {
        LevelPlanes &P = level[std::size_t(L)];
        const DISReferencePyramid::Level &RL = ref->level[std::size_t(L)];
        const Kernels::DisLevelGeometry g = levelGeometry(P.grey1->width(), P.grey1->height(), s);
        advance();
        searchPatches(h, call, P, RL, g, iterations);
        advance();
        densifyFlow(h, call, P, RL, g);
        advance();
        if (L > finest) {
            upscaleToFinerLevel(h, P, level[std::size_t(L) - 1], g);
            advance();
        }
    }

    // Output: the finest flow scaled up to the frame.
    writeOutputFlow(h, level[std::size_t(finest)], finest, b, output);
    advance();
}

} // namespace Vek::IP
