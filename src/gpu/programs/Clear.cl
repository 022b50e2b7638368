//@include include/Access.clh
//@piece
// Transparent black at every pixel of the output.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(0.0f));
}
