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
    const size_t from = _bufferIndex(src_bounds, src_pitch, pos);
  #if TYPEENUM == 0 || TYPEENUM == 1
    vstore4(vload4(from, (__global const uchar *)src), at, stage);
  #elif TYPEENUM == 2 || TYPEENUM == 3 || TYPEENUM == 4
    vstore4(vload4(from, (__global const ushort *)src), at, (__global ushort *)stage);
  #else
    vstore4(vload4(from, (__global const float *)src), at, (__global float *)stage);
  #endif
 #else
    _gaussPack4(_loadRaw(IMAGE_ARGS(src), pos), stage, at, stage_type);
 #endif
}

// Work item: a tile of 4 by 4 stage pixels, so that a processor device spends its time on
// the copies rather than on one item's set-up per pixel.
__kernel void kmain(_GAUSS_STAGE_ARG(stage), READ_IMAGE_ARG(src), const int stage_type, const int layout)
{
    const int2 t0 = 4 * (int2)((int)get_global_id(0), (int)get_global_id(1));
    const int2 size = stage_bounds.zw - stage_bounds.xy;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const int2 t = t0 + (int2)(i, j);
            if (t.x < size.x && t.y < size.y)
                _gaussStagePixel(stage, stage_bounds, stage_pitch, IMAGE_ARGS(src), stage_type, layout, t);
        }
}
