//@include include/Access.clh
//@piece
// The colour of the first input with the alpha of the second.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1))
{
//@include include/Inputs2.clh
    const float4 v0 = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 v1 = read_imagef_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(v0.xyz, v1.w));
}
