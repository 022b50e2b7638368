//@include include/Access.clh
//@include include/Gauss.clh
//@piece
// The recurrence inside every block from its carried start; results to D. Into a buffer
// with D transposed (layout 0), the four lines' results are neighbouring pixels of one row.
#define _GAUSS_STORE _gaussStoreOut(_IMAGE_ACCESS(dst), at, v);
 #ifdef FAKE_IMAGE_SUPPORT
#define _GAUSS_STORE4_OK (g.layout == 0)
#define _GAUSS_STORE4 _gaussPackRows(v16, dst, _bufferIndex(db, dst_pitch, (int2)(g.line, k) + db.xy), 1, TYPEENUM);
 #else
#define _GAUSS_STORE4_OK 0
#define _GAUSS_STORE4
 #endif
__kernel void kmain(WRITE_IMAGE_ARG(dst), _GAUSS_BUFFER_ARG(C0), _GAUSS_BUFFER_ARG(C1), _GAUSS_BUFFER_ARG(C2),
                    _GAUSS_BUFFER_ARG(C3), _GAUSS_BUFFER_ARG(C4), _GAUSS_STAGE_ARG(stage), const int2 carry_bounds,
                    const int r, const float4 cf, const float scale, const int stage_type, const int stage_lines,
                    const int layout)
{
    _GAUSS_BLOCK(_IMAGE_BOUNDS(dst))
}
