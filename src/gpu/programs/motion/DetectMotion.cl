//@include ../include/Access.clh
//@piece
// The motion mask of two images: the 5 x 5 mean of the motion similarity (1 where the
// pixels agree, 0 where a channel differs by the limit or more). One work-group of 256
// work items per 32 x 32 tile of the output: the group computes the similarity of the
// tile's 36 x 36 neighbourhood once into local memory, each position from one read of each
// input, then the five-column sums of its rows, then each work item sums five of those for
// each of its four output pixels. The exchanges sit between barriers the whole group
// reaches, so they hold however the work items of a group are scheduled.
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

// Round half to even for |v| < 2^22: adding and taking away 1.5 * 2^23 leaves v rounded to
// an integer in the current (nearest-even) mode.
inline float4 dm_rint(float4 v)
{
    return (v + (float4)(0x1.8p23f)) - (float4)(0x1.8p23f);
}

// A value as it reads back after a store in the layer format of the frame: converted,
// saturated and rounded to the sample type (unit: full scale of an integer type, 0 for
// floats; scale its inverse, as loads multiply by it), and converted back.
inline float4 dm_stored(float4 v, float unit, float scale, float lowest)
{
    if (unit == 0.0f)
        return v;
    float4 r = _toLayer(v);
    r = select(clamp(r, (float4)(lowest), (float4)(1.0f)), (float4)(0.0f), isnan(r));
    return _fromLayer(dm_rint(r * unit) * scale);
}

// The full scale of the frame's sample type, its inverse and its lowest normalised value.
#ifdef FAKE_IMAGE_SUPPORT
#define DM_FRAME_UNIT(image) (TYPEENUM == 0 ? 255.0f : TYPEENUM == 1 ? 127.0f : TYPEENUM == 2 ? 65535.0f : TYPEENUM == 3 ? 32767.0f : 0.0f)
#define DM_FRAME_SCALE(image) (TYPEENUM == 0 ? 1.0f / 255.0f : TYPEENUM == 1 ? 1.0f / 127.0f : TYPEENUM == 2 ? 1.0f / 65535.0f : TYPEENUM == 3 ? 1.0f / 32767.0f : 0.0f)
#define DM_FRAME_LOWEST(image) (TYPEENUM == 1 || TYPEENUM == 3 ? -1.0f : 0.0f)
#else
inline float dm_unit_of(int type)
{
    return type == CLK_UNORM_INT8 ? 255.0f : type == CLK_SNORM_INT8 ? 127.0f : type == CLK_UNORM_INT16 ? 65535.0f : type == CLK_SNORM_INT16 ? 32767.0f : 0.0f;
}
inline float dm_scale_of(int type)
{
    return type == CLK_UNORM_INT8 ? 1.0f / 255.0f : type == CLK_SNORM_INT8 ? 1.0f / 127.0f : type == CLK_UNORM_INT16 ? 1.0f / 65535.0f : type == CLK_SNORM_INT16 ? 1.0f / 32767.0f : 0.0f;
}
#define DM_FRAME_UNIT(image) dm_unit_of(get_image_channel_data_type(image))
#define DM_FRAME_SCALE(image) dm_scale_of(get_image_channel_data_type(image))
#define DM_FRAME_LOWEST(image) (get_image_channel_data_type(image) == CLK_SNORM_INT8 || get_image_channel_data_type(image) == CLK_SNORM_INT16 ? -1.0f : 0.0f)
#endif

// The tile's neighbourhood (DM_SPAN x DM_SPAN similarities, origin at the tile's corner less
// 2) is filled in two parts. Work item i owns tile column i % 32 and rows i / 32 + 8 k
// (k = 0 .. 3): it reads both inputs there once, keeps what the output needs, and stores the
// similarity. The 272 positions of the two-pixel ring around the tile go to items 0 .. 255
// and, the last 16, to items 0 .. 15 again. Then the five-column sums of the 36 rows, then
// each item sums five of them for each of its four output pixels: the same additions in the
// same order as a 5 x 5 window summed row by row.
#define DM_RING (DM_SPAN * DM_SPAN - DM_TILE * DM_TILE)

// Position of ring entry h, relative to the tile's corner: first the two rows above and the
// two below (36 each), then the two columns left and the two right of the tile's 32 rows.
inline int2 dm_ring(int h)
{
    if (h < 4 * DM_SPAN) {
        const int row = h / DM_SPAN;
        return (int2)(h - row * DM_SPAN - 2, row < 2 ? row - 2 : row + DM_TILE - 2);
    }
    const int j = h - 4 * DM_SPAN, col = j & 3;
    return (int2)(col < 2 ? col - 2 : col + DM_TILE - 2, j >> 2);
}

inline __local float *dm_simAt(__local float *sim, int2 t)
{
    return sim + (t.y + 2) * DM_SPAN + t.x + 2;
}

// The five-column sums: hsum row j (j = 0 .. 35) is similarity row j - 2 summed over the
// columns c - 2 .. c + 2 of every tile column c.
inline void dm_fiveColumns(__local const float *sim, __local float *hsum, int c, int j)
{
    __local const float *row = sim + j * DM_SPAN + c + 2;
    hsum[j * DM_TILE + c] = (((row[-1] + row[0]) + row[-2]) + row[1]) + row[2];
}

inline void dm_rowSums(__local const float *sim, __local float *hsum)
{
    const int c = (int)get_local_id(0) % DM_TILE, r = (int)get_local_id(0) / DM_TILE;
    for (int k = 0; k < 4; ++k)
        dm_fiveColumns(sim, hsum, c, r + 8 * k);
    if (r < DM_SPAN - DM_TILE)
        dm_fiveColumns(sim, hsum, c, r + DM_TILE);
}

// The 5 x 5 mean of tile pixel (c, r) from the five-column sums.
inline float dm_mean(__local const float *hsum, int c, int r)
{
    __local const float *h = hsum + r * DM_TILE + c;
    float v = 0.0f;
    for (int j = 0; j < 5; ++j)
        v += h[j * DM_TILE];
    return v * 0.04f;
}

// What both kernels declare first: the local arrays, the tile, its corner in plane
// coordinates, the inputs' rectangles and the item's tile column c and first row r.
#define DM_TILE_BEGIN                                                                                                  \
    __local float sim[DM_SPAN * DM_SPAN];                                                                              \
    __local float hsum[DM_SPAN * DM_TILE];                                                                             \
    READ_IMAGE_SAMPLER;                                                                                                \
    const float k = 1.0f / limit;                                                                                      \
    const int2 tile = (int2)((int)get_group_id(0), (int)get_group_id(1)) * DM_TILE;                                    \
    const int2 corner = dst_bounds.xy + tile;                                                                          \
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);                                                     \
    const int item = (int)get_local_id(0);                                                                             \
    const int c = item % DM_TILE, r = item / DM_TILE

// The ring's similarities (SIM_AT(t) stores the one at tile position t), then the
// five-column sums once the whole neighbourhood is in.
#define DM_RING_AND_SUMS(SIM_AT)                                                                                       \
    SIM_AT(dm_ring(item));                                                                                             \
    if (item + DM_GROUP < DM_RING)                                                                                     \
        SIM_AT(dm_ring(item + DM_GROUP));                                                                              \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                                      \
    dm_rowSums(sim, hsum);                                                                                             \
    barrier(CLK_LOCAL_MEM_FENCE)

// The frame against the running sum unmultiplied (colour over the sum's alpha, by 1 where
// that alpha is not positive; the frame's alpha), as the frame's format stores it.
inline float dm_unmultiplied_similarity(float4 frame, float4 sum, float k, float unit, float scale, float lowest)
{
    const float r = sum.w > 0.0f ? 1.0f / sum.w : 1.0f;
    const float4 u = dm_stored((float4)(sum.x * r, sum.y * r, sum.z * r, frame.w), unit, scale, lowest);
    return dm_similarity(frame, u, k);
}

//@piece
FUSE_KERNEL DetectMotion(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                         const float limit)
{
    DM_TILE_BEGIN;
    const int have = dm_has(b0) && dm_has(b1);
#define DM_PLAIN_SIM(t)                                                                                                \
    *dm_simAt(sim, t) = have ? dm_similarity(read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, dm_clamp(corner + (t), b0)), \
                                             read_imagef_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(corner + (t), b1)), k) \
                             : 0.0f
    for (int j = 0; j < 4; ++j)
        DM_PLAIN_SIM(((int2)(c, r + 8 * j)));
    DM_RING_AND_SUMS(DM_PLAIN_SIM);
    for (int j = 0; j < 4; ++j) {
        const int2 at = tile + (int2)(c, r + 8 * j);
        if (at.x < dst_bounds.z - dst_bounds.x && at.y < dst_bounds.w - dst_bounds.y)
            write_imagef_BOUNDS(dst, at, (float4)(dm_mean(hsum, c, r + 8 * j)));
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
    DM_TILE_BEGIN;
    const int has0 = dm_has(b0), has1 = dm_has(b1), have = has0 && has1;
    const float unit = DM_FRAME_UNIT(src0), scale = DM_FRAME_SCALE(src0), lowest = DM_FRAME_LOWEST(src0);
    // The frame and the sum at the item's own pixels, read once for the similarity and the
    // output (zero for an input without pixels).
    float4 f0[4], f1[4];
    for (int j = 0; j < 4; ++j) {
        const int2 p = corner + (int2)(c, r + 8 * j);
        f0[j] = has0 ? read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b0)) : (float4)(0.0f);
        f1[j] = has1 ? read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(p, b1)) : (float4)(0.0f);
        *dm_simAt(sim, (int2)(c, r + 8 * j)) = have ? dm_unmultiplied_similarity(f0[j], f1[j], k, unit, scale, lowest) : 0.0f;
    }
#define DM_MULTADD_SIM(t)                                                                                              \
    *dm_simAt(sim, t) =                                                                                                \
        have ? dm_unmultiplied_similarity(read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, dm_clamp(corner + (t), b0)), \
                                          read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, dm_clamp(corner + (t), b1)), \
                                          k, unit, scale, lowest)                                                             \
             : 0.0f
    DM_RING_AND_SUMS(DM_MULTADD_SIM);
    for (int j = 0; j < 4; ++j) {
        const int2 at = tile + (int2)(c, r + 8 * j);
        if (at.x >= dst_bounds.z - dst_bounds.x || at.y >= dst_bounds.w - dst_bounds.y)
            continue;
        const float m = dm_stored((float4)(dm_mean(hsum, c, r + 8 * j)), unit, scale, lowest).w;
        const float t = f0[j].w * w;
        const float4 out = (float4)(fma(f0[j].x, t, f1[j].x * m), fma(f0[j].y, t, f1[j].y * m),
                                    fma(f0[j].z, t, f1[j].z * m), f1[j].w * m + t);
        write_imagef_flt_BOUNDS(dst, at, out);
    }
}
