//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// As GaussBlock3, writing (unblurred - blur) * amount as four floats.
#define _GAUSS_STORE                                                                                                   \
    {                                                                                                                  \
        const float4 u = _loadRaw(IMAGE_ARGS(unblurred), at + db.xy);                                                  \
        _storeFlt(_IMAGE_ACCESS(dst), at, (u - v) * amount);                                                           \
    }
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_BUFFER_ARG(stage), READ_IMAGE_ARG(unblurred),
                    const int2 carry_bounds, const int r, const float4 cf, const float scale, const float amount,
                    const int layout)
{
    const _GaussItem g = _gaussItem(_IMAGE_BOUNDS(dst), layout);
    if (g.line >= g.lines)
        return;
    const int p0 = g.first + g.block * WS;
    const int4 db = _IMAGE_BOUNDS(dst);
    // The positions of the block that lie within the line.
    const int count = min(WS, g.length - g.block * WS);
#define _GAUSS_OUT(j, value)                                                                                           \
    {                                                                                                                  \
        const int k = g.block * WS + (j);                                                                              \
        const float4 v = (value);                                                                                      \
        const int2 at = g.layout == 1 ? (int2)(k, g.line) : (int2)(g.line, k);                                         \
        _GAUSS_STORE                                                                                                   \
    }
    if (r > 0) {
        const size_t i = _gaussAt(C0_pitch, g.block, g.line);
        _GaussState s = _gaussLoad(C0, C1, C2, C3, C4, i);
        float4 delta = _gaussSample(stage, stage_bounds, stage_pitch, db, g, p0 + 1 + r) - _gaussSample(stage, stage_bounds, stage_pitch, db, g, p0 - r);
        for (int j = 0; j < count; ++j) {
            const int p = p0 + j;
            _GAUSS_OUT(j, (s.box + s.y1 + s.y2) * scale);
            const float4 next = _gaussSample(stage, stage_bounds, stage_pitch, db, g, p + 2 + r) -
                                _gaussSample(stage, stage_bounds, stage_pitch, db, g, p + 1 - r);
            _gaussStep(&s, &delta, next, cf);
        }
    } else {
        // No window to filter with (a sigma of at most one half): the samples themselves.
        for (int j = 0; j < count; ++j)
            _GAUSS_OUT(j, _gaussSample(stage, stage_bounds, stage_pitch, db, g, p0 + j));
    }
}
