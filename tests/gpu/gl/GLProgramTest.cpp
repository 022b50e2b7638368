/*
 * Builds GLSL programs from text through the driver, runs them on small images and compares the
 * float results with values worked out on the CPU; it also pins the words of build and run
 * failures. The tests go through a GlTestContext, whose context is in use from the start and is
 * destroyed with it, so programs and images are freed before it goes. Program texts are joined
 * from a "//var" header that names inputs and parameters, a shared preamble and a body.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/gl/GLProgram.h"
#include "gpu/gl/GLTestSupport.h"

namespace {

using Vek::IP::KernelArgument;
using Vek::IP::Rect;
using Vek::Test::glFormat;
using Vek::Test::GlTestContext;
using Vek::Test::thrownText;

// Must stay above kGainText: namespace-scope strings are initialised from top to bottom, and
// kGainText copies this one while it is being built. The version test lets one body serve both
// dialects, with TEX0 and COL0 either declared variables or macros for the old built-ins.
const std::string kHead = "#ifdef GL_ES\nprecision highp float;\n#endif\n\n#if __VERSION__ >= 130\n"
                          "#define texture2DRect texture\nin vec4 TEX0;\nout vec4 COL0;\n#else\n"
                          "#define TEX0 gl_TexCoord[0]\n#define COL0 gl_FragColor\n#endif\n\n";

// A program with a vec4 gain: each output channel is the input channel times its gain.
const std::string kGainText = "//var samplerRECT src :  : src : 2 : 1\n"
                              "//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
                              "//var float4 gain :  : gain : 3 : 1\n"
                              "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n\n" +
                              kHead +
                              "uniform sampler2DRect src;\nuniform vec4 gain;\n\nvoid main()\n{\n"
                              "    COL0 = texture2DRect(src, TEX0.xy) * gain;\n}\n";

// A failed build throws, so callers that expect one wrap this in thrownText. The text may be a
// temporary, as in build(t, manyParameters(32)), so its pointer is good only during the call.
void *build(GlTestContext &t, const std::string &text) {
    return t.d.buildProgram(&t.host, t.c, text.c_str(), nullptr, nullptr, nullptr);
}

// Type 4 goes with four filled values, as type 1 goes with one in RunFailures.
KernelArgument vec4(float a, float b, float c, float d) {
    KernelArgument k;
    k.type = 4;
    k.values[0].f = a;
    k.values[1].f = b;
    k.values[2].f = c;
    k.values[3].f = d;
    return k;
}

// A "//var" program over an 8-bit BGRA host image: the run uploads it, the parameter line
// names the vec4 the first argument fills, and the float output equals the CPU's value.
TEST(GlProgram, VarProgramOverBgraEqualsTheCpu) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{3, -2, 3 + 13, -2 + 7}; // odd width, an origin off zero
    const int w = 13, h = 7;
    // 13 * 4 + 8 = 60 bytes a row, so code that took rows as tightly packed would drift by 8 bytes
    // a row and fail the comparison.
    const std::int64_t rowBytes = w * 4 + 8; // padded rows
    std::vector<std::uint8_t> bgra(std::size_t(rowBytes * h));
    std::mt19937 gen(7);
    for (auto &b : bgra)
        b = std::uint8_t(gen());
    void *program = build(t, kGainText);
    // Order 147 is 10 01 00 11 in binary, two bits a channel: red is at byte 2, green at 1, blue
    // at 0 and alpha at 3, the same table as fromBgra below.
    void *input = t.d.createHostMemory(&t.host, t.c, rect, glFormat(4, 0, 147), bgra.data(), rowBytes);
    void *output = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
    // No argument count is passed to runProgram, so the default KernelArgument closes the list.
    const KernelArgument arguments[] = {vec4(0.5f, 2.0f, 1.0f, 0.25f), KernelArgument{}};
    void *inputs[] = {input};
    EXPECT_EQ(t.d.runProgram(&t.host, t.c, program, rect, output, inputs, 1, arguments, nullptr), 0);
    // The run turns the host object itself into a texture and drops its pixel pointer; the bytes
    // stay in bgra, which the comparison below still reads.
    EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(input)->kind, Vek::GPGPU::MemoryKind::Image);
    EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(input)->pixels, nullptr);

    // No correct result is negative, so a sample that the copy leaves unwritten shows up as -1.
    std::vector<float> out(std::size_t(w * h * 4), -1.0f);
    void *host = t.d.createHostMemory(&t.host, t.c, rect, glFormat(4, 5), out.data(), w * 16);
    t.d.copy(&t.host, t.c, rect, rect, output, host);
    const float gain[4] = {0.5f, 2.0f, 1.0f, 0.25f};
    const int fromBgra[4] = {2, 1, 0, 3};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < 4; ++ch) {
                // For pixel (1, 1), channel 0, this reads byte 60 + 4 + 2 = 66 and compares it
                // with float (13 + 1) * 4 = 56. A green byte of 255 must come out as 2.0, so the
                // output may not be clamped to 1.
                const float v = float(bgra[std::size_t(y * rowBytes + x * 4 + fromBgra[ch])]) / 255.0f;
                ASSERT_NEAR(out[std::size_t((y * w + x) * 4 + ch)], v * gain[ch], 1e-6f)
                    << x << "," << y << " channel " << ch;
            }
    for (void *m : {input, output, host})
        t.d.freeMemory(&t.host, t.c, m);
    t.d.freeProgram(&t.host, t.c, program);
}

// The vertex shader generated for the pass-through text.
TEST(GlProgram, GeneratedVertexShader) {
    // The shader scales the position and subtracts 1: with a scale of 2/13, x = 0 lands at -1 and
    // x = 13 at 1. The w component is left as it is.
    const std::string expected =
        "#version 420\n#ifdef GL_ES\nprecision highp float;\n#endif\n\nuniform vec2 in_viewportScale;\n"
        "in vec4 in_Position;\nin vec4 in_TEX0;\nout vec4 TEX0;\n\nvoid main(void)\n{\n"
        "  gl_Position = in_Position * vec4(in_viewportScale.x, in_viewportScale.y, 0.0, 1.0) - vec4(1.0, 1.0, 1.0, "
        "0.0);\n  TEX0 = in_TEX0;\n}\n";
    EXPECT_EQ(Vek::GL::SL::Program::vertexShaderText(Vek::GL::kPassThroughText, 420), expected);
    EXPECT_EQ(Vek::GL::SL::Program::outputName(Vek::GL::kPassThroughText), "COL0");
}

const std::string kVarying = "//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n";

// The samplers exist only in the header, with an empty third field and no uniform in the body.
// That still builds, unlike noSampler below, whose header gives a name the body lacks.
std::string manySamplers(int n) {
    std::string text = kVarying;
    for (int i = 0; i < n; ++i)
        text += "//var samplerRECT s" + std::to_string(i) + " :  :  : 0 : 0\n";
    return text + kHead + "void main()\n{\n    COL0 = vec4(0.0);\n}\n";
}

// Each parameter is added to the output, "0.0 + p0 + p1" for n = 2, because a GLSL compiler may
// drop an unused uniform and its name could then not be found.
std::string manyParameters(int n) {
    std::string text = kVarying, uniforms, sum = "0.0";
    for (int i = 0; i < n; ++i) {
        text += "//var float p" + std::to_string(i) + " :  : p" + std::to_string(i) + " : 0 : 1\n";
        uniforms += "uniform float p" + std::to_string(i) + ";\n";
        sum += " + p" + std::to_string(i);
    }
    return text + kHead + uniforms + "void main()\n{\n    COL0 = vec4(" + sum + ");\n}\n";
}

// Texts that fail to build: each with its words; nothing is written past the tables.
TEST(GlProgram, BuildFailures) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const std::string noSampler = kVarying + "//var samplerRECT src :  : src : 2 : 1\n" + kHead +
                                  "uniform sampler2DRect other;\nvoid main()\n{\n    COL0 = texture2DRect(other, "
                                  "TEX0.xy);\n}\n";
    const std::string noParameter =
        kVarying + "//var float4 color :  : color : 0 : 1\n" + kHead + "void main()\n{\n    COL0 = vec4(1.0);\n}\n";
    struct Case {
        std::string text;
        std::string error; // empty: builds
    };
    // The 32 and 33 pairs hold each limit from both sides.
    const Case cases[] = {
        {noSampler, "GLSL compile error: Missing sampler \"src\""},
        {noParameter, "GLSL compile error: Missing parameter \"color\""},
        {manySamplers(32), ""},
        {manySamplers(33), "GLSL compile error: More than 32 samplers"},
        {manyParameters(32), ""},
        {manyParameters(33), "GLSL compile error: More than 32 parameters"},
        {"#version 450\n" + kGainText, ""},
        {"#version 120\n" + kGainText, "GLSL compile error"},
        {kHead + "void main()\n{\n    COL0 = undefinedName;\n}\n", "GLSL compile error"},
    };
    for (const Case &k : cases) {
        // Reset for each case: after a throw it is still null, and freeProgram below is called
        // with that null.
        void *program = nullptr;
        const std::string error = thrownText([&] { program = build(t, k.text); });
        // A successful build must give no text at all, while a failure is matched only at its
        // start, since the compiler's own words may follow.
        if (k.error.empty())
            EXPECT_EQ(error, "") << k.text;
        else
            EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
        t.d.freeProgram(&t.host, t.c, program);
    }
}

// Runs refused before anything is drawn.
TEST(GlProgram, RunFailures) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{0, 0, 4, 4};
    void *program = build(t, manyParameters(32));
    void *image = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
    void *other = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
    // 33 arguments are filled and the 34th stays default to end the list, so the count is one over
    // the limit.
    std::vector<KernelArgument> tooMany(34);
    for (int i = 0; i < 33; ++i) {
        tooMany[std::size_t(i)].type = 1;
        tooMany[std::size_t(i)].values[0].f = 1.0f;
    }
    const KernelArgument none[1]{};
    void *self[] = {image};
    void *missing[] = {nullptr};
    void *fine[] = {other};
    EXPECT_EQ(thrownText([&] { t.d.runProgram(&t.host, t.c, program, rect, image, self, 1, none, nullptr); }),
              "Driver_GL_RunProgram: output is an input");
    EXPECT_EQ(thrownText([&] { t.d.runProgram(&t.host, t.c, program, rect, image, missing, 1, none, nullptr); }),
              "Driver_GL_RunProgram: missing input");
    EXPECT_EQ(thrownText([&] { t.d.runProgram(&t.host, t.c, program, rect, nullptr, fine, 1, none, nullptr); }),
              "Driver_GL_RunProgram: missing output");
    EXPECT_EQ(thrownText([&] { t.d.runProgram(&t.host, t.c, program, rect, image, fine, 1, tooMany.data(), nullptr); }),
              "Driver_GL_RunProgram: more than 32 arguments");
    // The same program and images run once the bad calls are done, which shows that the refusals
    // left them usable. The empty argument list is accepted although the program has 32
    // parameters.
    EXPECT_EQ(thrownText([&] { t.d.runProgram(&t.host, t.c, program, rect, image, fine, 1, none, nullptr); }), "");
    for (void *m : {image, other})
        t.d.freeMemory(&t.host, t.c, m);
    t.d.freeProgram(&t.host, t.c, program);
}

// A built-in program whose build failed answers "Previous OpenGL build failure" with its
// key until flush forgets it.
TEST(GlProgram, FailedBuiltInIsRememberedUntilFlush) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    auto &c = Vek::GL::record(t.c);
    // Each call asks for the same key with the same broken text, so a change in the answer comes
    // from what the context remembers.
    const auto attempt = [&] { return thrownText([&] { Vek::GL::builtInProgram(&t.host, c, "broken", "x y z"); }); };
    EXPECT_EQ(attempt().rfind("GLSL compile error", 0), 0u);
    EXPECT_EQ(attempt(), "Previous OpenGL build failure: broken");
    t.d.flush(&t.host, t.c);
    // The context is put back in use after the flush, before it has to compile again; the compile
    // error that follows shows the text was really tried anew.
    t.d.beginUse(&t.host, t.c);
    EXPECT_EQ(attempt().rfind("GLSL compile error", 0), 0u);
}

} // namespace
