//@include include/Access.clh
//@piece
#undef kmain
#define	kmain TemporalBlend
//@piece
// The base premultiplied by the blend's alpha a, moved towards the blend by the strength's
// alpha times w: p = c0 * a, colour (c1 - p) * k + p, alpha a; each step rounded.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src0), READ_IMAGE_ARG(src1), READ_IMAGE_ARG(src2), const float w)
{
//@include include/LayerFloatLayerInputs.clh
    const float a = v1.w;
    const float k = v2.w * w;
    const float3 p = v0.xyz * a;
    const float3 d = v1.xyz - p;
    const float3 e = d * k;
    write_imagef_flt_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(e + p, a));
}
