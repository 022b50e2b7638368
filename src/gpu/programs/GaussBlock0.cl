//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The windows at every line's first output position, summed tap by tap: row k of the sum
// buffers holds taps -r + 2 WS k .. -r + 2 WS k + 2 WS - 1 (a row past the window's end holds
// zeros), and GaussBlock2 adds the rows up. Every line of a group takes the same taps: the
// group computes their weights once, into local memory.
__kernel void kmain(_GAUSS_BUFFER_ARG(S0), _GAUSS_BUFFER_ARG(S1), _GAUSS_BUFFER_ARG(S2), _GAUSS_BUFFER_ARG(S3),
                    _GAUSS_BUFFER_ARG(S4), READ_IMAGE_ARG(src), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float omega, const float2 ak, const int layout)
{
    const int4 d = dst_bounds;
    if (!_gaussSummed(layout, _gaussBlocks(d.z - d.x), _gaussBlocks(d.w - d.y)))
        return;
    __local float weights[4 * WS];
    const int t0 = -r + 2 * WS * (int)get_group_id(1), t1 = min(r, t0 + 2 * WS - 1);
    for (int k = (int)get_local_id(0); k < 2 * WS; k += (int)get_local_size(0)) {
        const int j = abs(t0 + k);
        weights[2 * k] = cos((float)j * omega) * ak.x;
        weights[2 * k + 1] = cos((float)(2 * j) * omega) * ak.y;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if ((int)get_local_id(0) >= _GAUSS_ITEMS)
        return;
    const int line = (int)get_group_id(0) * WS + 4 * (int)get_local_id(0);
    _GaussState s;
    _gaussClear(&s);
    if (r >= 2) {
        const int rows = layout == 1;
        const _GaussLines g = _gaussLines(src_bounds, _GAUSS_PITCH(src), layout, (rows ? d.y : d.x) + line);
        const int p = rows ? d.x : d.y;
        float16 a, b;
        _gaussRead(&a, IMAGE_ARGS(src), &g, p + t0);
        for (int t = t0; t <= t1; ++t) {
            const float w1 = weights[2 * (t - t0)], w2 = weights[2 * (t - t0) + 1];
            _gaussRead(&b, IMAGE_ARGS(src), &g, p + 1 + t);
            s.box += a;
            s.y1 += w1 * a;
            s.y2 += w2 * a;
            s.y1n += w1 * b;
            s.y2n += w2 * b;
            a = b;
        }
    }
    _gaussStore(&s, S0, S1, S2, S3, S4, (size_t)get_group_id(1) * (size_t)S0_pitch + (size_t)line);
}
