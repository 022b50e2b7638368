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
//
// Without image objects (FAKE_IMAGE_SUPPORT) the images are plain buffers, which a processor
// device reads and writes in whole vectors: there a work item takes a segment of DM_SEGMENT
// pixels of DM_ROWS output rows, sixteen pixels to a vector with one colour channel per
// vector, and walks down its rows keeping the five-column sums of the last five similarity
// rows. No work item depends on another, and every sum is formed in the same order as in the
// tiles.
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
#ifdef FAKE_IMAGE_SUPPORT
//@piece
#define DM_SEGMENT 64
#define DM_VECTORS 4
#define DM_ROWS 32

// Sixteen pixels, one vector per channel.
typedef struct {
    float16 c[4];
} dm_planes;

// Four pixels' samples from pixel j on, normalised as _loadRaw does (no layer conversion).
inline float16 dm_raw4(__global const uchar *p, const size_t j)
{
 #if TYPEENUM == 0
    return convert_float16(vload16(0, p + 4 * j)) * (1.0f / 255.0f);
 #elif TYPEENUM == 1
    return max(convert_float16(vload16(0, (__global const char *)p + 4 * j)) * (1.0f / 127.0f), -1.0f);
 #elif TYPEENUM == 2
    return convert_float16(vload16(0, (__global const ushort *)p + 4 * j)) * (1.0f / 65535.0f);
 #elif TYPEENUM == 3
    return max(convert_float16(vload16(0, (__global const short *)p + 4 * j)) * (1.0f / 32767.0f), -1.0f);
 #elif TYPEENUM == 4
    return vload_half16(0, (__global const half *)p + 4 * j);
 #else
    return vload16(0, (__global const float *)p + 4 * j);
 #endif
}

inline float16 dm_flt4(__global const uchar *p, const size_t j)
{
    return vload16(0, (__global const float *)p + 4 * j);
}

// The channels of four groups of four interleaved pixels.
inline dm_planes dm_split(const float16 a, const float16 b, const float16 c, const float16 d)
{
    dm_planes o;
    o.c[0] = (float16)(a.s048c, b.s048c, c.s048c, d.s048c);
    o.c[1] = (float16)(a.s159d, b.s159d, c.s159d, d.s159d);
    o.c[2] = (float16)(a.s26ae, b.s26ae, c.s26ae, d.s26ae);
    o.c[3] = (float16)(a.s37bf, b.s37bf, c.s37bf, d.s37bf);
    return o;
}

// _fromLayer on planes: the channels in red, green, blue, alpha order, 1.0 for white.
inline dm_planes dm_fromLayer(const dm_planes v)
{
    dm_planes o = v;
 #if defined(PIXEL_SWIZZLE)
    const int4 from = ((int4)(0, 1, 2, 3)).PIXEL_SWIZZLE;
    o.c[0] = v.c[from.x];
    o.c[1] = v.c[from.y];
    o.c[2] = v.c[from.z];
    o.c[3] = v.c[from.w];
 #endif
 #if defined(PIXEL_SCALE)
    for (int k = 0; k < 4; ++k)
        o.c[k] = o.c[k] / PIXEL_SCALE;
 #endif
    return o;
}

// Sixteen pixels of row y (clamped into b) from plane column x on, each clamped into b:
// whole vectors where all sixteen lie inside. flt: four floats as they are; else the layer
// format converted.
inline dm_planes dm_row16(__global const uchar *p, const int4 b, const int pitch, const int x, const int y,
                          const int flt)
{
    const size_t row = (size_t)(clamp(y, b.y, b.w - 1) - b.y) * (size_t)pitch;
    dm_planes o;
    if (x >= b.x && x + 16 <= b.z) {
        const size_t j = row + (size_t)(x - b.x);
        if (flt)
            return dm_split(dm_flt4(p, j), dm_flt4(p, j + 4), dm_flt4(p, j + 8), dm_flt4(p, j + 12));
        o = dm_split(dm_raw4(p, j), dm_raw4(p, j + 4), dm_raw4(p, j + 8), dm_raw4(p, j + 12));
    } else {
        float lanes[4][16];
        for (int l = 0; l < 16; ++l) {
            const int2 at = (int2)(clamp(x + l, b.x, b.z - 1), clamp(y, b.y, b.w - 1));
            const float4 v = flt ? _loadFlt(p, b, pitch, at) : _loadRaw(p, b, pitch, at);
            lanes[0][l] = v.x;
            lanes[1][l] = v.y;
            lanes[2][l] = v.z;
            lanes[3][l] = v.w;
        }
        for (int k = 0; k < 4; ++k)
            o.c[k] = vload16(0, lanes[k]);
        if (flt)
            return o;
    }
    return dm_fromLayer(o);
}

inline float16 dm_rint16(float16 v)
{
    return (v + (float16)(0x1.8p23f)) - (float16)(0x1.8p23f);
}

// dm_stored on a plane: the per-channel steps of _toLayer, the sample type's rounding and
// _fromLayer (the channel swizzles cancel).
inline float16 dm_stored16(float16 v, const float unit, const float scale, const float lowest)
{
    if (unit == 0.0f)
        return v;
 #if defined(PIXEL_SCALE)
 #if defined(PIXEL_CLAMP)
    v = select(v, (float16)(1.0f), v > (float16)(1.0f));
 #endif
    v = v * PIXEL_SCALE;
 #endif
    v = select(clamp(v, (float16)(lowest), (float16)(1.0f)), (float16)(0.0f), isnan(v));
    v = dm_rint16(v * unit) * scale;
 #if defined(PIXEL_SCALE)
    v = v / PIXEL_SCALE;
 #endif
    return v;
}

inline float16 dm_similarity16(const dm_planes a, const dm_planes b, const float k)
{
    float16 m[4];
    for (int c = 0; c < 4; ++c) {
        const float16 d = fabs((a.c[c] - b.c[c]) * k);
        m[c] = select(fmin(d, (float16)(1.0f)), (float16)(1.0f), isnan(d));
    }
    float16 t = 1.0f - m[0];
    t = fma(-m[1], t, t);
    t = fma(-m[2], t, t);
    return fma(-m[3], t, t);
}

// The frame against the running sum unmultiplied, as dm_unmultiplied_similarity.
inline float16 dm_unmultiplied16(const dm_planes frame, const dm_planes sum, const float k, const float unit,
                                 const float scale, const float lowest)
{
    const float16 r = select((float16)(1.0f), (float16)(1.0f) / sum.c[3], sum.c[3] > (float16)(0.0f));
    dm_planes u;
    for (int c = 0; c < 3; ++c)
        u.c[c] = dm_stored16(sum.c[c] * r, unit, scale, lowest);
    u.c[3] = dm_stored16(frame.c[3], unit, scale, lowest);
    return dm_similarity16(frame, u, k);
}

// The five-column sums of one similarity row: s holds the similarities of plane columns
// x - 2 .. x + DM_SEGMENT + 13, h receives those of columns x .. x + DM_SEGMENT - 1.
inline void dm_fiveColumns16(__private const float *s, __private float *h)
{
    for (int v = 0; v < DM_VECTORS; ++v) {
        __private const float *q = s + 16 * v + 2;
        vstore16((((vload16(0, q - 1) + vload16(0, q)) + vload16(0, q - 2)) + vload16(0, q + 1)) + vload16(0, q + 2),
                 v, h);
    }
}

// The walk down a work item's rows: SIM_ROW(s, y) fills s for similarity row y, OUT(oy, v,
// mean) takes the 5 x 5 mean of the sixteen pixels of vector v of output row oy (rows
// relative to the output's first).
#define DM_ROWS_WALK(SIM_ROW, OUT)                                                                                     \
    const int sx = (int)get_global_id(0) * DM_SEGMENT, sy = (int)get_global_id(1) * DM_ROWS;                           \
    const int W = dst_bounds.z - dst_bounds.x, H = dst_bounds.w - dst_bounds.y;                                        \
    if (sx >= W || sy >= H)                                                                                            \
        return;                                                                                                        \
    const int x = dst_bounds.x + sx, ey = min(sy + DM_ROWS, H);                                                        \
    float s[DM_SEGMENT + 16];                                                                                          \
    float h[5][DM_SEGMENT];                                                                                            \
    for (int j = 0; j < 4; ++j) {                                                                                      \
        SIM_ROW(s, dst_bounds.y + sy - 2 + j);                                                                         \
        dm_fiveColumns16(s, h[j]);                                                                                     \
    }                                                                                                                  \
    int newest = 4;                                                                                                    \
    for (int oy = sy; oy < ey; ++oy) {                                                                                 \
        SIM_ROW(s, dst_bounds.y + oy + 2);                                                                             \
        dm_fiveColumns16(s, h[newest]);                                                                                \
        const int h0 = newest == 4 ? 0 : newest + 1, h1 = h0 == 4 ? 0 : h0 + 1, h2 = h1 == 4 ? 0 : h1 + 1,              \
                  h3 = h2 == 4 ? 0 : h2 + 1;                                                                           \
        for (int v = 0; v < DM_VECTORS && sx + 16 * v < W; ++v) {                                                      \
            const float16 mean =                                                                                       \
                ((((vload16(v, h[h0]) + vload16(v, h[h1])) + vload16(v, h[h2])) + vload16(v, h[h3])) +                 \
                 vload16(v, h[newest])) *                                                                              \
                0.04f;                                                                                                 \
            OUT(oy, v, mean);                                                                                          \
        }                                                                                                              \
        newest = h0;                                                                                                   \
    }

// Stores sixteen pixels (four floats each, memory order) of output row oy from column ox on,
// those within the output.
inline void dm_storeFlt16(__global uchar *p, const int4 b, const int pitch, const int ox, const int oy,
                          const dm_planes v)
{
    const size_t j = (size_t)oy * (size_t)pitch + (size_t)ox;
    __global float *f = (__global float *)p + 4 * j;
    if (ox + 16 <= b.z - b.x) {
        for (int q = 0; q < 4; ++q) {
            const float4 r = q == 0 ? v.c[0].s0123 : q == 1 ? v.c[0].s4567 : q == 2 ? v.c[0].s89ab : v.c[0].scdef;
            const float4 g = q == 0 ? v.c[1].s0123 : q == 1 ? v.c[1].s4567 : q == 2 ? v.c[1].s89ab : v.c[1].scdef;
            const float4 bl = q == 0 ? v.c[2].s0123 : q == 1 ? v.c[2].s4567 : q == 2 ? v.c[2].s89ab : v.c[2].scdef;
            const float4 a = q == 0 ? v.c[3].s0123 : q == 1 ? v.c[3].s4567 : q == 2 ? v.c[3].s89ab : v.c[3].scdef;
            vstore16((float16)(r.x, g.x, bl.x, a.x, r.y, g.y, bl.y, a.y, r.z, g.z, bl.z, a.z, r.w, g.w, bl.w, a.w), q,
                     f);
        }
        return;
    }
    float lanes[4][16];
    for (int k = 0; k < 4; ++k)
        vstore16(v.c[k], 0, lanes[k]);
    for (int l = 0; ox + l < b.z - b.x && l < 16; ++l)
        vstore4((float4)(lanes[0][l], lanes[1][l], lanes[2][l], lanes[3][l]), l, f);
}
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
 #ifdef FAKE_IMAGE_SUPPORT
    const float k = 1.0f / limit;
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);
    const int have = dm_has(b0) && dm_has(b1);
#define DM_PLAIN_ROW(s, y)                                                                                             \
    for (int v = 0; v <= DM_VECTORS; ++v) {                                                                            \
        const int cx = x - 2 + 16 * v;                                                                                 \
        vstore16(have ? dm_similarity16(dm_row16(src0, b0, src0_pitch, cx, y, 0),                                     \
                                        dm_row16(src1, b1, src1_pitch, cx, y, 0), k)                                  \
                      : (float16)(0.0f),                                                                               \
                 v, s);                                                                                                \
    }
#define DM_PLAIN_OUT(oy, v, mean)                                                                                      \
    {                                                                                                                  \
        float m[16];                                                                                                   \
        vstore16(mean, 0, m);                                                                                          \
        for (int l = 0; l < 16 && sx + 16 * (v) + l < W; ++l)                                                          \
            write_imagef_BOUNDS(dst, (int2)(sx + 16 * (v) + l, oy), (float4)(m[l]));                                  \
    }
    DM_ROWS_WALK(DM_PLAIN_ROW, DM_PLAIN_OUT)
 #else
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
 #endif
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
 #ifdef FAKE_IMAGE_SUPPORT
    const float k = 1.0f / limit;
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);
    const int has0 = dm_has(b0), has1 = dm_has(b1), have = has0 && has1;
    const float unit = DM_FRAME_UNIT(src0), scale = DM_FRAME_SCALE(src0), lowest = DM_FRAME_LOWEST(src0);
#define DM_MULTADD_ROW(s, y)                                                                                           \
    for (int v = 0; v <= DM_VECTORS; ++v) {                                                                            \
        const int cx = x - 2 + 16 * v;                                                                                 \
        vstore16(have ? dm_unmultiplied16(dm_row16(src0, b0, src0_pitch, cx, y, 0),                                   \
                                          dm_row16(src1, b1, src1_pitch, cx, y, 1), k, unit, scale, lowest)           \
                      : (float16)(0.0f),                                                                               \
                 v, s);                                                                                                \
    }
#define DM_MULTADD_OUT(oy, v, mean)                                                                                    \
    {                                                                                                                  \
        const int ox = sx + 16 * (v);                                                                                  \
        const float16 m = dm_stored16(mean, unit, scale, lowest);                                                     \
        dm_planes f0, f1, o;                                                                                           \
        for (int c = 0; c < 4; ++c)                                                                                    \
            f0.c[c] = f1.c[c] = (float16)(0.0f);                                                                       \
        if (has0)                                                                                                      \
            f0 = dm_row16(src0, b0, src0_pitch, x + 16 * (v), dst_bounds.y + (oy), 0);                                \
        if (has1)                                                                                                      \
            f1 = dm_row16(src1, b1, src1_pitch, x + 16 * (v), dst_bounds.y + (oy), 1);                                \
        const float16 t = f0.c[3] * w;                                                                                 \
        for (int c = 0; c < 3; ++c)                                                                                    \
            o.c[c] = fma(f0.c[c], t, f1.c[c] * m);                                                                     \
        o.c[3] = f1.c[3] * m + t;                                                                                      \
        dm_storeFlt16(dst, dst_bounds, dst_pitch, ox, oy, o);                                                          \
    }
    DM_ROWS_WALK(DM_MULTADD_ROW, DM_MULTADD_OUT)
 #else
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
 #endif
}
