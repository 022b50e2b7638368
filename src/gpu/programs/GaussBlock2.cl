//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// Walks the blocks of each line in order: a block's carries, its own contribution, are
// replaced by the state at its start, from which the next block's start follows. The walk
// starts from the sum of GaussBlock0's rows, or where the sum buffers cannot hold the lines'
// starts from the second block's start, which GaussBlock1 left in the first block's carries.
__kernel void kmain(_GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2), _GAUSS_BUFFER_ARG(C3),
                    _GAUSS_BUFFER_ARG(C4), _GAUSS_BUFFER_ARG(S0), _GAUSS_BUFFER_ARG(S1), _GAUSS_BUFFER_ARG(S2),
                    _GAUSS_BUFFER_ARG(S3), _GAUSS_BUFFER_ARG(S4), const int2 size, const int2 carry_bounds,
                    const int2 sum_size, const int2 sum_bounds, const float2 cfA0, const float2 cfA1,
                    const float2 cfB0, const float2 cfB1, const int layout)
{
    if ((int)get_local_id(0) >= _GAUSS_ITEMS)
        return;
    // Lines along D's y (layout 1) come in size.y groups of WS, each of size.x blocks; a
    // group's items take every size.x-th group of lines.
    const int rows = layout == 1;
    const int lines = WS * (rows ? size.y : size.x), blocks = rows ? size.x : size.y;
    const int summed = _gaussSummed(layout, size.x, size.y);
    for (int l = (int)get_group_id(0) * WS + 4 * (int)get_local_id(0); l < lines; l += WS * size.x) {
        _GaussState s, c;
        if (summed) {
            _gaussClear(&s);
            for (int k = 0; k < sum_size.y; ++k) {
                _gaussLoad(&c, S0, S1, S2, S3, S4, (size_t)k * (size_t)S0_pitch + (size_t)l);
                _gaussAdd(&s, &c);
            }
        } else {
            _gaussLoad(&s, C0, C1, C2, C3, C4, _gaussSlot(C0_pitch, layout, l, 0));
        }
        for (int b = summed ? 0 : 1; b < blocks; ++b) {
            const size_t at = _gaussSlot(C0_pitch, layout, l, b);
            _gaussLoad(&c, C0, C1, C2, C3, C4, at);
            _gaussStore(&s, C0, C1, C2, C3, C4, at);
            _gaussJump(&s, &c, cfA0, cfA1, cfB0, cfB1);
        }
    }
}
