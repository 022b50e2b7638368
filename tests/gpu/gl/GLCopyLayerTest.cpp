#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstdint>
#include <vector>

#include "gpu/DriverCodes.h"
#include "gpu/gl/GLTestSupport.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

using Vek::IP::KernelArgument;
using Vek::IP::Rect;
using Vek::Test::glFormat;
using Vek::Test::HostGlContext;

const char *kScale = "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src,\n"
                     "                    int4 srcBounds, float gain) {\n"
                     "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                     "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                     "    float4 v = read_imagef(src, p + dstBounds.xy - srcBounds.xy);\n"
                     "    write_imagef(dst, p, v * gain);\n"
                     "}\n";

GLuint texture(int w, int h, const std::vector<std::uint8_t> &pixels) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_RECTANGLE, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    return name;
}

std::vector<std::uint8_t> contents(GLuint name, int w, int h) {
    std::vector<std::uint8_t> pixels(std::size_t(w * h * 4));
    glBindTexture(GL_TEXTURE_RECTANGLE, name);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    return pixels;
}

// Without a sharing extension, GL textures adopted by the OpenCL driver are copied in when
// their use begins and copied back when it ends: a kernel sees the GL pixels and leaves its
// result in the GL texture it wrote; a texture it only read is not copied back.
TEST(GlCopyLayer, KernelOverAdoptedTextures) {
    HostGlContext gl;
    glewExperimental = GL_TRUE;
    glewInit(); // the entry points of this compatibility context, for the test's own GL calls
    const int w = 301, h = 203;
    std::vector<std::uint8_t> in(std::size_t(w * h * 4)), changed(in.size()), zero(in.size(), 0);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = std::uint8_t((i * 22) % 256 & ~1u); // even: halves exactly
        changed[i] = std::uint8_t(255 - i % 200);
    }
    // An asynchronous context queues its transfers: the copies must still be complete
    // when a use begins or ends.
    for (const char *options : {"config=no", "config=no async=1"}) {
        SCOPED_TRACE(options);
        const GLuint source = texture(w, h, in), destination = texture(w, h, zero);

        const Driver &d = Vek::GPGPU::openCLDriver();
        Vek::Test::GlHeapHost host;
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
        ASSERT_NE(c, nullptr);
        // Sharing counts as usable where a GL context is current to copy in.
        EXPECT_EQ(d.query(&host, c, Vek::GPGPU::DriverQuery::GlSharing, nullptr), 1);
        CGLSetCurrentContext(nullptr);
        EXPECT_EQ(d.query(&host, c, Vek::GPGPU::DriverQuery::GlSharing, nullptr), 0);
        CGLSetCurrentContext(gl.context);
        const Rect rect{0, 0, w, h};
        std::uint64_t sourceRecord[2] = {source, 0}, destinationRecord[2] = {destination, 0};
        void *input = d.createSharedMemory(&host, c, rect, glFormat(4, 0), sourceRecord, 9, 0);
        void *output = d.createSharedMemory(&host, c, rect, glFormat(4, 0), destinationRecord, 9, 2);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);

        d.beginMemoryUse(&host, c, input);
        d.beginMemoryUse(&host, c, output);
        const KernelArgument arguments[] = {{"gain", 1, {{0.5f}}}, KernelArgument{}};
        void *inputs[] = {input};
        d.runProgram(&host, c, program, rect, output, inputs, 1, arguments, nullptr);
        // GL changes the texture the kernel only read; ending the use must not overwrite it.
        glBindTexture(GL_TEXTURE_RECTANGLE, source);
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, changed.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        d.endMemoryUse(&host, c, output);
        d.endMemoryUse(&host, c, input);

        const std::vector<std::uint8_t> result = contents(destination, w, h);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(result[i], in[i] / 2) << i;
        EXPECT_EQ(contents(source, w, h), changed);

        d.freeProgram(&host, c, program);
        d.freeMemory(&host, c, input);
        d.freeMemory(&host, c, output);
        d.destroyContext(&host, c);
        GLuint names[] = {source, destination};
        glDeleteTextures(2, names);
    }
}

} // namespace
