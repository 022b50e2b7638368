// Grey conversion of a pyramid level image for the optical flow: (30 R + 59 G + 11 B) / 100
// on the 0..255 scale, in the integer arithmetic of the image's sample type, into an 8-bit
// plane; "border_size" pixels of border repeat the edge pixels.
//
// The level image is read in its own samples: integer samples are taken back from the
// normalised reads exactly, the context's pixel conversion tells the channel order
// (PIXEL_SWIZZLE) and a white level of 32768 (PIXEL_SCALE), and each sample type keeps the
// rounding of its integer formula.
#define DIS_SRC_IMAGE_TYPE image2d_t
#ifdef FAKE_IMAGE_SUPPORT
// Without image objects the level image is a buffer of CHANNELS samples of type TYPEENUM a
// pixel, in memory order; the driver builds this text once per sample type.
#undef DIS_SRC_IMAGE_TYPE
#endif
//@piece
#define DIS_KIND_U8 0
#define DIS_KIND_U16 2
#define DIS_KIND_S16 3
#define DIS_KIND_FLOAT 5

// The 16-bit rule follows the white level the context's conversion names.
#ifdef PIXEL_SCALE
#define DIS_WHITE_32768 (PIXEL_SCALE < 0.75f)
#else
#define DIS_WHITE_32768 0
#endif

inline uchar dis_grey_of(float4 p, int kind)
{
    if (kind == DIS_KIND_FLOAT) {
        const float t = ((30.0f * p.x + 59.0f * p.y) + 11.0f * p.z) * 255.0f / 100.0f;
        if (!(t >= 0.0f))
            return 0;
        if (t > 255.0f)
            return 255;
        return (uchar)(int)(t + 0.5f);
    }
    const long s = 30 * (long)p.x + 59 * (long)p.y + 11 * (long)p.z;
    long q;
    if (kind == DIS_KIND_U8)
        q = s / 100;
    else if (kind == DIS_KIND_U16)
        q = DIS_WHITE_32768 ? (255 * s) / 3276800 : s / 25700;
    else
        q = (255 * s) / 1638400;
    return (uchar)clamp(q, 0L, 255L);
}

#ifdef FAKE_IMAGE_SUPPORT
// TYPEENUM: 0 unsigned 8-bit, 1 signed 8-bit, 2 unsigned 16-bit, 3 signed 16-bit, 4 half,
// 5 float; constant conditions the compiler folds.
#define DIS_KIND (TYPEENUM <= 1 ? DIS_KIND_U8 : TYPEENUM == 2 ? DIS_KIND_U16 : TYPEENUM == 3 ? DIS_KIND_S16 : DIS_KIND_FLOAT)
#define DIS_SAMPLE_BYTES (TYPEENUM <= 1 ? 1 : TYPEENUM <= 4 ? 2 : 4)

inline float dis_sample(__global const uchar *p, int k)
{
    if (TYPEENUM == 0)
        return (float)p[k];
    if (TYPEENUM == 1)
        return (float)((__global const char *)p)[k];
    if (TYPEENUM == 2)
        return (float)((__global const ushort *)p)[k];
    if (TYPEENUM == 3)
        return (float)((__global const short *)p)[k];
    if (TYPEENUM == 4)
        return vload_half(k, (__global const half *)p);
    return ((__global const float *)p)[k];
}

inline float4 dis_read_source(__global const uchar *src, int pitch, int x, int y)
{
    __global const uchar *p = src + ((long)y * pitch + x) * CHANNELS * DIS_SAMPLE_BYTES;
    return (float4)(dis_sample(p, 0), CHANNELS > 1 ? dis_sample(p, min(1, CHANNELS - 1)) : 0.0f,
                    CHANNELS > 2 ? dis_sample(p, min(2, CHANNELS - 1)) : 0.0f,
                    CHANNELS > 3 ? dis_sample(p, min(3, CHANNELS - 1)) : 0.0f);
}

__kernel void dis_grey(__global uchar *dst, int4 dst_r, int dst_p, __global const uchar *src, int4 src_r,
                       int src_p, int border_size)
#else
inline float4 dis_read_source(__read_only DIS_SRC_IMAGE_TYPE src, int x, int y, int *kind)
{
    const sampler_t nearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const float4 v = read_imagef(src, nearest, (int2)(x, y));
    switch (get_image_channel_data_type(src)) {
    case CLK_UNORM_INT8:
        *kind = DIS_KIND_U8;
        return rint(v * 255.0f);
    case CLK_UNORM_INT16:
        *kind = DIS_KIND_U16;
        return rint(v * 65535.0f);
    case CLK_SNORM_INT16:
        *kind = DIS_KIND_S16;
        return rint(v * 32767.0f);
    default:
        *kind = DIS_KIND_FLOAT;
        return v;
    }
}

__kernel void dis_grey(__global uchar *dst, int4 dst_r, int dst_p, __read_only DIS_SRC_IMAGE_TYPE src, int4 src_r,
                       int border_size)
#endif
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= dst_r.z - dst_r.x || y >= dst_r.w - dst_r.y)
        return;
    uchar g = 0;
    if (src_r.z > src_r.x && src_r.w > src_r.y) {
        const int sx = clamp(dst_r.x + x - border_size, src_r.x, src_r.z - 1) - src_r.x;
        const int sy = clamp(dst_r.y + y - border_size, src_r.y, src_r.w - 1) - src_r.y;
#ifdef FAKE_IMAGE_SUPPORT
        const int kind = DIS_KIND;
        float4 p = dis_read_source(src, src_p, sx, sy);
#else
        int kind = DIS_KIND_FLOAT;
        float4 p = dis_read_source(src, sx, sy, &kind);
#endif
#ifdef PIXEL_SWIZZLE
        p = p.PIXEL_SWIZZLE;
#endif
        g = dis_grey_of(p, kind);
    }
    dst[y * dst_p + x] = g;
}
