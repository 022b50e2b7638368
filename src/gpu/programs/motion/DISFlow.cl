//@include ../include/Access.clh
//@piece
// Kernels of the dense optical flow on one pyramid level: Sobel gradients, patch sums of the
// gradient products, the two sweeps of the patch search (a patch-row stage that propagates
// displacements along each row of patches, then a patch stage that runs the Gauss-Newton
// descent of every patch), the densification and the upscaling of the flow.
//
// Every plane is a pitched buffer handed over as (samples, rectangle, pitch in samples);
// sample (x, y) of a plane lies at y * pitch + x, its rectangle's corner being (0, 0).
//
// A sweep runs along each patch row in order, as the CPU's search does in a band of one row;
// rows run side by side. No kernel relies on work items running in lock-step, whatever the
// work-group size.

#define PLANE(T, name) __global T *name, int4 name##_r, int name##_p
#define AT(name, x, y) name[(y) * name##_p + (x)]

#define DIS_BORDER 16
// A patch may reach 7 pixels past the left or top edge of the second frame.
#define DIS_LOWER_CLAMP 9.0f
#define DIS_MEAN_FACTOR (-0.015625f)
// A descent may move a patch by at most 8 pixels.
#define DIS_LIMIT_SQUARED 64.0f
//@piece
__kernel void dis_sobel_x(PLANE(short, dst), PLANE(const uchar, src))
{
    const int x = get_global_id(0), y = get_global_id(1);
    const int w = src_r.z - src_r.x, h = src_r.w - src_r.y;
    if (x >= w || y >= h || x >= dst_r.z - dst_r.x || y >= dst_r.w - dst_r.y)
        return;
    const int l = max(x - 1, 0), r = min(x + 1, w - 1), u = max(y - 1, 0), d = min(y + 1, h - 1);
    const int v = ((int)AT(src, r, u) + 2 * (int)AT(src, r, y) + (int)AT(src, r, d)) -
                  ((int)AT(src, l, u) + 2 * (int)AT(src, l, y) + (int)AT(src, l, d));
    AT(dst, x, y) = (short)v;
}

__kernel void dis_sobel_y(PLANE(short, dst), PLANE(const uchar, src))
{
    const int x = get_global_id(0), y = get_global_id(1);
    const int w = src_r.z - src_r.x, h = src_r.w - src_r.y;
    if (x >= w || y >= h || x >= dst_r.z - dst_r.x || y >= dst_r.w - dst_r.y)
        return;
    const int l = max(x - 1, 0), r = min(x + 1, w - 1), u = max(y - 1, 0), d = min(y + 1, h - 1);
    const int v = ((int)AT(src, l, d) + 2 * (int)AT(src, x, d) + (int)AT(src, r, d)) -
                  ((int)AT(src, l, u) + 2 * (int)AT(src, x, u) + (int)AT(src, r, u));
    AT(dst, x, y) = (short)v;
}

// Running sums over 8 columns of every pixel row, stored every s columns: one work item per
// row, in the order of the CPU's sums, so the sums are the same floats.
__kernel void dis_precomputeStructureTensorX(PLANE(float, rxx), PLANE(float, ryy), PLANE(float, rxy),
                                             PLANE(float, rx), PLANE(float, ry), PLANE(const short, gx),
                                             PLANE(const short, gy), int s, int w, int h, int ws)
{
    const int r = get_global_id(0);
    if (r >= h || w < 8 || s < 1 || ws < 1)
        return;
    float sxx = 0.0f, syy = 0.0f, sxy = 0.0f, sx = 0.0f, sy = 0.0f;
    for (int c = 0; c < 8; ++c) {
        const int x = AT(gx, c, r), y = AT(gy, c, r);
        sxx += (float)(x * x);
        syy += (float)(y * y);
        sxy += (float)(x * y);
        sx += (float)x;
        sy += (float)y;
    }
    AT(rxx, 0, r) = sxx;
    AT(ryy, 0, r) = syy;
    AT(rxy, 0, r) = sxy;
    AT(rx, 0, r) = sx;
    AT(ry, 0, r) = sy;
    int m = 1;
    for (int c = 8; c < w; ++c) {
        const int xi = AT(gx, c, r), yi = AT(gy, c, r), xo = AT(gx, c - 8, r), yo = AT(gy, c - 8, r);
        sxx += (float)(xi * xi - xo * xo);
        syy += (float)(yi * yi - yo * yo);
        sxy += (float)(xi * yi - xo * yo);
        sx += (float)(xi - xo);
        sy += (float)(yi - yo);
        if ((c - 7) % s == 0 && m < ws) {
            AT(rxx, m, r) = sxx;
            AT(ryy, m, r) = syy;
            AT(rxy, m, r) = sxy;
            AT(rx, m, r) = sx;
            AT(ry, m, r) = sy;
            ++m;
        }
    }
}

// Running sums of the row sums over 8 rows, stored every s rows: one work item per patch
// column.
__kernel void dis_precomputeStructureTensorY(PLANE(float, pxx), PLANE(float, pyy), PLANE(float, pxy),
                                             PLANE(float, px), PLANE(float, py), PLANE(const float, rxx),
                                             PLANE(const float, ryy), PLANE(const float, rxy), PLANE(const float, rx),
                                             PLANE(const float, ry), int s, int w, int h, int ws)
{
    const int j = get_global_id(0);
    if (j >= ws || h < 8 || s < 1)
        return;
    const int hs = (h - 8) / s + 1;
    float axx = 0.0f, ayy = 0.0f, axy = 0.0f, ax = 0.0f, ay = 0.0f;
    for (int r = 0; r < 8; ++r) {
        axx = AT(rxx, j, r) + axx;
        ayy = AT(ryy, j, r) + ayy;
        axy = AT(rxy, j, r) + axy;
        ax = AT(rx, j, r) + ax;
        ay = AT(ry, j, r) + ay;
    }
    AT(pxx, j, 0) = axx;
    AT(pyy, j, 0) = ayy;
    AT(pxy, j, 0) = axy;
    AT(px, j, 0) = ax;
    AT(py, j, 0) = ay;
    int q = 1;
    for (int r = 8; r < h; ++r) {
        axx = (AT(rxx, j, r) - AT(rxx, j, r - 8)) + axx;
        ayy = (AT(ryy, j, r) - AT(ryy, j, r - 8)) + ayy;
        axy = (AT(rxy, j, r) - AT(rxy, j, r - 8)) + axy;
        ax = (AT(rx, j, r) - AT(rx, j, r - 8)) + ax;
        ay = (AT(ry, j, r) - AT(ry, j, r - 8)) + ay;
        if ((r - 7) % s == 0 && q < hs) {
            AT(pxx, j, q) = axx;
            AT(pyy, j, q) = ayy;
            AT(pxy, j, q) = axy;
            AT(px, j, q) = ax;
            AT(py, j, q) = ay;
            ++q;
        }
    }
}

// min(max(v, lo), hi), a NaN taken as lo so that no conversion sees it.
inline float dis_clamp_position(float v, float lo, float hi)
{
    if (!(v > lo))
        return lo;
    return v < hi ? v : hi;
}

// The bilinear window of the second frame (with its 16-pixel border) under the patch at
// (x, y) displaced by (u, v).
typedef struct {
    int x0, y0;
    float w00, w01, w10, w11;
} dis_window;

inline dis_window dis_make_window(int x, int y, float u, float v, int w, int h)
{
    const float px = dis_clamp_position((float)x + u + (float)DIS_BORDER, DIS_LOWER_CLAMP, (float)(w + DIS_BORDER - 1));
    const float py = dis_clamp_position((float)y + v + (float)DIS_BORDER, DIS_LOWER_CLAMP, (float)(h + DIS_BORDER - 1));
    dis_window win;
    win.x0 = (int)px;
    win.y0 = (int)py;
    const float fx = px - (float)win.x0, fy = py - (float)win.y0;
    win.w00 = (1.0f - fx) * (1.0f - fy);
    win.w01 = fx * (1.0f - fy);
    win.w10 = (1.0f - fx) * fy;
    win.w11 = fx * fy;
    return win;
}

// Warped second frame minus the first frame at pixel (c, r) of the patch at (x, y).
inline float dis_residual(dis_window win, __global const uchar *g1, int g1p, __global const uchar *g0, int g0p, int x,
                          int y, int r, int c)
{
    __global const uchar *e0 = g1 + (win.y0 + r) * g1p + win.x0 + c;
    __global const uchar *e1 = e0 + g1p;
    const float warped =
        ((win.w01 * (float)e0[1] + win.w00 * (float)e0[0]) + win.w10 * (float)e1[0]) + win.w11 * (float)e1[1];
    return warped - (float)g0[(y + r) * g0p + x + c];
}

// The patch-row stages prepare a sweep, one work-group of WS work items per patch row: the
// forward sweep starts every patch from the dense flow at its centre; the backward sweep
// continues from where the forward one left the patches.
__kernel void dis_patch_inverse_search_fwd_1(PLANE(float, pfx), PLANE(float, pfy), PLANE(const float, flx),
                                             PLANE(const float, fly), PLANE(const uchar, g0), PLANE(const uchar, g1),
                                             int s, int w, int h, int ws, int hs)
{
    const int i = get_group_id(0);
    if (i >= hs)
        return;
    for (int j = get_local_id(0); j < ws; j += get_local_size(0)) {
        AT(pfx, j, i) = AT(flx, j * s + 4, i * s + 4);
        AT(pfy, j, i) = AT(fly, j * s + 4, i * s + 4);
    }
}

__kernel void dis_patch_inverse_search_bwd_1(PLANE(float, pfx), PLANE(float, pfy), PLANE(const uchar, g0),
                                             PLANE(const uchar, g1), int s, int w, int h, int ws, int hs)
{
}

// Mean-normalised sum of squared differences of the patch at (x, y) displaced by (u, v).
inline float dis_cost(__global const uchar *g0, int g0p, __global const uchar *g1, int g1p, int x, int y, float u,
                      float v, int w, int h)
{
    const dis_window win = dis_make_window(x, y, u, v, w, h);
    float q = 0.0f, sum = 0.0f;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const float d = dis_residual(win, g1, g1p, g0, g0p, x, y, r, c);
            q += d * d;
            sum += d;
        }
    return q + sum * sum * DIS_MEAN_FACTOR;
}

// Inverse-compositional Gauss-Newton descent of patch (j, i) from its propagated start; a
// result more than 8 pixels from the start is dropped.
inline void dis_descend(__global float *pfx, int pfxp, __global float *pfy, int pfyp, __global const uchar *g0, int g0p,
                        __global const uchar *g1, int g1p, __global const short *gx, int gxp, __global const short *gy,
                        int gyp, float xx, float yy, float xy, float sx, float sy, int s, int w, int h, int j, int i,
                        int iters)
{
    const int x = j * s, y = i * s;
    const float uStart = pfx[i * pfxp + j], vStart = pfy[i * pfyp + j];
    float u = uStart, v = vStart;
    if (iters >= 1) {
        float det = xx * yy - xy * xy;
        if (det > -1e-4f && det < 1e-4f)
            det = 1e-4f;
        const float a11 = yy / det, a22 = xx / det, a12 = (-xy) / det;
        float prev = FLT_MAX;
        int t = 0;
        for (;;) {
            const dis_window win = dis_make_window(x, y, u, v, w, h);
            float q = 0.0f, sum = 0.0f, gxSum = 0.0f, gySum = 0.0f;
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    const float d = dis_residual(win, g1, g1p, g0, g0p, x, y, r, c);
                    q += d * d;
                    sum += d;
                    gxSum += (float)gx[(y + r) * gxp + x + c] * d;
                    gySum += (float)gy[(y + r) * gyp + x + c] * d;
                }
            const float cost = q + sum * sum * DIS_MEAN_FACTOR;
            const float gX = gxSum + sum * sx * DIS_MEAN_FACTOR;
            const float gY = gySum + sum * sy * DIS_MEAN_FACTOR;
            u = u - (a12 * gY + a11 * gX);
            v = v - (a12 * gX + a22 * gY);
            if (cost >= prev)
                break;
            ++t;
            prev = cost;
            if (t >= iters)
                break;
        }
    }
    const float du = u - uStart, dv = v - vStart;
    if (du * du + dv * dv <= DIS_LIMIT_SQUARED) {
        pfx[i * pfxp + j] = u;
        pfy[i * pfyp + j] = v;
    }
}

// One sweep along patch row i, in the order of the sweep: each patch takes its predecessor's
// displacement where that fits it better than its own, then descends. The work item of the
// row's first column does the row; a row depends on its own earlier patches only.
inline void dis_sweep_row(__global float *pfx, int pfxp, __global float *pfy, int pfyp, __global const uchar *g0,
                          int g0p, __global const uchar *g1, int g1p, __global const short *gx, int gxp,
                          __global const short *gy, int gyp, __global const float *txx, __global const float *tyy,
                          __global const float *txy, __global const float *tx, __global const float *ty, int tp,
                          int s, int w, int h, int ws, int i, int forward, int iters)
{
    const int first = forward ? 0 : ws - 1, dir = forward ? 1 : -1;
    for (int n = 0; n < ws; ++n) {
        const int j = first + n * dir;
        const int x = j * s, y = i * s;
        if (n > 0) {
            const int k = j - dir;
            const float cu = pfx[i * pfxp + k], cv = pfy[i * pfyp + k];
            const float own = dis_cost(g0, g0p, g1, g1p, x, y, pfx[i * pfxp + j], pfy[i * pfyp + j], w, h);
            if (own > dis_cost(g0, g0p, g1, g1p, x, y, cu, cv, w, h)) {
                pfx[i * pfxp + j] = cu;
                pfy[i * pfyp + j] = cv;
            }
        }
        dis_descend(pfx, pfxp, pfy, pfyp, g0, g0p, g1, g1p, gx, gxp, gy, gyp, txx[i * tp + j], tyy[i * tp + j],
                    txy[i * tp + j], tx[i * tp + j], ty[i * tp + j], s, w, h, j, i, iters);
    }
}

__kernel void dis_patch_inverse_search_fwd_2(PLANE(float, pfx), PLANE(float, pfy), PLANE(const float, flx),
                                             PLANE(const float, fly), PLANE(const uchar, g0), PLANE(const uchar, g1),
                                             PLANE(const short, gx), PLANE(const short, gy), PLANE(const float, txx),
                                             PLANE(const float, tyy), PLANE(const float, txy), PLANE(const float, tx),
                                             PLANE(const float, ty), int s, int w, int h, int ws, int hs, int iters)
{
    const int j = get_global_id(0), i = get_global_id(1);
    if (j != 0 || i >= hs || ws < 1)
        return;
    dis_sweep_row(pfx, pfx_p, pfy, pfy_p, g0, g0_p, g1, g1_p, gx, gx_p, gy, gy_p, txx, tyy, txy, tx, ty, txx_p, s, w,
                  h, ws, i, 1, iters);
}

__kernel void dis_patch_inverse_search_bwd_2(PLANE(float, pfx), PLANE(float, pfy), PLANE(const uchar, g0),
                                             PLANE(const uchar, g1), PLANE(const short, gx), PLANE(const short, gy),
                                             PLANE(const float, txx), PLANE(const float, tyy), PLANE(const float, txy),
                                             PLANE(const float, tx), PLANE(const float, ty), int s, int w, int h,
                                             int ws, int hs, int iters)
{
    const int j = get_global_id(0), i = get_global_id(1);
    if (j != 0 || i >= hs || ws < 1)
        return;
    dis_sweep_row(pfx, pfx_p, pfy, pfy_p, g0, g0_p, g1, g1_p, gx, gx_p, gy, gy_p, txx, tyy, txy, tx, ty, txx_p, s, w,
                  h, ws, i, 0, iters);
}

// First (a) and last (b) patch along one axis that cover position pos, as the CPU's walk
// over the axis finds them: with strides up to 8 in closed form, wider ones by the walk.
inline int2 dis_cover(int pos, int size, int s)
{
    const int n = (size - 8) / s + 1;
    if (s <= 8) {
        const int b = min(pos / s, n - 1);
        const int a = pos >= 8 ? (pos - 8) / s + 1 : 0;
        return (int2)(min(a, b), b);
    }
    int a = 0, b = -1;
    for (int p = 0; p <= pos; ++p) {
        if (p % s == 0 && p + 8 <= size)
            ++b;
        if (p >= 8 && (p - 8) % s == 0 && a < b)
            ++a;
    }
    return (int2)(a, b);
}

// Bilinear tap along one axis, clamped into [0, size - 1 - 1e-4], the lower tap at most
// size - 2.
inline float dis_tap(float p, int size, int *lo)
{
    const float hi = ((float)size + -1.0f) + -1e-4f;
    const float c = p > 0.0f ? (p < hi ? p : hi) : 0.0f;
    *lo = min((int)c, size - 2);
    return c;
}

// Flow of every pixel: the displacements of the patches covering it, each weighted by
// 1 / max(|residual|, 1).
__kernel void dis_densification(PLANE(float, fx), PLANE(float, fy), PLANE(const float, pfx), PLANE(const float, pfy),
                                PLANE(const uchar, g0), PLANE(const uchar, g1), int s, int w, int h, int ws)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h || w < 8 || h < 8 || s < 1 || ws < 1)
        return;
    const int2 rows = dis_cover(y, h, s), cols = dis_cover(x, w, s);
    const float target = (float)AT(g0, x, y);
    float sumU = 0.0f, sumV = 0.0f, sumW = 0.0f;
    for (int i = rows.x; i <= rows.y; ++i)
        for (int j = cols.x; j <= cols.y; ++j) {
            const float u = AT(pfx, j, i), v = AT(pfy, j, i);
            int jl, il;
            const float tx = dis_tap((float)x + u, w, &jl);
            const float ty = dis_tap((float)y + v, h, &il);
            const int ju = jl + 1, iu = il + 1;
            const float fxw = tx - (float)jl, fyw = ty - (float)il;
            const float ujm = (float)ju - tx, uim = (float)iu - ty;
            const float a = (float)AT(g1, jl, iu) * (fyw * ujm);
            const float b = (float)AT(g1, ju, iu) * (fxw * fyw);
            const float c = (float)AT(g1, ju, il) * (fxw * uim);
            const float d = (float)AT(g1, jl, il) * (uim * ujm);
            const float diff = ((a + b) + c) + d - target;
            const float weight = 1.0f / fmax(fabs(diff), 1.0f);
            sumU += u * weight;
            sumV += v * weight;
            sumW += weight;
        }
    AT(fx, x, y) = sumU / sumW;
    AT(fy, x, y) = sumV / sumW;
}

// Where index i of an axis samples a plane n samples long scaled up by f: its two taps,
// clamped into the plane, and the weight of the second.
inline float dis_upscale_tap(int i, int n, float f, int *a, int *b)
{
    const float s = ((float)i + 0.5f) / f - 0.5f;
    const float fl = floor(s);
    const int i0 = (int)clamp(fl, -2.0f, (float)n + 1.0f);
    *a = clamp(i0, 0, n - 1);
    *b = clamp(i0 + 1, 0, n - 1);
    return s - fl;
}

inline float dis_upscale_sample(__global const float *p, int pitch, int xa, int xb, float fx, int ya, int yb, float fy)
{
    const float top = (p[ya * pitch + xb] - p[ya * pitch + xa]) * fx + p[ya * pitch + xa];
    const float bottom = (p[yb * pitch + xb] - p[yb * pitch + xa]) * fx + p[yb * pitch + xa];
    return (bottom - top) * fy + top;
}

// One flow plane scaled up by `scale` and multiplied by it.
__kernel void dis_upscale1(PLANE(float, dst), PLANE(const float, src), float scale)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= dst_r.z - dst_r.x || y >= dst_r.w - dst_r.y)
        return;
    int xa, xb, ya, yb;
    const float fx = dis_upscale_tap(x, src_r.z - src_r.x, scale, &xa, &xb);
    const float fy = dis_upscale_tap(y, src_r.w - src_r.y, scale, &ya, &yb);
    AT(dst, x, y) = dis_upscale_sample(src, src_p, xa, xb, fx, ya, yb, fy) * scale;
}

// The finest flow scaled up into the four-float output {u, v, 0, 0}, written in memory
// order: the flow is data, never a colour to convert.
#define	kmain dis_upscale2
//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), PLANE(const float, srcx), PLANE(const float, srcy), float scale)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const int x = GLOBAL_POS_DECL_NAME.x, y = GLOBAL_POS_DECL_NAME.y;
    int xa, xb, ya, yb;
    const float fx = dis_upscale_tap(x, srcx_r.z - srcx_r.x, scale, &xa, &xb);
    const float fy = dis_upscale_tap(y, srcx_r.w - srcx_r.y, scale, &ya, &yb);
    const float u = dis_upscale_sample(srcx, srcx_p, xa, xb, fx, ya, yb, fy) * scale;
    const float v = dis_upscale_sample(srcy, srcy_p, xa, xb, fx, ya, yb, fy) * scale;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(u, v, 0.0f, 0.0f));
}
