//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The source of a pass in the layout the block kernels read (see _gaussSample): for layouts
// 0 and 1 the source transposed (stage(y, x) = source(x, y)), for layout 2 as it is. The
// stage's rectangle is the source's in those coordinates, its samples those of the
// source's type (stage_type). With buffers the run's program variant is the source's format
// and the stage covers the source (or, for a source without pixels, one pixel outside it,
// which stays zero), so the samples are copied as they are, which reads back as _loadRaw
// reads the source.
 #ifdef FAKE_IMAGE_SUPPORT
  #if TYPEENUM == 0 || TYPEENUM == 1
#define _GAUSS_STAGE_COPY(to, from) vstore4(vload4((from), (__global const uchar *)src), (to), stage)
  #elif TYPEENUM == 2 || TYPEENUM == 3 || TYPEENUM == 4
#define _GAUSS_STAGE_COPY(to, from)                                                                                    \
    vstore4(vload4((from), (__global const ushort *)src), (to), (__global ushort *)stage)
  #else
#define _GAUSS_STAGE_COPY(to, from) vstore4(vload4((from), (__global const float *)src), (to), (__global float *)stage)
  #endif
 #endif

// Stage pixel t (relative to the stage's first pixel).
_GAUSS_INLINE void _gaussStagePixel(_GAUSS_STAGE_ARG(stage), READ_IMAGE_ARG(src), const int stage_type,
                                    const int layout, const int2 t)
{
    const int2 c = stage_bounds.xy + t;
    const int2 pos = layout == 2 ? c : c.yx;
    const size_t at = (size_t)t.y * (size_t)stage_pitch + (size_t)t.x;
 #ifdef FAKE_IMAGE_SUPPORT
    if (!_INSIDE_RECT(src_bounds, pos)) {
        _gaussPack4((float4)(0.0f), stage, at, TYPEENUM);
        return;
    }
    _GAUSS_STAGE_COPY(at, _bufferIndex(src_bounds, src_pitch, pos));
 #else
    _gaussPack4(_loadRaw(IMAGE_ARGS(src), pos), stage, at, stage_type);
 #endif
}

// Work item: a tile of 4 by 4 stage pixels, so that a processor device spends its time on
// the copies rather than on one item's set-up per pixel. A tile that lies wholly within the
// stage and the source is copied without per-pixel checks.
__kernel void kmain(_GAUSS_STAGE_ARG(stage), READ_IMAGE_ARG(src), const int stage_type, const int layout)
{
    const int2 t0 = 4 * (int2)((int)get_global_id(0), (int)get_global_id(1));
    const int2 size = stage_bounds.zw - stage_bounds.xy;
    if (t0.x >= size.x || t0.y >= size.y)
        return;
 #ifdef FAKE_IMAGE_SUPPORT
    const int2 c = stage_bounds.xy + t0;
    const int2 pos = layout == 2 ? c : c.yx;
    if (t0.x + 3 < size.x && t0.y + 3 < size.y && _INSIDE_RECT(src_bounds, pos) &&
        _INSIDE_RECT(src_bounds, pos + (int2)(3))) {
        const size_t at = (size_t)t0.y * (size_t)stage_pitch + (size_t)t0.x;
        const size_t from = _bufferIndex(src_bounds, src_pitch, pos);
        // Stage pixel (i, j) of the tile is source pixel (j, i) of the tile's, or (i, j) for
        // layout 2.
        const size_t across = layout == 2 ? 1 : (size_t)src_pitch, down = layout == 2 ? (size_t)src_pitch : 1;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                _GAUSS_STAGE_COPY(at + (size_t)j * (size_t)stage_pitch + (size_t)i,
                                  from + (size_t)i * across + (size_t)j * down);
        return;
    }
 #endif
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const int2 t = t0 + (int2)(i, j);
            if (t.x < size.x && t.y < size.y)
                _gaussStagePixel(stage, stage_bounds, stage_pitch, IMAGE_ARGS(src), stage_type, layout, t);
        }
}
