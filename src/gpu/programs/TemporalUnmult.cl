//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalUnmult
//@piece
// The premultiplied float average divided by its alpha (1 where that is not positive),
// with the frame's alpha, in the layer format.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1))
{
//@include include/Inputs2.clh
    const float4 v0 = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 v1 = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float r = v1.w > 0.0f ? 1.0f / v1.w : 1.0f;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(v1.xyz * r, v0.w));
}
