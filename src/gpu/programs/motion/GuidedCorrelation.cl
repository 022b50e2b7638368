//@include ../include/Access.clh
//@piece
// The per-channel product of two differences, in four floats: (in0 - in1) * (in2 - in3).
// A pixel an input does not cover reads as zero.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                  READ_IMAGE_ARG(src2), READ_IMAGE_ARG(src3))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(src0, dst);
    READ_IMAGE_POS_DECL(src0, pos0);
    READ_IMAGE_DECL(src1, dst);
    READ_IMAGE_POS_DECL(src1, pos1);
    READ_IMAGE_DECL(src2, dst);
    READ_IMAGE_POS_DECL(src2, pos2);
    READ_IMAGE_DECL(src3, dst);
    READ_IMAGE_POS_DECL(src3, pos3);
    const float4 a = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, pos0);
    const float4 b = read_imagef_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, pos1);
    const float4 c = read_imagef_BOUNDS(src2, READ_IMAGE_SAMPLER_NAME, pos2);
    const float4 d = read_imagef_BOUNDS(src3, READ_IMAGE_SAMPLER_NAME, pos3);
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (a - b) * (c - d));
}
