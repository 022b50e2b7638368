//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The recurrence inside every block from its start; the results to D.
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), READ_IMAGE_ARG(src), const int2 carry_bounds,
                    const int r, const float4 cf, const float scale, const int layout)
{
    _gaussOutputBlock(IMAGE_ARGS(dst), C0, C1, C2, C3, C4, C0_pitch, IMAGE_ARGS(src), IMAGE_ARGS(src), r, cf, scale,
                      1.0f, layout, 0);
}
