//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// Each block's own contribution: the state after its WS positions from a zero state, in row
// block + 1 of the carry buffers.
__kernel void kmain(_GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2), _GAUSS_BUFFER_ARG(C3),
                    _GAUSS_BUFFER_ARG(C4), READ_IMAGE_ARG(src), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float4 cf, const int layout)
{
    const _GaussItem g = _gaussItem(dst_bounds, layout);
    if (g.line >= C0_pitch)
        return;
    _GaussState s = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (r > 0 && g.line < g.lines) {
        const int p0 = g.first + g.block * WS;
        float delta = _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p0 + 1 + r) -
                      _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p0 - r);
        for (int j = 0; j < WS; ++j) {
            const int p = p0 + j;
            const float next = _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p + 2 + r) -
                               _gaussSample(IMAGE_ARGS(src), dst_bounds, g, p + 1 - r);
            _gaussStep(&s, &delta, next, cf);
        }
    }
    const size_t i = _gaussAt(C0_pitch, g.block + 1, g.line, g.channel);
    C0[i] = s.box, C1[i] = s.y1, C2[i] = s.y1n, C3[i] = s.y2, C4[i] = s.y2n;
}
