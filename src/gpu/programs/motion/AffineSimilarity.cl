//@include ../include/Access.clh
//@piece
//@include AffineSimilarityCommon.clh
//@piece
// The affine similarity sum S of the local moments P, Q, T, in all four channels. The stage
// works on four-float images only, so they are read and written as they are. A pixel an
// input does not cover reads as zero.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                  READ_IMAGE_ARG(src2))
{
//@include ../include/Inputs3.clh
    const float4 p = read_imagef_flt_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 q = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float4 t = read_imagef_flt_BOUNDS(src2, READ_IMAGE_SAMPLER_NAME, src2_pos);
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(aff_sum(p, q, t)));
}
