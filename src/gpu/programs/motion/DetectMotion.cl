//@include ../include/Access.clh
//@piece
// The motion mask of two images: the 5 x 5 mean of the motion similarity (1 where the
// pixels agree, 0 where a channel differs by the limit or more). One work-group of 256
// work items per 32 x 32 tile of the output: the group computes the similarity of the
// tile's 36 x 36 neighbourhood once into local memory, then each work item sums the 5 x 5
// windows of four output pixels. The exchange sits between barriers the whole group
// reaches, so it holds however the work items of a group are scheduled.
//
// Each input is read at positions clamped into its own rectangle (its edge pixels repeat);
// an input without pixels makes the mask 0.
#define DM_TILE 32
#define DM_SPAN 36
#define DM_GROUP 256

// m = min(|(a - b) / limit|, 1), a NaN taken as 1; s = product of (1 - m) over R, G, B, A
// in the CPU's fused order.
inline float dm_similarity(float4 a, float4 b, float k)
{
    const float4 d = fabs((a - b) * k);
    const float4 m = select(fmin(d, (float4)(1.0f)), (float4)(1.0f), isnan(d));
    float t = 1.0f - m.x;
    t = fma(-m.y, t, t);
    t = fma(-m.z, t, t);
    return fma(-m.w, t, t);
}

inline int2 dm_clamp(int2 p, int4 b)
{
    return clamp(p, b.xy, b.zw - 1);
}

// An input without pixels: an empty rectangle, or the one-pixel stand-in far outside any
// image that the driver binds for one.
inline int dm_has(int4 b)
{
    return b.z > b.x && b.w > b.y && b.x != INT_MIN;
}

// A value as it reads back after a store in the layer format of the frame: converted,
// saturated and rounded to the sample type (unit: full scale of an integer type, 0 for
// floats), and converted back.
inline float4 dm_stored(float4 v, float unit, float lowest)
{
    if (unit == 0.0f)
        return v;
    float4 r = _toLayer(v);
    r = select(clamp(r, (float4)(lowest), (float4)(1.0f)), (float4)(0.0f), isnan(r));
    return _fromLayer(rint(r * unit) / unit);
}

// The full scale of the frame's sample type and its lowest normalised value.
#ifdef FAKE_IMAGE_SUPPORT
#define DM_FRAME_UNIT(image) (TYPEENUM == 0 ? 255.0f : TYPEENUM == 1 ? 127.0f : TYPEENUM == 2 ? 65535.0f : TYPEENUM == 3 ? 32767.0f : 0.0f)
#define DM_FRAME_LOWEST(image) (TYPEENUM == 1 || TYPEENUM == 3 ? -1.0f : 0.0f)
#else
inline float dm_unit_of(int type)
{
    return type == CLK_UNORM_INT8 ? 255.0f : type == CLK_SNORM_INT8 ? 127.0f : type == CLK_UNORM_INT16 ? 65535.0f : type == CLK_SNORM_INT16 ? 32767.0f : 0.0f;
}
#define DM_FRAME_UNIT(image) dm_unit_of(get_image_channel_data_type(image))
#define DM_FRAME_LOWEST(image) (get_image_channel_data_type(image) == CLK_SNORM_INT8 || get_image_channel_data_type(image) == CLK_SNORM_INT16 ? -1.0f : 0.0f)
#endif

// The similarity of the tile's neighbourhood into sim (DM_SPAN x DM_SPAN, origin at the
// tile's corner less 2), then the 5 x 5 mean of output pixel (c, r) of the tile.
#define DM_FILL_SIMILARITY(SIM_OF)                                                                                     \
    for (int dm_i = (int)get_local_id(0); dm_i < DM_SPAN * DM_SPAN; dm_i += DM_GROUP) {                               \
        const int2 dm_p = corner + (int2)(dm_i % DM_SPAN - 2, dm_i / DM_SPAN - 2);                                    \
        sim[dm_i] = have ? SIM_OF(dm_p) : 0.0f;                                                                        \
    }                                                                                                                  \
    barrier(CLK_LOCAL_MEM_FENCE)

// The frame against the running sum unmultiplied (colour over the sum's alpha, by 1 where
// that alpha is not positive; the frame's alpha), as the frame's format stores it.
inline float dm_unmultiplied_similarity(float4 frame, float4 sum, float k, float unit, float lowest)
{
    const float r = sum.w > 0.0f ? 1.0f / sum.w : 1.0f;
    const float4 u = dm_stored((float4)(sum.x * r, sum.y * r, sum.z * r, frame.w), unit, lowest);
    return dm_similarity(frame, u, k);
}

inline float dm_mean(__local const float *sim, int c, int r)
{
    float v = 0.0f;
    for (int j = 0; j < 5; ++j) {
        __local const float *row = sim + (r + j) * DM_SPAN + c + 2;
        v += (((row[-1] + row[0]) + row[-2]) + row[1]) + row[2];
    }
    return v * 0.04f;
}
//@piece
FUSE_KERNEL DetectMotion(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                         const float limit)
{
    __local float sim[DM_SPAN * DM_SPAN];
    READ_IMAGE_SAMPLER;
    const float k = 1.0f / limit;
    const int2 tile = (int2)((int)get_group_id(0), (int)get_group_id(1)) * DM_TILE;
    const int2 corner = dst_bounds.xy + tile;
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);
    const int have = dm_has(b0) && dm_has(b1);
#define DM_PLAIN_SIM(p)                                                                                                \
    dm_similarity(read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b0)),                                 \
                  read_imagef_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b1)), k)
    DM_FILL_SIMILARITY(DM_PLAIN_SIM);
    const int c = (int)get_local_id(0) % DM_TILE;
    for (int r = (int)get_local_id(0) / DM_TILE; r < DM_TILE; r += DM_GROUP / DM_TILE) {
        const int2 at = tile + (int2)(c, r);
        if (at.x < dst_bounds.z - dst_bounds.x && at.y < dst_bounds.w - dst_bounds.y)
            write_imagef_BOUNDS(dst, at, (float4)(dm_mean(sim, c, r)));
    }
}

// One masked accumulation step: src0 is the frame (layer format), src1 the running sum
// (four floats, premultiplied). The mask compares the frame with the sum unmultiplied as the
// frame's format stores it; the result is the sum times the mask, as the frame's format
// stores it, plus the frame premultiplied and weighted by w.
#define	kmain TemporalMultAddDetectMotion
//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), const float limit,
                  const float w)
{
    __local float sim[DM_SPAN * DM_SPAN];
    READ_IMAGE_SAMPLER;
    const float k = 1.0f / limit;
    const int2 tile = (int2)((int)get_group_id(0), (int)get_group_id(1)) * DM_TILE;
    const int2 corner = dst_bounds.xy + tile;
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);
    const int has0 = dm_has(b0), has1 = dm_has(b1), have = has0 && has1;
    const float unit = DM_FRAME_UNIT(src0), lowest = DM_FRAME_LOWEST(src0);
#define DM_MULTADD_SIM(p) dm_unmultiplied_similarity(src0_frame(p), read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b1)), k, unit, lowest)
#define src0_frame(p) read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b0))
    DM_FILL_SIMILARITY(DM_MULTADD_SIM);
    const int c = (int)get_local_id(0) % DM_TILE;
    for (int r = (int)get_local_id(0) / DM_TILE; r < DM_TILE; r += DM_GROUP / DM_TILE) {
        const int2 at = tile + (int2)(c, r);
        if (at.x >= dst_bounds.z - dst_bounds.x || at.y >= dst_bounds.w - dst_bounds.y)
            continue;
        const int2 p = dst_bounds.xy + at;
        const float m = dm_stored((float4)(dm_mean(sim, c, r)), unit, lowest).w;
        const float4 f0 = has0 ? src0_frame(p) : (float4)(0.0f);
        const float4 f1 = has1 ? read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b1)) : (float4)(0.0f);
        const float t = f0.w * w;
        const float4 out = (float4)(fma(f0.x, t, f1.x * m), fma(f0.y, t, f1.y * m), fma(f0.z, t, f1.z * m),
                                    f1.w * m + t);
        write_imagef_flt_BOUNDS(dst, at, out);
    }
}
