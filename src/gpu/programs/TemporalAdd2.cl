//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalAdd2
//@piece
// Adds a weighted frame onto a float sum: colour fma(c, t, s), alpha t + s.a, t = a * w.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), const float w)
{
//@include include/Inputs2.clh
    const float4 v0 = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 v1 = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float t = v0.w * w;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(fma(v0.xyz, (float3)(t), v1.xyz), t + v1.w));
}
