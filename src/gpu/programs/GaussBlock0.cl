//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The running quantities at every line's first output position, summed directly over the
// window: row k of the sum buffers holds the taps -r + 2 WS k .. -r + 2 WS k + 2 WS - 1 (a
// row past the window's end holds zeros), and GaussBlock2 adds the rows up. Every line of a
// group takes the same taps: the group computes their weights once, into local memory.
__kernel void kmain(_GAUSS_BUFFER_ARG(S0), _GAUSS_BUFFER_ARG(S1), _GAUSS_BUFFER_ARG(S2), _GAUSS_BUFFER_ARG(S3),
                    _GAUSS_BUFFER_ARG(S4), _GAUSS_STAGE_ARG(stage), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float omega, const float2 ak, const int stage_type, const int stage_lines,
                    const int layout)
{
    __local float weights[4 * WS];
    const _GaussItem g = _gaussItem(dst_bounds, layout, stage_bounds, stage_type, stage_lines);
    const int t0 = -r + 2 * WS * g.block, t1 = min(r, t0 + 2 * WS - 1);
    for (int k = (int)get_local_id(0); k < 2 * WS; k += (int)get_local_size(0)) {
        const int j = abs(t0 + k);
        weights[2 * k] = cos((float)j * omega) * ak.x;
        weights[2 * k + 1] = cos((float)(2 * j) * omega) * ak.y;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (g.line >= S0_pitch)
        return;
    _GaussState s = {(float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f)};
    if (r > 0 && g.line < g.lines) {
        const int p = g.first;
        float16 a = _gaussSample(stage, stage_bounds, stage_pitch, g, p + t0);
        for (int t = t0; t <= t1; ++t) {
            const float w1 = weights[2 * (t - t0)], w2 = weights[2 * (t - t0) + 1];
            const float16 b = _gaussSample(stage, stage_bounds, stage_pitch, g, p + 1 + t);
            s.box += a;
            s.y1 += w1 * a;
            s.y2 += w2 * a;
            s.y1n += w1 * b;
            s.y2n += w2 * b;
            a = b;
        }
    }
    _gaussStore(S0, S1, S2, S3, S4, _gaussAt(S0_pitch, g.block, g.line), s);
}
