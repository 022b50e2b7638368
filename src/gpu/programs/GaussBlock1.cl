//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// Each block's own contribution: the state after its WS positions from a zero state, in row
// block + 1 of the carry buffers.
__kernel void kmain(_GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2), _GAUSS_BUFFER_ARG(C3),
                    _GAUSS_BUFFER_ARG(C4), _GAUSS_STAGE_ARG(stage), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float4 cf, const int stage_type, const int stage_lines, const int layout)
{
    const _GaussItem g = _gaussItem(dst_bounds, layout, stage_bounds, stage_type, stage_lines);
    if (g.line >= C0_pitch)
        return;
    _GaussState s = {(float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f)};
    if (r > 0 && g.line < g.lines) {
        const int p0 = g.first + g.block * WS;
        float16 delta = _gaussSample(stage, stage_bounds, stage_pitch, g, p0 + 1 + r) -
                        _gaussSample(stage, stage_bounds, stage_pitch, g, p0 - r);
        for (int j = 0; j < WS; ++j) {
            const int p = p0 + j;
            const float16 next = _gaussSample(stage, stage_bounds, stage_pitch, g, p + 2 + r) -
                                 _gaussSample(stage, stage_bounds, stage_pitch, g, p + 1 - r);
            _gaussStep(&s, &delta, next, cf);
        }
    }
    _gaussStore(C0, C1, C2, C3, C4, _gaussAt(C0_pitch, g.block + 1, g.line), s);
}
