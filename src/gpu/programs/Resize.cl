//@include include/Access.clh
//@piece
// One axis of the resize. Output pixel x (plane coordinate along the pass's axis) samples
// the input at (x + o) * s, with filtParams = (s, window offset -2w, 1, o), ratio = w and
// maxLen taps; the window start and its sub-pixel phase (1/256 steps) are chosen as the CPU
// resample chooses them, and the weights are the Mitchell-Netravali cubic (B, C = filter) at
// that phase, normalised to sum to filtParams.z. Taps beyond the input repeat its edge
// pixels; the other axis is copied. Samples move as stored (both images share one format).

inline float _cubic(const float2 bc, const float x)
{
    const float B = bc.x, C = bc.y;
    const float a = fabs(x);
    if (x >= -1.0f && x < 1.0f)
        return ((12.0f - 9.0f * B - 6.0f * C) * a * a * a + (-18.0f + 12.0f * B + 6.0f * C) * a * a +
                (6.0f - 2.0f * B)) /
               6.0f;
    if ((x > -2.0f && x < -1.0f) || (x >= 1.0f && x < 2.0f))
        return ((-B - 6.0f * C) * a * a * a + (6.0f * B + 30.0f * C) * a * a + (-12.0f * B - 48.0f * C) * a +
                (8.0f * B + 24.0f * C)) /
               6.0f;
    return 0.0f;
}

// The window start and phase of the position along the axis: a start less than 1/512 past
// an integer stays on that integer (phase 0).
inline int _windowStart(const float d, int *phase)
{
    const float fl = floor(d);
    const float F = fl < 0.0f ? fl : 0.0f;
    const int S = (int)F + (int)(d - F + 0.998046875f);
    float g = d - (float)S;
    if (g < 0.0f)
        g += 1.0f;
    *phase = clamp((int)(g * 256.0f + 0.5f), 0, 256);
    return S;
}

inline float4 _resample(_READ_IMAGE_ARG(src), const int2 at, const int axis, const int maxLen, const float ratio,
                        const float4 filtParams, const float2 filter)
{
    const float x = (float)(axis == 0 ? at.x : at.y);
    const float d = (x + filtParams.w) * filtParams.x + filtParams.y;
    int phase;
    const int S = _windowStart(d, &phase);
    const float f = phase == 0 ? 0.0f : (float)phase / 256.0f - 1.0f;
    float sum = 0.0f;
    int n = 0;
    for (int j = 0; j < maxLen; ++j) {
        const float w = _cubic(filter, ((float)j + filtParams.y - f) / ratio);
        if (w != 0.0f)
            n = j + 1;
        sum += w;
    }
    const int4 b = src_bounds;
    const int lo = axis == 0 ? b.x : b.y, hi = (axis == 0 ? b.z : b.w) - 1;
    int2 p = clamp(at, b.xy, b.zw - (int2)(1));
    if (n <= 1) {
        p = axis == 0 ? (int2)(clamp(S, lo, hi), p.y) : (int2)(p.x, clamp(S, lo, hi));
        return _loadRaw(_IMAGE_ACCESS(src), p) * filtParams.z;
    }
    const float g = filtParams.z / sum;
    float4 acc = (float4)(0.0f);
    for (int j = 0; j < n; ++j) {
        const int c = clamp(S + j, lo, hi);
        p = axis == 0 ? (int2)(c, p.y) : (int2)(p.x, c);
        const float w = _cubic(filter, ((float)j + filtParams.y - f) / ratio) * g;
        const float4 term = w * _loadRaw(_IMAGE_ACCESS(src), p);
        acc = j == 0 ? term : acc + term;
    }
    return acc;
}
//@piece
#define _RESIZE_KERNEL(name, axis)                                                                                     \
    __kernel void name(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const int maxLen, const float ratio,    \
                       const float4 filtParams, const float2 filter)                                                   \
    {                                                                                                                  \
        GLOBAL_POS_DECL;                                                                                               \
        GLOBAL_POS_CHECK(dst);                                                                                         \
        const int4 b = _IMAGE_BOUNDS(src);                                                                             \
        float4 v = (float4)(0.0f);                                                                                     \
        if (b.x < b.z && b.y < b.w && !(b.x == (-2147483647 - 1) && b.y == (-2147483647 - 1)))                         \
            v = _resample(IMAGE_ARGS(src), GLOBAL_POS_DECL_NAME + _IMAGE_BOUNDS(dst).xy, axis, maxLen, ratio,          \
                          filtParams, filter);                                                                         \
        _storeRaw(_IMAGE_ACCESS(dst), GLOBAL_POS_DECL_NAME, v);                                                        \
    }
// The Blend kernels compute the same as the plain ones.
_RESIZE_KERNEL(ResizeX, 0)
_RESIZE_KERNEL(ResizeY, 1)
_RESIZE_KERNEL(ResizeBlendX, 0)
_RESIZE_KERNEL(ResizeBlendY, 1)
