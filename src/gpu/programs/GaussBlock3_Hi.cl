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
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), READ_IMAGE_ARG(src), READ_IMAGE_ARG(unblurred),
                    const int2 carry_bounds, const int r, const float4 cf, const float scale, const float amount,
                    const int layout)
{
    const _GaussItem g = _gaussItem(_IMAGE_BOUNDS(dst), layout);
    // Items past the last line still reach the barrier below.
    const bool active = g.line < g.lines;
    const int p0 = g.first + g.block * WS;
    const int4 db = _IMAGE_BOUNDS(dst);
    float values[WS];
    if (!active) {
        for (int j = 0; j < WS; ++j)
            values[j] = 0.0f;
    } else if (r > 0) {
        const size_t i = _gaussAt(C0_pitch, g.block, g.line, g.channel);
        _GaussState s = {C0[i], C1[i], C2[i], C3[i], C4[i]};
        float delta = _gaussSample(IMAGE_ARGS(src), db, g, p0 + 1 + r) - _gaussSample(IMAGE_ARGS(src), db, g, p0 - r);
        for (int j = 0; j < WS; ++j) {
            const int p = p0 + j;
            values[j] = (s.box + s.y1 + s.y2) * scale;
            const float next = _gaussSample(IMAGE_ARGS(src), db, g, p + 2 + r) -
                               _gaussSample(IMAGE_ARGS(src), db, g, p + 1 - r);
            _gaussStep(&s, &delta, next, cf);
        }
    } else {
        // No window to filter with (a sigma of at most one half): the samples themselves.
        for (int j = 0; j < WS; ++j)
            values[j] = _gaussSample(IMAGE_ARGS(src), db, g, p0 + j);
    }
    // The four channels of a pixel come from four items: each writes its pixel once they
    // have all computed, through the group's local memory.
    __local float shared[4 * WS * WS];
    const int item = (int)get_local_id(0);
    for (int j = 0; j < WS; ++j)
        shared[j * 4 * WS + item] = values[j];
    barrier(CLK_LOCAL_MEM_FENCE);
    if (active && g.channel == 0) {
        const int base = item;
        for (int j = 0; j < WS; ++j) {
            const int k = g.block * WS + j;
            if (k >= g.length)
                break;
            const float4 v = (float4)(shared[j * 4 * WS + base], shared[j * 4 * WS + base + 1],
                                      shared[j * 4 * WS + base + 2], shared[j * 4 * WS + base + 3]);
            const int2 at = g.layout == 1 ? (int2)(k, g.line) : (int2)(g.line, k);
            _GAUSS_STORE
        }
    }
}
