// Patch search of the dense inverse search. The arithmetic is scalar and ordered, so every
// tier build gives the same bits.

#include <cfloat>
#include <cstdint>

#include "kernels/common/Dispatch.h"
#include "kernels/common/Simd.h"
#include "kernels/dis/DISPatch.h"
#include "kernels/dis/DISPlaneAccess.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Pixel (x, y) of the second frame sits at (x + 16, y + 16) in grey1Ext, so this must match the
// border that plane is built with.
constexpr int kBorder = 16;
constexpr float kLowerClamp = 9.0f;       // 16 - 8 + 1: a patch may reach 7 pixels past the left or top edge
constexpr float kMeanFactor = -0.015625f; // -1/64
constexpr float kLimitSquared = 64.0f;    // a descent may move a patch by at most 8 pixels

// min(max(v, lo), hi), with a NaN taken as lo so that no conversion below sees it.
inline float clampPosition(float v, float lo, float hi) {
    if (!(v > lo))
        return lo;
    return v < hi ? v : hi;
}

// Reads 8 x 8 patches of the second frame at fractional positions. xmax and ymax bound the patch
// origin in grey1Ext at w + 15 and h + 15; the furthest tap is then 8 further on, at column w + 23
// of w + 32, so no tap leaves the plane.
struct Sampler {
    const DisSearchPlanes &p;
    float xmax, ymax;

    struct Window {
        const std::uint8_t *top;
        std::ptrdiff_t stride;
        float w00, w01, w10, w11;
    };

    // The whole patch shares one fractional offset, so the four weights are worked out once here.
    // For x = 8 and u = 1.25, px is 25.25, giving x0 = 25 and fx = 0.25. Positions are at least 9
    // after the clamp, so the cast to int rounds down.
    Window window(int x, int y, float u, float v) const {
        const float px = clampPosition(float(x) + u + float(kBorder), kLowerClamp, xmax);
        const float py = clampPosition(float(y) + v + float(kBorder), kLowerClamp, ymax);
        const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
        const float fx = px - float(x0), fy = py - float(y0);
        const std::uint8_t *top = planeRow(p.grey1Ext, y0) + x0;
        return Window{top, p.grey1Ext.stride, (1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
    }

    // Residual of pixel (c, r) of the patch at (x, y) against the warped second frame.
    static float residual(const Window &win, const std::uint8_t *t0, int r, int c) {
        const std::uint8_t *e0 = win.top + r * win.stride;
        const std::uint8_t *e1 = e0 + win.stride;
        const float warped = ((win.w01 * float(e0[c + 1]) + win.w00 * float(e0[c])) + win.w10 * float(e1[c])) +
                             win.w11 * float(e1[c + 1]);
        return warped - float(t0[c]);
    }

    // Mean-normalised sum of squared differences of the patch at displacement (u, v).
    float cost(int x, int y, float u, float v) const {
        const Window win = window(x, y, u, v);
        float q = 0.0f, s = 0.0f;
        for (int r = 0; r < 8; ++r) {
            const std::uint8_t *t0 = planeRow(p.grey0, y + r) + x;
            for (int c = 0; c < 8; ++c) {
                const float d = residual(win, t0 + 0, r, c);
                q += d * d;
                s += d;
            }
        }
        // Taking off s * s / 64 removes the mean residual, so a uniform brightness change costs
        // nothing: with every residual 3, q = 576, s = 192 and the result is 0.
        return q + s * s * kMeanFactor;
    }
};

} // namespace

bool disPatchInverseSearchEntry(int k, int n, const DisSearchPlanes &p, const DisLevelGeometry &g, int sweeps,
                                int iterations) {
    noteTierRan(kTierIndex);
    if (sweeps < 1 || n < 1 || g.nX < 1 || g.nY < 1)
        return true;
    // Neighbouring bands share their boundary value, so no patch row is skipped or done twice: 10
    // rows in 4 bands split at 0, 2, 5, 7, 10. The product is 64-bit so that it cannot overflow.
    const int rowBegin = static_cast<int>(std::int64_t(k) * g.nY / n);
    const int rowEnd = static_cast<int>(std::int64_t(k + 1) * g.nY / n);
    if (rowBegin >= rowEnd)
        return true;
    const Sampler sampler{p, float(g.w + kBorder - 1), float(g.h + kBorder - 1)};

    for (int sweep = 0; sweep < sweeps; ++sweep) {
        // Odd sweeps run backwards, so displacements spread from the right and below as well. The
        // neighbours at j - dir and i - dir have always been updated in the current sweep.
        const bool forward = sweep % 2 == 0;
        const int dir = forward ? 1 : -1;
        const int firstRow = forward ? rowBegin : rowEnd - 1;
        const int firstCol = forward ? 0 : g.nX - 1;
        for (int i = firstRow; forward ? i < rowEnd : i >= rowBegin; i += dir) {
            float *fx = planeRow(p.patchFlowX, i);
            float *fy = planeRow(p.patchFlowY, i);
            for (int j = firstCol; forward ? j < g.nX : j >= 0; j += dir) {
                const int x = j * g.s, y = i * g.s;
                // The first sweep seeds each patch from the dense flow at its pixel (4, 4), before
                // any neighbour reads it; later sweeps go on from the stored result.
                if (sweep == 0) {
                    fx[j] = planeAt(p.flowX, x + 4, y + 4);
                    fy[j] = planeAt(p.flowY, x + 4, y + 4);
                }
                float best = sampler.cost(x, y, fx[j], fy[j]);
                if (j != firstCol) {
                    const float cu = fx[j - dir], cv = fy[j - dir];
                    const float c = sampler.cost(x, y, cu, cv);
                    // A tie keeps the patch's own displacement, and a candidate whose cost is NaN
                    // never wins.
                    if (best > c) {
                        fx[j] = cu;
                        fy[j] = cv;
                        best = c;
                    }
                }
                // The first row visited is the band's edge. Looking beyond it would read a row
                // another band may be writing.
                if (i != firstRow) {
                    const float cu = planeAt(p.patchFlowX, j, i - dir), cv = planeAt(p.patchFlowY, j, i - dir);
                    if (best > sampler.cost(x, y, cu, cv)) {
                        fx[j] = cu;
                        fy[j] = cv;
                    }
                }
                const float uStart = fx[j], vStart = fy[j];
                float u = uStart, v = vStart;
                if (iterations >= 1) {
                    const float xx = planeAt(p.tensor.xx, j, i), yy = planeAt(p.tensor.yy, j, i),
                                xy = planeAt(p.tensor.xy, j, i);
                    const float sx = planeAt(p.tensor.x, j, i), sy = planeAt(p.tensor.y, j, i);
                    float det = xx * yy - xy * xy;
                    // A flat patch has a zero determinant, and this keeps the division finite.
                    // With all sums zero the inverse is zero too, so the patch stays where it is.
                    if (det > -1e-4f && det < 1e-4f)
                        det = 1e-4f;
                    // Inverse of the symmetric 2 x 2 tensor. It comes from the first frame's
                    // gradients alone, so it holds for every step of the descent.
                    const float a11 = yy / det, a22 = xx / det, a12 = (-xy) / det;
                    float prev = FLT_MAX;
                    int t = 0;
                    // One pass over the pixels gives both the cost at (u, v) and the step away
                    // from it. FLT_MAX lets the first finite cost through, and t limits the passes
                    // to `iterations`, even if the cost is NaN.
                    for (;;) {
                        const Sampler::Window win = sampler.window(x, y, u, v);
                        float q = 0.0f, s = 0.0f, gxSum = 0.0f, gySum = 0.0f;
                        for (int r = 0; r < 8; ++r) {
                            const std::uint8_t *t0 = planeRow(p.grey0, y + r) + x;
                            const std::int16_t *gxr = planeRow(p.gradX, y + r) + x;
                            const std::int16_t *gyr = planeRow(p.gradY, y + r) + x;
                            for (int c = 0; c < 8; ++c) {
                                const float d = Sampler::residual(win, t0, r, c);
                                q += d * d;
                                s += d;
                                gxSum += float(gxr[c]) * d;
                                gySum += float(gyr[c]) * d;
                            }
                        }
                        const float cost = q + s * s * kMeanFactor;
                        // The same mean removal as in the cost: if every residual is 3, gxSum is 3
                        // * sx and the second term is -192 * sx / 64, so they cancel up to
                        // rounding.
                        const float gX = gxSum + s * sx * kMeanFactor;
                        const float gY = gySum + s * sy * kMeanFactor;
                        u = u - (a12 * gY + a11 * gX);
                        v = v - (a12 * gX + a22 * gY);
                        // The step is applied before this test, so the pass that ends the descent
                        // still moves (u, v).
                        if (cost >= prev)
                            break;
                        ++t;
                        prev = cost;
                        if (t >= iterations)
                            break;
                    }
                }
                const float du = u - uStart, dv = v - vStart;
                // A descent that went too far is dropped and the propagated start stays: a move of
                // (6, 5) gives 61 and is kept, (6, 6) gives 72 and is not. A NaN fails the
                // comparison, so it is not stored either.
                if (du * du + dv * dv <= kLimitSquared) {
                    fx[j] = u;
                    fy[j] = v;
                }
            }
        }
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
