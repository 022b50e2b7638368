//@include include/Access.clh
//@piece
#undef kmain
#define	kmain AddHighPassThreshold
//@piece
// The detail of AddHighPass weighted by exp(|d|^2 * threshold) (threshold = -1 / (2 x^2)).
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2), const float threshold)
{
//@include include/AddHighPassInputs.clh
    const float3 d = v2.xyz - v1.xyz;
    const float s = fma(d.z, d.z, fma(d.y, d.y, d.x * d.x));
    const float g = exp(s * threshold);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(fma((float3)(g), d, v0.xyz), v0.w));
}
