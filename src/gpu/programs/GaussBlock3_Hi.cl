//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// As GaussBlock3, writing (unblurred - blur) * amount as four floats.
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), READ_IMAGE_ARG(src), READ_IMAGE_ARG(unblurred),
                    const int2 carry_bounds, const int r, const float4 cf, const float scale, const float amount,
                    const int layout)
{
    _gaussOutputBlock(IMAGE_ARGS(dst), C0, C1, C2, C3, C4, C0_pitch, IMAGE_ARGS(src), IMAGE_ARGS(unblurred), r, cf,
                      scale, amount, layout, 1);
}
