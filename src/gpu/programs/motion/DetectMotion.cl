//@include ../include/Access.clh
//@piece
// The motion mask of two images: the 5 x 5 mean of the motion similarity (1 where the
// pixels agree, 0 where a channel differs by the limit or more). One work-group of 256
// work items per 32 x 32 tile of the output, on images and on buffers alike. The group
// works in runs of four neighbouring pixels of a row, one vector per colour channel: it
// computes the similarities of the tile's 36 x 36 neighbourhood once into local memory
// (36 rows of 9 runs, each position from one read of each input), then the five-column
// sums of those rows (36 rows of 8 runs), then each work item the 5 x 5 means of one run
// of the tile's 32 rows of 8 and writes them. The exchanges sit between barriers the whole
// group reaches, so they hold however the work items of a group are scheduled; every sum
// is formed in the same order as a 5 x 5 window summed row by row on the CPU.
//
// Each input is read at positions clamped into its own rectangle (its edge pixels repeat);
// an input without pixels makes the mask 0.
//
// The code is written for a processor device as much as for a GPU: no value wider than four
// floats crosses a call (a device without wide vector registers passes wider ones
// differently, which its compiler warns about), every helper is inlined so that its flags
// and pixel types fold away, and nothing loops over channels or a work item's share, since
// a device that runs a group's work items in a loop keeps each item's state of such a loop
// in memory.
#define DM_INLINE inline __attribute__((always_inline))
#define DM_TILE 32
#define DM_SPAN 36
#define DM_GROUP 256
#define DM_SPAN_RUNS (DM_SPAN / 4)
#define DM_TILE_RUNS (DM_TILE / 4)

// The four channels of a run of four pixels, one vector each.
typedef struct {
    float4 r, g, b, a;
} dm_run;

// An input without pixels: an empty rectangle, or the one-pixel stand-in far outside any
// image that the driver binds for one.
DM_INLINE int dm_has(int4 b)
{
    return b.z > b.x && b.w > b.y && b.x != INT_MIN;
}

// Round half to even for |v| < 2^22: adding and taking away 1.5 * 2^23 leaves v rounded to
// an integer in the current (nearest-even) mode.
DM_INLINE float4 dm_rint(float4 v)
{
    return (v + (float4)(0x1.8p23f)) - (float4)(0x1.8p23f);
}

// A channel's values as they read back after a store in the layer format of the frame: the
// per-channel steps of _toLayer, saturated and rounded to the sample type (unit: full scale
// of an integer type, 0 for floats; scale its inverse, as loads multiply by it), and
// _fromLayer (the channel swizzles cancel).
DM_INLINE float4 dm_stored(float4 v, const float unit, const float scale, const float lowest)
{
    if (unit == 0.0f)
        return v;
 #if defined(PIXEL_SCALE)
 #if defined(PIXEL_CLAMP)
    v = select(v, (float4)(1.0f), v > (float4)(1.0f));
 #endif
    v = v * PIXEL_SCALE;
 #endif
    v = select(clamp(v, (float4)(lowest), (float4)(1.0f)), (float4)(0.0f), isnan(v));
    v = dm_rint(v * unit) * scale;
 #if defined(PIXEL_SCALE)
    v = v / PIXEL_SCALE;
 #endif
    return v;
}

// One channel's motion: min(|(a - b) / limit|, 1), a NaN taken as 1.
DM_INLINE float4 dm_motion(const float4 a, const float4 b, const float k)
{
    const float4 d = fabs((a - b) * k);
    return select(fmin(d, (float4)(1.0f)), (float4)(1.0f), isnan(d));
}

// The product of (1 - motion) over R, G, B, A in the CPU's fused order.
DM_INLINE float4 dm_similarity(const dm_run a, const dm_run b, const float k)
{
    const float4 mg = dm_motion(a.g, b.g, k), mb = dm_motion(a.b, b.b, k), ma = dm_motion(a.a, b.a, k);
    float4 t = 1.0f - dm_motion(a.r, b.r, k);
    t = fma(-mg, t, t);
    t = fma(-mb, t, t);
    return fma(-ma, t, t);
}

// The frame against the running sum unmultiplied (colour over the sum's alpha, by 1 where
// that alpha is not positive; the frame's alpha), as the frame's format stores it.
DM_INLINE float4 dm_unmultiplied(const dm_run frame, const dm_run sum, const float k, const float unit,
                                 const float scale, const float lowest)
{
    const float4 r = select((float4)(1.0f), (float4)(1.0f) / sum.a, sum.a > (float4)(0.0f));
    dm_run u;
    u.r = dm_stored(sum.r * r, unit, scale, lowest);
    u.g = dm_stored(sum.g * r, unit, scale, lowest);
    u.b = dm_stored(sum.b * r, unit, scale, lowest);
    u.a = dm_stored(frame.a, unit, scale, lowest);
    return dm_similarity(frame, u, k);
}

// Four pixels as a run: their channels gathered into one vector each (and back: a run's
// pixels as four vectors).
DM_INLINE dm_run dm_transpose(const float4 p0, const float4 p1, const float4 p2, const float4 p3)
{
    dm_run o;
    o.r = (float4)(p0.x, p1.x, p2.x, p3.x);
    o.g = (float4)(p0.y, p1.y, p2.y, p3.y);
    o.b = (float4)(p0.z, p1.z, p2.z, p3.z);
    o.a = (float4)(p0.w, p1.w, p2.w, p3.w);
    return o;
}

DM_INLINE float4 dm_channel(const dm_run v, const int c)
{
    return c == 0 ? v.r : c == 1 ? v.g : c == 2 ? v.b : v.a;
}

// _fromLayer on a run: the channels in red, green, blue, alpha order, 1.0 for white.
DM_INLINE dm_run dm_fromLayer(dm_run v)
{
 #if defined(PIXEL_SWIZZLE)
    const int4 from = ((int4)(0, 1, 2, 3)).PIXEL_SWIZZLE;
    const dm_run m = v;
    v.r = dm_channel(m, from.x);
    v.g = dm_channel(m, from.y);
    v.b = dm_channel(m, from.z);
    v.a = dm_channel(m, from.w);
 #endif
 #if defined(PIXEL_SCALE)
    v.r = v.r / PIXEL_SCALE;
    v.g = v.g / PIXEL_SCALE;
    v.b = v.b / PIXEL_SCALE;
    v.a = v.a / PIXEL_SCALE;
 #endif
    return v;
}

// The full scale of the frame's sample type, its inverse and its lowest normalised value.
#ifdef FAKE_IMAGE_SUPPORT
#define DM_FRAME_UNIT(image) (TYPEENUM == 0 ? 255.0f : TYPEENUM == 1 ? 127.0f : TYPEENUM == 2 ? 65535.0f : TYPEENUM == 3 ? 32767.0f : 0.0f)
#define DM_FRAME_SCALE(image) (TYPEENUM == 0 ? 1.0f / 255.0f : TYPEENUM == 1 ? 1.0f / 127.0f : TYPEENUM == 2 ? 1.0f / 65535.0f : TYPEENUM == 3 ? 1.0f / 32767.0f : 0.0f)
#define DM_FRAME_LOWEST(image) (TYPEENUM == 1 || TYPEENUM == 3 ? -1.0f : 0.0f)
#define DM_IMAGE_PARAMS __global const uchar *p, const int4 b, const int pitch
#define DM_IMAGE_PASS p, b, pitch

// The pixel at element index i of the buffer: four floats as they are, or the samples
// normalised as _loadRaw reads them (no layer conversion).
DM_INLINE float4 dm_pixel(__global const uchar *p, const size_t i, const int flt)
{
    if (flt)
        return vload4(i, (__global const float *)p);
 #if TYPEENUM == 0
    return convert_float4(vload4(i, p)) * (1.0f / 255.0f);
 #elif TYPEENUM == 1
    return max(convert_float4(vload4(i, (__global const char *)p)) * (1.0f / 127.0f), -1.0f);
 #elif TYPEENUM == 2
    return convert_float4(vload4(i, (__global const ushort *)p)) * (1.0f / 65535.0f);
 #elif TYPEENUM == 3
    return max(convert_float4(vload4(i, (__global const short *)p)) * (1.0f / 32767.0f), -1.0f);
 #elif TYPEENUM == 4
    return vload_half4(i, (__global const half *)p);
 #else
    return vload4(i, (__global const float *)p);
 #endif
}

// The run of four pixels from element index i, all inside the buffer, as dm_pixel reads
// them; integer samples go straight into their channels' vectors (a pixel of 8- or 16-bit
// samples is a whole number of 32-bit words).
DM_INLINE dm_run dm_runAt(__global const uchar *p, const size_t i, const int flt)
{
    dm_run o;
    if (!flt) {
 #if TYPEENUM == 0 || TYPEENUM == 1
        const uint4 u = vload4(0, (__global const uint *)p + i);
 #if TYPEENUM == 0
        o.r = convert_float4(u & 0xFFu) * (1.0f / 255.0f);
        o.g = convert_float4((u >> 8) & 0xFFu) * (1.0f / 255.0f);
        o.b = convert_float4((u >> 16) & 0xFFu) * (1.0f / 255.0f);
        o.a = convert_float4(u >> 24) * (1.0f / 255.0f);
 #else
        o.r = max(convert_float4(as_int4(u << 24) >> 24) * (1.0f / 127.0f), -1.0f);
        o.g = max(convert_float4(as_int4(u << 16) >> 24) * (1.0f / 127.0f), -1.0f);
        o.b = max(convert_float4(as_int4(u << 8) >> 24) * (1.0f / 127.0f), -1.0f);
        o.a = max(convert_float4(as_int4(u) >> 24) * (1.0f / 127.0f), -1.0f);
 #endif
        return o;
 #elif TYPEENUM == 2 || TYPEENUM == 3
        // Words: red and green, then blue and alpha, of each pixel.
        const uint4 u = vload4(0, (__global const uint *)p + 2 * i), v = vload4(1, (__global const uint *)p + 2 * i);
        const uint4 rg = (uint4)(u.xz, v.xz), ba = (uint4)(u.yw, v.yw);
 #if TYPEENUM == 2
        o.r = convert_float4(rg & 0xFFFFu) * (1.0f / 65535.0f);
        o.g = convert_float4(rg >> 16) * (1.0f / 65535.0f);
        o.b = convert_float4(ba & 0xFFFFu) * (1.0f / 65535.0f);
        o.a = convert_float4(ba >> 16) * (1.0f / 65535.0f);
 #else
        o.r = max(convert_float4(as_int4(rg << 16) >> 16) * (1.0f / 32767.0f), -1.0f);
        o.g = max(convert_float4(as_int4(rg) >> 16) * (1.0f / 32767.0f), -1.0f);
        o.b = max(convert_float4(as_int4(ba << 16) >> 16) * (1.0f / 32767.0f), -1.0f);
        o.a = max(convert_float4(as_int4(ba) >> 16) * (1.0f / 32767.0f), -1.0f);
 #endif
        return o;
 #endif
    }
    return dm_transpose(dm_pixel(p, i, flt), dm_pixel(p, i + 1, flt), dm_pixel(p, i + 2, flt), dm_pixel(p, i + 3, flt));
}

// The run of row y from plane column x on, each position clamped into the buffer's
// rectangle (whole where it lies inside).
DM_INLINE dm_run dm_run4(__global const uchar *p, const int4 b, const int pitch, const int x, const int y,
                         const int flt)
{
    const size_t row = (size_t)(clamp(y, b.y, b.w - 1) - b.y) * (size_t)pitch;
    if (x >= b.x && x <= b.z - 4)
        return dm_runAt(p, row + (size_t)(x - b.x), flt);
    const int4 xs = clamp((int4)(x) + (int4)(0, 1, 2, 3), (int4)(b.x), (int4)(b.z - 1)) - (int4)(b.x);
    return dm_transpose(dm_pixel(p, row + (size_t)xs.x, flt), dm_pixel(p, row + (size_t)xs.y, flt),
                        dm_pixel(p, row + (size_t)xs.z, flt), dm_pixel(p, row + (size_t)xs.w, flt));
}
#else
DM_INLINE float dm_unit_of(int type)
{
    return type == CLK_UNORM_INT8 ? 255.0f : type == CLK_SNORM_INT8 ? 127.0f : type == CLK_UNORM_INT16 ? 65535.0f : type == CLK_SNORM_INT16 ? 32767.0f : 0.0f;
}
DM_INLINE float dm_scale_of(int type)
{
    return type == CLK_UNORM_INT8 ? 1.0f / 255.0f : type == CLK_SNORM_INT8 ? 1.0f / 127.0f : type == CLK_UNORM_INT16 ? 1.0f / 65535.0f : type == CLK_SNORM_INT16 ? 1.0f / 32767.0f : 0.0f;
}
#define DM_FRAME_UNIT(image) dm_unit_of(get_image_channel_data_type(image))
#define DM_FRAME_SCALE(image) dm_scale_of(get_image_channel_data_type(image))
#define DM_FRAME_LOWEST(image) (get_image_channel_data_type(image) == CLK_SNORM_INT8 || get_image_channel_data_type(image) == CLK_SNORM_INT16 ? -1.0f : 0.0f)
#define DM_IMAGE_PARAMS __read_only image2d_t p, const int4 b
#define DM_IMAGE_PASS p, b

// The run of row y from plane column x on, each position clamped into the image's
// rectangle.
DM_INLINE dm_run dm_run4(__read_only image2d_t p, const int4 b, const int x, const int y, const int flt)
{
    const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
    const int yc = clamp(y, b.y, b.w - 1) - b.y;
    const int4 xs = clamp((int4)(x) + (int4)(0, 1, 2, 3), (int4)(b.x), (int4)(b.z - 1)) - (int4)(b.x);
    return dm_transpose(read_imagef(p, s, (int2)(xs.x, yc)), read_imagef(p, s, (int2)(xs.y, yc)),
                        read_imagef(p, s, (int2)(xs.z, yc)), read_imagef(p, s, (int2)(xs.w, yc)));
}
#endif
//@piece
// The run of row y from plane column x on: the layer format converted, or four floats.
DM_INLINE dm_run dm_loadLayer(DM_IMAGE_PARAMS, const int x, const int y)
{
    return dm_fromLayer(dm_run4(DM_IMAGE_PASS, x, y, 0));
}

DM_INLINE dm_run dm_loadFloat(DM_IMAGE_PARAMS, const int x, const int y)
{
    return dm_run4(DM_IMAGE_PASS, x, y, 1);
}

// Five-column sums: row j (j = 0 .. 35) of hsum is similarity row j - 2 summed over the
// columns c - 2 .. c + 2 of every tile column c, in the CPU's order; task t is run t % 8 of
// row t / 8.
DM_INLINE void dm_rowSum(__local const float *sim, __local float *hsum, const int t)
{
    const int row = t / DM_TILE_RUNS, q = t - row * DM_TILE_RUNS;
    __local const float *s = sim + row * DM_SPAN + 4 * q;
    const float4 h = (((vload4(0, s + 1) + vload4(0, s + 2)) + vload4(0, s)) + vload4(0, s + 3)) + vload4(0, s + 4);
    vstore4(h, 0, hsum + row * DM_TILE + 4 * q);
}

// The 5 x 5 means of the run at tile row r, run q, from the five-column sums.
DM_INLINE float4 dm_mean(__local const float *hsum, const int r, const int q)
{
    __local const float *h = hsum + r * DM_TILE + 4 * q;
    return ((((vload4(0, h) + vload4(0, h + DM_TILE)) + vload4(0, h + 2 * DM_TILE)) + vload4(0, h + 3 * DM_TILE)) +
            vload4(0, h + 4 * DM_TILE)) *
           0.04f;
}

// What both kernels declare first: the local arrays, the tile (relative to the output's
// first pixel), its corner in plane coordinates, the inputs' rectangles, the work item and
// the run of the tile it writes (row r, run q).
#define DM_TILE_BEGIN                                                                                                  \
    __local float sim[DM_SPAN * DM_SPAN];                                                                              \
    __local float hsum[DM_SPAN * DM_TILE];                                                                             \
    const float k = 1.0f / limit;                                                                                      \
    const int2 tile = (int2)((int)get_group_id(0), (int)get_group_id(1)) * DM_TILE;                                    \
    const int2 corner = dst_bounds.xy + tile;                                                                          \
    const int4 b0 = _IMAGE_BOUNDS(src0), b1 = _IMAGE_BOUNDS(src1);                                                     \
    const int item = (int)get_local_id(0);                                                                             \
    const int r = item / DM_TILE_RUNS, q = item - r * DM_TILE_RUNS

// The neighbourhood's similarities, SIMILARITY(x, y) giving the run at plane column x of
// plane row y (task t is run t % 9 of row t / 9), then the five-column sums once the whole
// neighbourhood is in.
#define DM_SIMILARITIES(SIMILARITY, t)                                                                                 \
    {                                                                                                                  \
        const int row = (t) / DM_SPAN_RUNS, run = (t) - row * DM_SPAN_RUNS;                                            \
        vstore4(SIMILARITY(corner.x - 2 + 4 * run, corner.y - 2 + row), 0, sim + row * DM_SPAN + 4 * run);            \
    }
#define DM_NEIGHBOURHOOD(SIMILARITY)                                                                                   \
    DM_SIMILARITIES(SIMILARITY, item);                                                                                 \
    if (item < DM_SPAN * DM_SPAN_RUNS - DM_GROUP)                                                                      \
        DM_SIMILARITIES(SIMILARITY, item + DM_GROUP);                                                                  \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                                      \
    dm_rowSum(sim, hsum, item);                                                                                        \
    if (item < DM_SPAN * DM_TILE_RUNS - DM_GROUP)                                                                      \
        dm_rowSum(sim, hsum, item + DM_GROUP);                                                                         \
    barrier(CLK_LOCAL_MEM_FENCE)

//@piece
FUSE_KERNEL DetectMotion(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                         const float limit)
{
    DM_TILE_BEGIN;
    const int have = dm_has(b0) && dm_has(b1);
#define DM_PLAIN_SIMILARITY(x, y)                                                                                      \
    (have ? dm_similarity(dm_loadLayer(_IMAGE_ACCESS(src0), (x), (y)), dm_loadLayer(_IMAGE_ACCESS(src1), (x), (y)), k) \
          : (float4)(0.0f))
    DM_NEIGHBOURHOOD(DM_PLAIN_SIMILARITY);
    const float4 mean = dm_mean(hsum, r, q);
    const int2 at = tile + (int2)(4 * q, r);
    write_imagef_BOUNDS(dst, at, (float4)(mean.x));
    write_imagef_BOUNDS(dst, at + (int2)(1, 0), (float4)(mean.y));
    write_imagef_BOUNDS(dst, at + (int2)(2, 0), (float4)(mean.z));
    write_imagef_BOUNDS(dst, at + (int2)(3, 0), (float4)(mean.w));
}

// One masked accumulation step: src0 is the frame (layer format), src1 the running sum
// (four floats, premultiplied). The mask compares the frame with the sum unmultiplied as the
// frame's format stores it; the result is the sum times the mask, as the frame's format
// stores it, plus the frame premultiplied and weighted by w. The frame and the sum at the
// output's pixels are read where they are clamped into their rectangles, zero for an input
// without pixels.
#define	kmain TemporalMultAddDetectMotion
//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), const float limit,
                  const float w)
{
    DM_TILE_BEGIN;
    const int has0 = dm_has(b0), has1 = dm_has(b1), have = has0 && has1;
    const float unit = DM_FRAME_UNIT(src0), scale = DM_FRAME_SCALE(src0), lowest = DM_FRAME_LOWEST(src0);
#define DM_MULTADD_SIMILARITY(x, y)                                                                                    \
    (have ? dm_unmultiplied(dm_loadLayer(_IMAGE_ACCESS(src0), (x), (y)), dm_loadFloat(_IMAGE_ACCESS(src1), (x), (y)), \
                            k, unit, scale, lowest)                                                                    \
          : (float4)(0.0f))
    DM_NEIGHBOURHOOD(DM_MULTADD_SIMILARITY);
    const float4 m = dm_stored(dm_mean(hsum, r, q), unit, scale, lowest);
    const int2 at = tile + (int2)(4 * q, r);
    const int2 p = corner + (int2)(4 * q, r);
    const dm_run none = {(float4)(0.0f), (float4)(0.0f), (float4)(0.0f), (float4)(0.0f)};
    const dm_run f0 = has0 ? dm_loadLayer(_IMAGE_ACCESS(src0), p.x, p.y) : none;
    const dm_run f1 = has1 ? dm_loadFloat(_IMAGE_ACCESS(src1), p.x, p.y) : none;
    const float4 t = f0.a * w;
    // Transposed back: the run's four vectors are its four pixels.
    const dm_run o = dm_transpose(fma(f0.r, t, f1.r * m), fma(f0.g, t, f1.g * m), fma(f0.b, t, f1.b * m), f1.a * m + t);
    write_imagef_flt_BOUNDS(dst, at, o.r);
    write_imagef_flt_BOUNDS(dst, at + (int2)(1, 0), o.g);
    write_imagef_flt_BOUNDS(dst, at + (int2)(2, 0), o.b);
    write_imagef_flt_BOUNDS(dst, at + (int2)(3, 0), o.a);
}
