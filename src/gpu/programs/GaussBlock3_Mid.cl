//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The first pass of a whole node (layout 0) into the intermediate its second pass reads as
// its stage: a buffer of four floats per pixel whose rectangle is D transposed back (row
// y - D.x0 holds source row y along the output's columns), each result as an image of the
// source's sample type (quantize, PixelFormat type numbers 0 to 5) would store and read it.
inline float4 _gaussStored(const float4 v, const int type)
{
    if (type == 0)
        return convert_float4(convert_uchar4_sat_rte(v * 255.0f)) * (1.0f / 255.0f);
    if (type == 1)
        return max(convert_float4(convert_char4_sat_rte(v * 127.0f)) * (1.0f / 127.0f), -1.0f);
    if (type == 2)
        return convert_float4(convert_ushort4_sat_rte(v * 65535.0f)) * (1.0f / 65535.0f);
    if (type == 3)
        return max(convert_float4(convert_short4_sat_rte(v * 32767.0f)) * (1.0f / 32767.0f), -1.0f);
    if (type == 4) {
        ushort4 h;
        vstore_half4_rte(v, 0, (__private half *)&h);
        return vload_half4(0, (__private const half *)&h);
    }
    return v;
}

#define _GAUSS_STORE vstore4(_gaussStored(v, quantize), (size_t)line * (size_t)dst_pitch + (size_t)k, dst);
__kernel void kmain(_GAUSS_BUFFER_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_BUFFER_ARG(stage), const int2 carry_bounds,
                    const int r, const float4 cf, const float scale, const int quantize, const int layout)
{
    _GAUSS_BLOCK(dst_bounds.yxwz)
}
