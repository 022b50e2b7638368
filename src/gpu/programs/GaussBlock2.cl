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
    const int gx = (int)get_global_id(0);
    const int channel = gx & 3, line = gx >> 2;
    if (line >= C0_pitch)
        return;
    _GaussState s = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < sum_size.y; ++k) {
        const size_t i = _gaussAt(S0_pitch, k, line, channel);
        s.box += S0[i], s.y1 += S1[i], s.y1n += S2[i], s.y2 += S3[i], s.y2n += S4[i];
    }
    for (int b = 0; b < size.y; ++b) {
        const size_t at = _gaussAt(C0_pitch, b, line, channel), own = _gaussAt(C0_pitch, b + 1, line, channel);
        const _GaussState p = {C0[own], C1[own], C2[own], C3[own], C4[own]};
        C0[at] = s.box, C1[at] = s.y1, C2[at] = s.y1n, C3[at] = s.y2, C4[at] = s.y2n;
        _GaussState n;
        n.box = s.box + p.box;
        n.y1 = (cfB0.y * s.y1 - cfB0.x * s.y1n) + p.y1;
        n.y1n = (cfA0.x * s.y1n - cfA0.y * s.y1) + p.y1n;
        n.y2 = (cfB1.y * s.y2 - cfB1.x * s.y2n) + p.y2;
        n.y2n = (cfA1.x * s.y2n - cfA1.y * s.y2) + p.y2n;
        s = n;
    }
}
