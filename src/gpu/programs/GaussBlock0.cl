//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The running quantities at every line's first output position, summed directly over the
// window; rows of the sum buffers beyond the first are cleared.
__kernel void kmain(_GAUSS_BUFFER_ARG(S0), _GAUSS_BUFFER_ARG(S1), _GAUSS_BUFFER_ARG(S2), _GAUSS_BUFFER_ARG(S3),
                    _GAUSS_BUFFER_ARG(S4), READ_IMAGE_ARG(src), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float omega, const float2 ak, const int layout)
{
    const _GaussItem g = _gaussItem(dst_bounds, layout);
    if (g.line >= S0_pitch)
        return;
    _GaussState s = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (g.block == 0 && r > 0 && g.line < g.lines) {
        const int p = g.first;
        for (int t = -r; t <= r; ++t) {
            const int j = abs(t);
            const float w1 = cos((float)j * omega) * ak.x, w2 = cos((float)(2 * j) * omega) * ak.y;
            const float a = _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p + t);
            const float b = _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p + 1 + t);
            s.box += a;
            s.y1 += w1 * a;
            s.y2 += w2 * a;
            s.y1n += w1 * b;
            s.y2n += w2 * b;
        }
    }
    const size_t i = _gaussAt(S0_pitch, g.block, g.line, g.channel);
    S0[i] = s.box, S1[i] = s.y1, S2[i] = s.y1n, S3[i] = s.y2, S4[i] = s.y2n;
}
