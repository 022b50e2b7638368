//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// As GaussBlock3, writing (unblurred - blur) * amount as four floats.
#define _GAUSS_STORE4_OK 0
#define _GAUSS_STORE4
#define _GAUSS_STORE                                                                                                   \
    {                                                                                                                  \
        const float4 u = _loadRaw(IMAGE_ARGS(unblurred), at + db.xy);                                                  \
        _storeFlt(_IMAGE_ACCESS(dst), at, (u - v) * amount);                                                           \
    }
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_STAGE_ARG(stage), READ_IMAGE_ARG(unblurred),
                    const int2 carry_bounds, const int r, const float4 cf, const float scale, const float amount,
                    const int stage_type, const int stage_lines, const int layout)
{
    _GAUSS_BLOCK(_IMAGE_BOUNDS(dst))
}
