//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The source of a pass in the layout the block kernels read (see _gaussSample): for layouts
// 0 and 1 the source transposed (stage(y, x) = source(x, y)), for layout 2 as it is. The
// stage's rectangle is the source's in those coordinates, its samples those of the
// source's type (stage_type); one work item per pixel. With buffers the run's program
// variant is the source's format, so the type is known when the text compiles, which lets a
// processor device vectorise across the work items.
__kernel void kmain(_GAUSS_STAGE_ARG(stage), READ_IMAGE_ARG(src), const int stage_type, const int layout)
{
    const int2 t = (int2)((int)get_global_id(0), (int)get_global_id(1));
    if (t.x >= stage_bounds.z - stage_bounds.x || t.y >= stage_bounds.w - stage_bounds.y)
        return;
    const int2 c = stage_bounds.xy + t;
    const size_t at = (size_t)t.y * (size_t)stage_pitch + (size_t)t.x;
    const float4 v = _loadRaw(IMAGE_ARGS(src), layout == 2 ? c : c.yx);
 #ifdef FAKE_IMAGE_SUPPORT
    _gaussPack4(v, stage, at, TYPEENUM);
 #else
    _gaussPack4(v, stage, at, stage_type);
 #endif
}
