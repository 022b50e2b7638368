//@include include/Access.clh
//@piece
// The input's nearest pixel at every output pixel: x and y clamped into the input's
// rectangle, samples copied as stored. An input without pixels (the driver hands it over as
// a one-pixel image at the plane's corner) gives transparent black and is never read.
__kernel void kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const int4 b = _IMAGE_BOUNDS(src);
    const bool none = b.x >= b.z || b.y >= b.w || (b.x == (-2147483647 - 1) && b.y == (-2147483647 - 1));
    float4 v = (float4)(0.0f);
    if (!none) {
        const int2 at = GLOBAL_POS_DECL_NAME + _IMAGE_BOUNDS(dst).xy;
        v = _loadRaw(_IMAGE_ACCESS(src), clamp(at, b.xy, b.zw - (int2)(1)));
    }
    _storeRaw(_IMAGE_ACCESS(dst), GLOBAL_POS_DECL_NAME, v);
}
