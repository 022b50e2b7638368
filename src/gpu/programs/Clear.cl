// Clears the output rectangle to transparent black.
//
// Without image objects the output is a buffer of float4 pixels, pitch pixels per row.
#ifdef FAKE_IMAGE_SUPPORT
__kernel void Clear(__global float4 *output, int pitch, int width, int height)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x < width && y < height)
        output[y * pitch + x] = (float4)(0.0f);
}
#else
__kernel void Clear(__write_only image2d_t output, int width, int height)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x < width && y < height)
        write_imagef(output, (int2)(x, y), (float4)(0.0f));
}
#endif
