//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalMultAddMask
//@piece
// A weighted frame added onto a float sum scaled by a mask's alpha m, t = a * w:
// colour fma(c, t, s * m), alpha s.a * m + t.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2), const float w)
{
//@include include/LayerFloatLayerInputs.clh
    const float m = v2.w;
    const float t = v0.w * w;
    const float3 s = v1.xyz * m;
    const float q = v1.w * m;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(fma(v0.xyz, (float3)(t), s), q + t));
}
