#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/DriverCodes.h"
#include "gpu/gl/GLTestSupport.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

using Vek::IP::KernelArgument;
using Vek::IP::Rect;
using Vek::Test::glFormat;
using Vek::Test::HostGlContext;
namespace Source = Vek::GPGPU::SourceKind;

// Scales every channel by a named float; without image objects the same text reads and
// writes pitched buffers of 8-bit samples (each bound with its row step in pixels).
const char *kScale = "#ifdef FAKE_IMAGE_SUPPORT\n"
                     "__kernel void kmain(__global uchar4 *dst, int4 dstBounds, int dstPitch,\n"
                     "                    __global const uchar4 *src, int4 srcBounds, int srcPitch, float gain) {\n"
                     "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                     "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                     "    int2 q = p + dstBounds.xy - srcBounds.xy;\n"
                     "    float4 v = convert_float4(src[q.y * srcPitch + q.x]) * (1.0f / 255.0f);\n"
                     "    dst[p.y * dstPitch + p.x] = convert_uchar4_sat_rte(v * gain * 255.0f);\n"
                     "}\n"
                     "#else\n"
                     "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src,\n"
                     "                    int4 srcBounds, float gain) {\n"
                     "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                     "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                     "    float4 v = read_imagef(src, p + dstBounds.xy - srcBounds.xy);\n"
                     "    write_imagef(dst, p, v * gain);\n"
                     "}\n"
                     "#endif\n";

// A GL object of a source kind the copy layer adopts: a rectangle texture or a renderbuffer,
// 8-bit RGBA, rows bottom-up.
struct GlObject {
    int kind;
    int w, h;
    GLuint name = 0;

    GlObject(int k, int width, int height, const std::vector<std::uint8_t> &pixels) : kind(k), w(width), h(height) {
        if (kind == Source::GlTexture) {
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_RECTANGLE, name);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        } else {
            glGenRenderbuffers(1, &name);
            glBindRenderbuffer(GL_RENDERBUFFER, name);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
            glBindRenderbuffer(GL_RENDERBUFFER, 0);
            write(pixels);
        }
    }
    ~GlObject() {
        if (kind == Source::GlTexture)
            glDeleteTextures(1, &name);
        else
            glDeleteRenderbuffers(1, &name);
    }
    GlObject(const GlObject &) = delete;
    GlObject &operator=(const GlObject &) = delete;

    // What the adopting driver is handed as the source.
    void *source() {
        words[0] = name;
        words[1] = 0;
        return words;
    }
    void write(const std::vector<std::uint8_t> &pixels) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (kind == Source::GlTexture) {
            glBindTexture(GL_TEXTURE_RECTANGLE, name);
            glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
            return;
        }
        // Drawn where the window position puts it, into a framebuffer over the renderbuffer.
        Framebuffer f(name, GL_DRAW_FRAMEBUFFER);
        glWindowPos2i(0, 0);
        glDrawPixels(w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }
    std::vector<std::uint8_t> contents() const {
        std::vector<std::uint8_t> pixels(std::size_t(w * h * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (kind == Source::GlTexture) {
            glBindTexture(GL_TEXTURE_RECTANGLE, name);
            glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        } else {
            Framebuffer f(name, GL_READ_FRAMEBUFFER);
            glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        }
        return pixels;
    }

    struct Framebuffer {
        Framebuffer(GLuint renderbuffer, GLenum binding) : binding(binding) {
            glGenFramebuffers(1, &name);
            glBindFramebuffer(binding, name);
            glFramebufferRenderbuffer(binding, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        }
        ~Framebuffer() {
            glBindFramebuffer(binding, 0);
            glDeleteFramebuffers(1, &name);
        }
        GLenum binding;
        GLuint name = 0;
    };
    std::uint64_t words[2] = {};
};

// Without a sharing extension, GL textures and renderbuffers adopted by the OpenCL driver are
// copied in when their use begins and copied back when it ends: a kernel sees the GL pixels
// and leaves its result in the GL object it wrote; an object it only read is not copied back.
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
    // when a use begins or ends. A context that does not require images keeps them in
    // pitched buffers on a processor device: the GL pixels move into and out of those rows.
    const struct {
        int kind;
        const char *options;
    } cases[] = {{Source::GlTexture, "config=no"},
                 {Source::GlTexture, "config=no async=1"},
                 {Source::GlTexture, "config=no image=0"},
                 {Source::GlTexture, "config=no async=1 image=0"},
                 {Source::GlRenderbuffer, "config=no"},
                 {Source::GlRenderbuffer, "config=no async=1"},
                 {Source::GlRenderbuffer, "config=no image=0"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(k.kind) + ", " + k.options);
        GlObject source(k.kind, w, h, in), destination(k.kind, w, h, zero);
        ASSERT_EQ(source.contents(), in);

        const Driver &d = Vek::GPGPU::openCLDriver();
        Vek::Test::GlHeapHost host;
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, k.options);
        ASSERT_NE(c, nullptr);
        // Sharing counts as usable where a GL context is current to copy in.
        EXPECT_EQ(d.query(&host, c, Vek::GPGPU::DriverQuery::GlSharing, nullptr), 1);
        CGLSetCurrentContext(nullptr);
        EXPECT_EQ(d.query(&host, c, Vek::GPGPU::DriverQuery::GlSharing, nullptr), 0);
        CGLSetCurrentContext(gl.context);
        const Rect rect{0, 0, w, h};
        void *input = d.createSharedMemory(&host, c, rect, glFormat(4, 0), source.source(), k.kind, 0);
        void *output = d.createSharedMemory(&host, c, rect, glFormat(4, 0), destination.source(), k.kind, 2);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);

        d.beginMemoryUse(&host, c, input);
        d.beginMemoryUse(&host, c, output);
        const KernelArgument arguments[] = {{"gain", 1, {{0.5f}}}, KernelArgument{}};
        void *inputs[] = {input};
        d.runProgram(&host, c, program, rect, output, inputs, 1, arguments, nullptr);
        // GL changes the object the kernel only read; ending the use must not overwrite it.
        source.write(changed);
        d.endMemoryUse(&host, c, output);
        d.endMemoryUse(&host, c, input);

        const std::vector<std::uint8_t> result = destination.contents();
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(result[i], in[i] / 2) << i;
        EXPECT_EQ(source.contents(), changed);

        d.freeProgram(&host, c, program);
        d.freeMemory(&host, c, input);
        d.freeMemory(&host, c, output);
        d.destroyContext(&host, c);
    }
}

// Device images of freed adoptions go round again, and GL may change a texture between two
// adoptions: every use begins with the pixels the texture holds at that moment, frame after
// frame, whether the texture is new or one adopted before.
TEST(GlCopyLayer, EveryUseBeginsWithTheTexturesPixelsOfThatMoment) {
    HostGlContext gl;
    glewExperimental = GL_TRUE;
    glewInit();
    const int w = 64, h = 48;
    const auto frame = [&](int n) {
        std::vector<std::uint8_t> p(std::size_t(w * h * 4));
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = std::uint8_t(((i * 13 + std::size_t(n) * 71) % 256) & ~1u);
        return p;
    };
    for (const char *options : {"config=no", "config=no async=1", "config=no image=0", "config=no async=1 image=0"}) {
        SCOPED_TRACE(options);
        const Driver &d = Vek::GPGPU::openCLDriver();
        Vek::Test::GlHeapHost host;
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
        ASSERT_NE(c, nullptr);
        void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);
        const Rect rect{0, 0, w, h};
        GlObject kept(Source::GlTexture, w, h, frame(0)), destination(Source::GlTexture, w, h, frame(0));
        for (int n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            // Odd frames come in a texture of their own, even ones in the same texture rewritten.
            const std::vector<std::uint8_t> in = frame(n + 1);
            GlObject fresh(Source::GlTexture, w, h, in);
            if (n % 2 == 0)
                kept.write(in);
            GlObject &source = n % 2 == 0 ? kept : fresh;
            void *input = d.createSharedMemory(&host, c, rect, glFormat(4, 0), source.source(), Source::GlTexture, 0);
            void *output =
                d.createSharedMemory(&host, c, rect, glFormat(4, 0), destination.source(), Source::GlTexture, 2);
            ASSERT_NE(input, nullptr);
            ASSERT_NE(output, nullptr);
            d.beginMemoryUse(&host, c, input);
            d.beginMemoryUse(&host, c, output);
            const KernelArgument arguments[] = {{"gain", 1, {{0.5f}}}, KernelArgument{}};
            void *inputs[] = {input};
            d.runProgram(&host, c, program, rect, output, inputs, 1, arguments, nullptr);
            d.endMemoryUse(&host, c, output);
            d.endMemoryUse(&host, c, input);
            d.freeMemory(&host, c, input);
            d.freeMemory(&host, c, output);
            const std::vector<std::uint8_t> result = destination.contents();
            for (std::size_t i = 0; i < in.size(); ++i)
                ASSERT_EQ(result[i], in[i] / 2) << i;
        }
        d.freeProgram(&host, c, program);
        d.destroyContext(&host, c);
    }
}

// The whole texture moves in one transfer: one larger than the device object it was adopted
// for would be read past the staging rows, so its use is refused.
TEST(GlCopyLayer, ATextureOfAnotherSizeIsRefused) {
    HostGlContext gl;
    glewExperimental = GL_TRUE;
    glewInit();
    const int w = 8, h = 4;
    GlObject larger(Source::GlTexture, w, h, std::vector<std::uint8_t>(std::size_t(w * h * 4), 7));
    const Driver &d = Vek::GPGPU::openCLDriver();
    Vek::Test::GlHeapHost host;
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=no");
    ASSERT_NE(c, nullptr);
    void *memory =
        d.createSharedMemory(&host, c, Rect{0, 0, w / 2, h}, glFormat(4, 0), larger.source(), Source::GlTexture, 0);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(Vek::Test::thrownText([&] { d.beginMemoryUse(&host, c, memory); }), "OpenCL error: CL_INVALID_GL_OBJECT");
    d.freeMemory(&host, c, memory);
    d.destroyContext(&host, c);
}

} // namespace
