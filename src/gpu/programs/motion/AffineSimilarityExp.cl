//@include ../include/Access.clh
//@piece
// The similarity weight exp(sigma |S|) of a sum S held in the input's first channel (four
// floats), into all four channels of the output; sigma is -1 / x^2. A pixel the input does
// not cover reads as zero and weighs 1.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), const float sigma)
{
//@include ../include/Inputs1.clh
    const float4 s = read_imagef_flt_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(exp(fabs(s.x) * sigma)));
}
