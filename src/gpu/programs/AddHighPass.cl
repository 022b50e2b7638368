//@include include/Access.clh
//@piece
#undef kmain
#define	kmain AddHighPass
//@piece
// The detail less the reference added onto the frame; the frame's alpha.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2))
{
//@include include/AddHighPassInputs.clh
    const float3 d = v2.xyz - v1.xyz;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(v0.xyz + d, v0.w));
}
