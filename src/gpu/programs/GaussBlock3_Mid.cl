//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The first pass of a whole node (layout 0) into the intermediate its second pass reads as
// its stage: a buffer of the source's sample type (quantize), four channels a pixel, whose
// rectangle is D transposed back (row y - D.x0 holds source row y along the output's
// columns), each result stored as an image of that type stores it.
#define _GAUSS_STORE _gaussPack4(v, dst, (size_t)line * (size_t)dst_pitch + (size_t)k, quantize);
#define _GAUSS_STORE4_OK 1
#define _GAUSS_STORE4                                                                                                  \
    _gaussPackRows(v16, dst, (size_t)g.line * (size_t)dst_pitch + (size_t)k, (size_t)dst_pitch, quantize);
__kernel void kmain(_GAUSS_STAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_STAGE_ARG(stage), const int2 carry_bounds,
                    const int r, const float4 cf, const float scale, const int quantize, const int stage_type,
                    const int stage_lines, const int layout)
{
    _GAUSS_BLOCK(dst_bounds.yxwz)
}
