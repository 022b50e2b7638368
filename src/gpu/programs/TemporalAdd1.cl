//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalAdd1
//@piece
// Starts a weighted sum: the frame premultiplied by its alpha and the weight, t = a * w.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), const float w)
{
//@include include/Inputs1.clh
    const float4 v0 = read_imagef_BOUNDS(src0, READ_IMAGE_SAMPLER_NAME, src0_pos);
    const float t = v0.w * w;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(v0.xyz * t, t));
}
