#pragma once

// OpenCL text for the buffers form of a test program (its FAKE_IMAGE_SUPPORT branch, taken
// where the context keeps images in pitched buffers): `Pixel`, the element of the variant's
// sample type (8-bit or float RGBA), and LOAD and STORE between it and a float4 in [0, 1].
// A string literal, so that it joins the program text around it.
#define VEK_TEST_CL_BUFFER_PIXELS                                                                                      \
    "#if TYPEENUM == 0\n"                                                                                              \
    "typedef uchar4 Pixel;\n"                                                                                          \
    "#define LOAD(p) (convert_float4(p) * (1.0f / 255.0f))\n"                                                          \
    "#define STORE(v) convert_uchar4_sat_rte((v) * 255.0f)\n"                                                          \
    "#else\n"                                                                                                          \
    "typedef float4 Pixel;\n"                                                                                          \
    "#define LOAD(p) (p)\n"                                                                                            \
    "#define STORE(v) (v)\n"                                                                                           \
    "#endif\n"
