// A 1080p float RGBA frame through the GL copy layer (upload into a GL texture, copied into
// the OpenCL device and back, read back from GL) next to the same bytes written to and read
// from an OpenCL image alone.

#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cgl/CGL.h"
#include "gpu/GpuHost.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// The void * block is a pointer to a heap vector, not to its bytes. Data access therefore goes
// through address(), and free() must get the pointer allocate() returned.
class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

Vek::IP::PixelFormat floatRgba() {
    Vek::IP::PixelFormat f;
    f.type = 5;
    f.flags = 0;
    return f;
}

// The order matters: glewInit() looks up entry points through the current GL context, so the
// context is created and made current first.
struct Setup {
    Setup() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        const CGLPixelFormatAttribute attributes[] = {kCGLPFAColorSize, 32, kCGLPFAWindow, 0};
        CGLPixelFormatObj format = nullptr;
        int screens = 0;
        if (CGLChoosePixelFormat(attributes, &format, &screens) != kCGLNoError || format == nullptr ||
            CGLCreateContext(format, nullptr, &gl) != kCGLNoError || CGLSetCurrentContext(gl) != kCGLNoError)
            std::abort();
        CGLDestroyPixelFormat(format);
        glewExperimental = GL_TRUE;
        glewInit();
        c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=no");
        pixels.resize(std::size_t(kWidth) * kHeight * 4);
        // The pattern repeats every 1000 samples and stays in [0, 1): sample 1234 becomes 234 /
        // 1000 = 0.234.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = float(i % 1000) / 1000.0f;
        back.resize(pixels.size());
    }
    // Tears down in reverse, so the driver context goes while the GL context it was created under
    // is still current.
    ~Setup() {
        d.destroyContext(&host, c);
        CGLSetCurrentContext(nullptr);
        CGLDestroyContext(gl);
    }
    CGLContextObj gl = nullptr;
    const Driver &d = Vek::GPGPU::openCLDriver();
    HeapHost host;
    void *c = nullptr;
    std::vector<float> pixels, back;
};

// Built on the first call and shared by both benchmarks until exit. Call it before any GL
// function, since it makes the context current on the calling thread.
Setup &setup() {
    static Setup s;
    return s;
}

void BM_GlCopyLayerRoundTrip(benchmark::State &state) {
    Setup &s = setup();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    // The null pointer reserves storage without filling it, so the loop only replaces texels and
    // the texture is not reallocated in the timed part.
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA32F, kWidth, kHeight, 0, GL_RGBA, GL_FLOAT, nullptr);
    const Vek::IP::Rect rect{0, 0, kWidth, kHeight};
    std::uint64_t record[2] = {texture, 0};
    void *shared =
        s.d.createSharedMemory(&s.host, s.c, rect, floatRgba(), record, Vek::GPGPU::SourceKind::GlTexture, 2);
    for (auto _ : state) {
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_FLOAT, s.pixels.data());
        s.d.beginMemoryUse(&s.host, s.c, shared);
        s.d.clear(&s.host, s.c, Vek::IP::Rect{0, 0, 1, 1}, shared); // the device writes: the copy goes back
        s.d.endMemoryUse(&s.host, s.c, shared);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        // Writes the whole level, 1920 * 1080 * 4 floats, so back must already be as large as
        // pixels.
        glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_FLOAT, s.back.data());
        benchmark::DoNotOptimize(s.back.data());
    }
    // The shared memory was made from this texture's name, so it is released before the texture is
    // deleted.
    s.d.freeMemory(&s.host, s.c, shared);
    glDeleteTextures(1, &texture);
    // Counts the frame once per iteration, 1920 * 1080 * 16 = 33177600 bytes, though it travels
    // both ways. The other benchmark counts the same, which keeps the two rates comparable.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 16);
}

void BM_OpenClAloneRoundTrip(benchmark::State &state) {
    Setup &s = setup();
    const Vek::IP::Rect rect{0, 0, kWidth, kHeight};
    void *image = s.d.createImage(&s.host, s.c, rect, floatRgba(), 2);
    void *in = s.d.createHostMemory(&s.host, s.c, rect, floatRgba(), s.pixels.data(), kWidth * 16);
    void *out = s.d.createHostMemory(&s.host, s.c, rect, floatRgba(), s.back.data(), kWidth * 16);
    for (auto _ : state) {
        s.d.copy(&s.host, s.c, rect, rect, in, image);
        // The same one-pixel clear as in the GL benchmark, so both loops include an equal device
        // write.
        s.d.clear(&s.host, s.c, Vek::IP::Rect{0, 0, 1, 1}, image);
        s.d.copy(&s.host, s.c, rect, rect, image, out);
        benchmark::DoNotOptimize(s.back.data());
    }
    for (void *m : {image, in, out})
        s.d.freeMemory(&s.host, s.c, m);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 16);
}

BENCHMARK(BM_GlCopyLayerRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenClAloneRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
