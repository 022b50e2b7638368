//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// Walks the blocks of each line: the state at every block start into row block of the
// carry buffers; a block's own contribution (row block + 1) is read before that row is
// overwritten with the next block's start.
__kernel void kmain(_GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2), _GAUSS_BUFFER_ARG(C3),
                    _GAUSS_BUFFER_ARG(C4), _GAUSS_BUFFER_ARG(S0), _GAUSS_BUFFER_ARG(S1), _GAUSS_BUFFER_ARG(S2),
                    _GAUSS_BUFFER_ARG(S3), _GAUSS_BUFFER_ARG(S4), const int2 size, const int2 carry_bounds,
                    const int2 sum_size, const int2 sum_bounds, const float2 cfA0, const float2 cfA1,
                    const float2 cfB0, const float2 cfB1, const int layout)
{
    const int line = 4 * (int)get_global_id(0);
    if (line >= C0_pitch)
        return;
    _GaussState s = {(float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f), (float16)(0.0f)};
    for (int k = 0; k < sum_size.y; ++k) {
        const _GaussState t = _gaussLoad(S0, S1, S2, S3, S4, _gaussAt(S0_pitch, k, line));
        s.box += t.box, s.y1 += t.y1, s.y1n += t.y1n, s.y2 += t.y2, s.y2n += t.y2n;
    }
    for (int b = 0; b < size.y; ++b) {
        const size_t at = _gaussAt(C0_pitch, b, line);
        const _GaussState p = _gaussLoad(C0, C1, C2, C3, C4, _gaussAt(C0_pitch, b + 1, line));
        _gaussStore(C0, C1, C2, C3, C4, at, s);
        _GaussState n;
        n.box = s.box + p.box;
        n.y1 = (cfB0.y * s.y1 - cfB0.x * s.y1n) + p.y1;
        n.y1n = (cfA0.x * s.y1n - cfA0.y * s.y1) + p.y1n;
        n.y2 = (cfB1.y * s.y2 - cfB1.x * s.y2n) + p.y2;
        n.y2n = (cfA1.x * s.y2n - cfA1.y * s.y2) + p.y2n;
        s = n;
    }
}
