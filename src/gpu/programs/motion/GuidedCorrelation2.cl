//@include ../include/Access.clh
//@piece
// The per-channel product of two images, in four floats: in0 * in1. A pixel an input does
// not cover reads as zero.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1))
{
//@include ../include/Inputs2.clh
    const float4 a = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 b = read_imagef_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, a * b);
}
