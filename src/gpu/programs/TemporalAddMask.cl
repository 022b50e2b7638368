//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalAddMask
//@piece
// Two float sums merged under a mask's alpha m: fma(s0, w, m * s1) on all four channels.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2), const float w)
{
//@include include/Inputs3.clh
    const float4 v0 = read_imagef_flt_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 v1 = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float4 v2 = read_imagef_BOUNDS(src2, READ_IMAGE_SAMPLER_NAME, src2_pos);
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, fma(v0, (float4)(w), v2.w * v1));
}
