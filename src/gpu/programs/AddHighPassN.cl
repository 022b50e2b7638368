//@include include/Access.clh
//@piece
#undef kmain
#define	kmain AddHighPassN
//@piece
// As AddHighPass with the detail divided by its own alpha (1 where that is not positive).
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2))
{
//@include include/AddHighPassInputs.clh
    const float u = v2.w > 0.0f ? 1.0f / v2.w : 1.0f;
    const float3 d = fma((float3)(u), v2.xyz, -v1.xyz);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(v0.xyz + d, v0.w));
}
