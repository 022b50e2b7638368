//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The recurrence inside every block from its carried start; results to D.
#define _GAUSS_STORE _gaussStoreOut(_IMAGE_ACCESS(dst), at, v);
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_STAGE_ARG(stage), const int2 carry_bounds,
                    const int r, const float4 cf, const float scale, const int stage_type, const int layout)
{
    _GAUSS_BLOCK(_IMAGE_BOUNDS(dst))
}
