//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// Each block's own contribution: the state after its WS positions from a zero state, in the
// block's carries. Where the sum buffers cannot hold the lines' starts, a line's first block
// runs from the line's start instead, so that its carries hold the second block's start.
__kernel void kmain(_GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2), _GAUSS_BUFFER_ARG(C3),
                    _GAUSS_BUFFER_ARG(C4), READ_IMAGE_ARG(src), const int4 dst_bounds, const int2 carry_bounds,
                    const int r, const float4 cf, const int layout)
{
    const _GaussItem g = _gaussItem(dst_bounds, layout);
    if (!g.active)
        return;
    _GaussState s;
    _gaussClear(&s);
    if (r >= 2) {
        const _GaussLines in = _gaussLines(src_bounds, _GAUSS_PITCH(src), layout, g.firstLine + g.line);
        const int p0 = g.first + g.block * WS;
        const int4 d = dst_bounds;
        if (g.block == 0 && !_gaussSummed(layout, _gaussBlocks(d.z - d.x), _gaussBlocks(d.w - d.y)))
            _gaussLeadIn(&s, IMAGE_ARGS(src), &in, p0, r, cf);
        _gaussAdvance(&s, IMAGE_ARGS(src), &in, p0, WS, r, cf);
    }
    _gaussStore(&s, C0, C1, C2, C3, C4, _gaussSlot(C0_pitch, layout, g.line, g.block));
}
