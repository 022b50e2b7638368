//@include ../include/Access.clh
//@piece
// Grey conversion of a pyramid level image for the optical flow: (30 R + 59 G + 11 B) / 100
// on the 0..255 scale, in the integer arithmetic of the image's sample type, into an 8-bit
// plane (a pitched buffer: samples, rectangle, pitch in samples); "border_size" pixels of
// border repeat the edge pixels.
//
// The level image is read in its own samples: integer samples are taken back exactly from
// the normalised raw reads, the context's pixel conversion tells the channel order
// (PIXEL_SWIZZLE) and a white level of 32768 (PIXEL_SCALE), and each sample type keeps the
// rounding of its integer formula.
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

// The sample type of the level image: the build's type without image objects, the image's
// own otherwise.
#ifdef FAKE_IMAGE_SUPPORT
#define DIS_TYPE_OF(image) (TYPEENUM <= 1 ? CLK_UNORM_INT8 : TYPEENUM == 2 ? CLK_UNORM_INT16 : TYPEENUM == 3 ? CLK_SNORM_INT16 : CLK_FLOAT)
#else
#define DIS_TYPE_OF(image) get_image_channel_data_type(image)
#endif

// A normalised raw read back in the samples' own units.
inline float4 dis_samples(float4 v, int type, int *kind)
{
    switch (type) {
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
#define	kmain dis_grey
//@piece
FUSE_KERNEL kmain(CHECK_ARG() __global uchar *dst, int4 dst_r, int dst_p, READ_IMAGE_ARG(src), int border_size)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= dst_r.z - dst_r.x || y >= dst_r.w - dst_r.y)
        return;
    READ_IMAGE_SAMPLER;
    const int4 b = _IMAGE_BOUNDS(src);
    uchar g = 0;
    if (b.z > b.x && b.w > b.y) {
        const int2 p = clamp((int2)(dst_r.x + x - border_size, dst_r.y + y - border_size), b.xy, b.zw - 1);
        int kind = DIS_KIND_FLOAT;
        float4 v = dis_samples(read_imagef_raw_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p), DIS_TYPE_OF(src), &kind);
 #if defined(PIXEL_SWIZZLE)
        v = v.PIXEL_SWIZZLE;
 #endif
        g = dis_grey_of(v, kind);
    }
    dst[y * dst_p + x] = g;
}
