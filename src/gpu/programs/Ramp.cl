//@include include/Access.clh
//@piece
// (b - a) * u + a per colour component, each step rounded on its own.
inline float4 _rampStep(const float4 a, const float4 b, const float u)
{
    const float4 d = b - a;
    const float4 e = d * u;
    return e + a;
}
//@piece
// Four colour stops along the direction from point1 (direction = d / |d|^2), at the integer
// pixel coordinates; the first stop that applies wins, so no segment divides by zero.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), const float amount1, const float amount2, const float2 point1, const float2 direction,
                  const float4 color1, const float4 color2, const float4 color3, const float4 color4)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const int2 at = GLOBAL_POS_DECL_NAME + _IMAGE_BOUNDS(dst).xy;
    const float t = (convert_float(at.x) - point1.x) * direction.x + (convert_float(at.y) - point1.y) * direction.y;
    float4 c;
    if (t <= 0.0f)
        c = color1;
    else if (t >= 1.0f)
        c = color4;
    else if (t < amount1)
        c = _rampStep(color1, color2, t / amount1);
    else if (t < amount2)
        c = _rampStep(color2, color3, (t - amount1) / (amount2 - amount1));
    else
        c = _rampStep(color3, color4, (t - amount2) / (1.0f - amount2));
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(c.xyz, 1.0f));
}
