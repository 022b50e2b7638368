//@include ../include/Access.clh
//@piece
// The image resampled through an offset field: output pixel (x, y) is the bilinear sample of
// the image at (x + u, y + v), taps outside the image taking its nearest edge pixel. The
// field is data, read as four floats in memory order (u first, v second) and never
// converted; it is read at the output pixel clamped into its own rectangle, and a NaN offset
// counts as 0. Integer samples are interpolated in their stored units and truncated toward
// zero, float samples kept as computed; the four channels are treated alike, so the image
// and the output are read and written without the layer conversion. An image without pixels
// gives transparent black.
#ifdef FAKE_IMAGE_SUPPORT
#define WARP_UNIT(image) (TYPEENUM == 0 ? 255.0f : TYPEENUM == 1 ? 127.0f : TYPEENUM == 2 ? 65535.0f : TYPEENUM == 3 ? 32767.0f : 0.0f)
#else
inline float warp_unit_of(int type)
{
    return type == CLK_UNORM_INT8 ? 255.0f : type == CLK_SNORM_INT8 ? 127.0f : type == CLK_UNORM_INT16 ? 65535.0f : type == CLK_SNORM_INT16 ? 32767.0f : 0.0f;
}
#define WARP_UNIT(image) warp_unit_of(get_image_channel_data_type(image))
#endif

// A sample position along one axis: x + u, a NaN offset taken as 0, kept within two pixels
// of the image (where both taps are edge pixels anyway).
inline float warp_position(int x, float u, int lo, int hi)
{
    if (isnan(u))
        u = 0.0f;
    const float p = (float)x + u;
    const float a = (float)(lo - 2), b = (float)(hi + 1);
    return p < a ? a : (p > b ? b : p);
}
//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    const int2 p = GLOBAL_POS_DECL_NAME + dst_bounds.xy;
    const int4 ib = _IMAGE_BOUNDS(src0), fb = _IMAGE_BOUNDS(src1);
    // An image without pixels (or the one-pixel stand-in the driver binds for one).
    if (ib.z <= ib.x || ib.w <= ib.y || ib.x == INT_MIN) {
        write_imagef_raw_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(0.0f));
        return;
    }
    float2 uv = (float2)(0.0f);
    if (fb.z > fb.x && fb.w > fb.y && fb.x != INT_MIN)
        uv = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, clamp(p, fb.xy, fb.zw - 1)).xy;
    const float sx = warp_position(p.x, uv.x, ib.x, ib.z - 1), sy = warp_position(p.y, uv.y, ib.y, ib.w - 1);
    const float flx = floor(sx), fly = floor(sy);
    const int ix = (int)flx, iy = (int)fly;
    const float fx = sx - flx, fy = sy - fly;
    const int cx0 = clamp(ix, ib.x, ib.z - 1), cx1 = clamp(ix + 1, ib.x, ib.z - 1);
    const int cy0 = clamp(iy, ib.y, ib.w - 1), cy1 = clamp(iy + 1, ib.y, ib.w - 1);
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w10 = (1.0f - fy) * fx;
    const float w01 = (1.0f - fx) * fy;
    const float w11 = fy * fx;
    const float unit = WARP_UNIT(src0);
    const float scale = unit == 0.0f ? 1.0f : unit;
    // Normalised reads back to stored units (exact integers for integer samples).
    float4 p00 = read_imagef_raw_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, (int2)(cx0, cy0));
    float4 p10 = read_imagef_raw_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, (int2)(cx1, cy0));
    float4 p01 = read_imagef_raw_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, (int2)(cx0, cy1));
    float4 p11 = read_imagef_raw_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, (int2)(cx1, cy1));
    if (unit != 0.0f) {
        p00 = rint(p00 * unit);
        p10 = rint(p10 * unit);
        p01 = rint(p01 * unit);
        p11 = rint(p11 * unit);
    }
    float4 r = ((p00 * w00 + p10 * w10) + p01 * w01) + p11 * w11;
    if (unit != 0.0f)
        r = trunc(r) / scale;
    write_imagef_raw_BOUNDS(dst, GLOBAL_POS_DECL_NAME, r);
}
