//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalSubtract
//@piece
// The float average less the frame weighted by both alphas, t = a0 * a1:
// colour fma(-c0, t, c1), alpha a1.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1))
{
//@include include/Inputs2.clh
    const float4 v0 = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 v1 = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float t = v0.w * v1.w;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(fma(-v0.xyz, (float3)(t), v1.xyz), v1.w));
}
