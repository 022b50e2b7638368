//@include ../include/Access.clh
//@piece
//@include AffineSimilarityCommon.clh
//@piece
// The similarity weight exp(sigma |S|) of the affine similarity sum of the local moments
// P, Q, T (four floats each), into all four channels of the output; sigma is -1 / x^2. A
// pixel an input does not cover reads as zero.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1),
                  READ_IMAGE_ARG(src2), const float sigma)
{
//@include ../include/Inputs3.clh
    const float4 p = read_imagef_flt_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float4 q = read_imagef_flt_BOUNDS(src1, READ_IMAGE_SAMPLER_NAME, src1_pos);
    const float4 t = read_imagef_flt_BOUNDS(src2, READ_IMAGE_SAMPLER_NAME, src2_pos);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(exp(fabs(aff_sum(p, q, t)) * sigma)));
}
