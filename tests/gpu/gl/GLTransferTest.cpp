#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/DriverCodes.h"
#include "gpu/gl/GLMemory.h"
#include "gpu/gl/GLTestSupport.h"

namespace {

using Vek::IP::PixelFormat;
using Vek::IP::Rect;
using Vek::Test::glFormat;
using Vek::Test::GlTestContext;
using Vek::Test::HostGlContext;
using Vek::Test::thrownText;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace Source = Vek::GPGPU::SourceKind;
namespace Use = Vek::GPGPU::UseCode;

// Host pixels of a format, rows padded, filled with random samples up to the white level.
struct HostPixels {
    HostPixels(const Rect &r, const PixelFormat &f, unsigned seed) : rect(r), format(f) {
        const int bytes = PixelFormat::sampleBytes(f.type);
        rowBytes = (r.x1 - r.x0) * f.channels * bytes + 16;
        data.resize(std::size_t(rowBytes * (r.y1 - r.y0)));
        std::mt19937 gen(seed);
        for (std::size_t i = 0; i < data.size(); i += std::size_t(bytes)) {
            if (bytes == 1) {
                data[i] = std::uint8_t(gen());
            } else {
                const std::uint16_t v = std::uint16_t(gen() % std::uint32_t(f.max != 0 ? f.max + 1 : 65536));
                std::memcpy(&data[i], &v, 2);
            }
        }
    }
    // Sample s (memory order) of pixel (x, y).
    double sample(int x, int y, int s) const {
        const int bytes = PixelFormat::sampleBytes(format.type);
        const std::size_t at = std::size_t((y - rect.y0) * rowBytes + ((x - rect.x0) * format.channels + s) * bytes);
        if (bytes == 1)
            return data[at];
        std::uint16_t v = 0;
        std::memcpy(&v, &data[at], 2);
        return v;
    }
    // Channel i as a program sees it: picked by the order, divided by the white level.
    double canonical(int x, int y, int i) const {
        const int mapping[4] = {format.order >> 6, (format.order >> 4) & 3, (format.order >> 2) & 3, format.order & 3};
        const double white = format.max != 0 ? format.max : format.type == 0 ? 255.0 : 65535.0;
        return sample(x, y, mapping[i]) / white;
    }
    void *wrap(GlTestContext &t) { return t.d.createHostMemory(&t.host, t.c, rect, format, data.data(), rowBytes); }

    Rect rect;
    PixelFormat format;
    std::int64_t rowBytes = 0;
    std::vector<std::uint8_t> data;
};

// The float RGBA pixels of an object over an area.
std::vector<float> readFloats(GlTestContext &t, void *object, const Rect &area) {
    const int w = area.x1 - area.x0, h = area.y1 - area.y0;
    std::vector<float> out(std::size_t(w * h * 4), -7.0f);
    void *host = t.d.createHostMemory(&t.host, t.c, area, glFormat(4, 5), out.data(), w * 16);
    t.d.copy(&t.host, t.c, area, area, object, host);
    t.d.freeMemory(&t.host, t.c, host);
    return out;
}

::testing::AssertionResult matches(const std::vector<float> &got, const HostPixels &want, const Rect &area,
                                   const Rect &from, double tolerance) {
    const int w = area.x1 - area.x0;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x)
            for (int i = 0; i < 4; ++i) {
                const double expected = want.canonical(x - area.x0 + from.x0, y - area.y0 + from.y0, i);
                const float v = got[std::size_t(((y - area.y0) * w + (x - area.x0)) * 4 + i)];
                if (std::abs(v - expected) > tolerance)
                    return ::testing::AssertionFailure()
                           << "pixel " << x << "," << y << " channel " << i << ": " << v << " for " << expected;
            }
    return ::testing::AssertionSuccess();
}

struct Case {
    const char *name;
    PixelFormat format;
    double tolerance; // of channel values read as floats
    int sampleSlack;  // of samples read back in the host's own format
};

const Case kCases[] = {
    {"8-bit RGBA", glFormat(4, 0, 27), 1e-6, 0},
    {"8-bit BGRA", glFormat(4, 0, 147), 1e-6, 0},
    {"8-bit ARGB", glFormat(4, 0, 108), 1e-6, 0},
    {"8-bit ABGR", glFormat(4, 0, 228), 1e-6, 0},
    // 16-bit images live as half floats on the device: 11 significant bits.
    {"16-bit white 4095", glFormat(4, 2, 27, 4095), 1e-3, 2},
    {"16-bit BGRA white 4095", glFormat(4, 2, 147, 4095), 1e-3, 2},
};

// Host pixels into a texture (a copy into a render target, and an upload for reading),
// then back into host memory of the same format, and into float RGBA.
TEST(GlTransfer, HostAndTextureBothWays) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{5, -3, 5 + 11, -3 + 6};
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        HostPixels source(rect, k.format, 11);
        void *host = source.wrap(t);
        void *image = t.d.createImage(&t.host, t.c, rect, k.format, 2);
        t.d.copy(&t.host, t.c, rect, rect, host, image);
        EXPECT_TRUE(matches(readFloats(t, image, rect), source, rect, rect, k.tolerance));

        // Back into the host's own format.
        HostPixels back(rect, k.format, 99);
        void *backHost = back.wrap(t);
        t.d.copy(&t.host, t.c, rect, rect, image, backHost);
        int worst = 0;
        for (int y = rect.y0; y < rect.y1; ++y)
            for (int x = rect.x0; x < rect.x1; ++x)
                for (int s = 0; s < 4; ++s)
                    worst = std::max(worst, int(std::abs(back.sample(x, y, s) - source.sample(x, y, s))));
        EXPECT_LE(worst, k.sampleSlack);

        // Uploaded for a program: the host object turns into a texture and lets its pixels go.
        void *uploaded = source.wrap(t);
        t.d.upload(&t.host, t.c, uploaded, Use::DeviceRead);
        EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(uploaded)->kind, Kind::Image);
        EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(uploaded)->pixels, nullptr);
        EXPECT_NE(static_cast<Vek::GPGPU::DriverMemoryHead *>(uploaded)->format.type, 2);
        EXPECT_TRUE(matches(readFloats(t, uploaded, rect), source, rect, rect, k.tolerance));
        // ... back to host memory of its own (use 2), and up once more.
        t.d.upload(&t.host, t.c, uploaded, Use::BackToHost);
        EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(uploaded)->kind, Kind::HostMemory);
        EXPECT_NE(static_cast<Vek::GPGPU::DriverMemoryHead *>(uploaded)->pixels, nullptr);
        EXPECT_EQ(t.host.live, 1);
        t.d.upload(&t.host, t.c, uploaded, Use::DeviceRead);
        EXPECT_EQ(t.host.live, 0);
        EXPECT_TRUE(matches(readFloats(t, uploaded, rect), source, rect, rect, k.tolerance));

        for (void *m : {host, image, backHost, uploaded})
            t.d.freeMemory(&t.host, t.c, m);
    }
    EXPECT_EQ(t.host.live, 0);
}

// A texture read into part of a larger host image: directly when the texture and the area
// agree, through the pass otherwise; nothing outside the area is written.
TEST(GlTransfer, TextureToHostDirectlyAndThroughThePass) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{0, 0, 9, 5};
    HostPixels source(rect, glFormat(4, 0, 27), 3);
    void *host = source.wrap(t);
    void *plain = t.d.createImage(&t.host, t.c, rect, glFormat(4, 0, 27), 0);
    t.d.copy(&t.host, t.c, rect, rect, host, plain);
    struct Read {
        const char *name;
        PixelFormat format;
        Rect area; // inside the texture and the destination
    };
    const Read reads[] = {
        {"whole, direct", glFormat(4, 0, 27), rect},
        {"whole, reordered by the pass", glFormat(4, 0, 108), rect},
        {"part", glFormat(4, 0, 27), Rect{2, 1, 7, 4}},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.name);
        const Rect big{-2, -1, 12, 8};
        const std::int64_t row = 14 * 4 + 8;
        std::vector<std::uint8_t> out(std::size_t(row * 9), 0xAB);
        void *destination = t.d.createHostMemory(&t.host, t.c, big, r.format, out.data(), row);
        t.d.copy(&t.host, t.c, r.area, r.area, plain, destination);
        const int mapping[4] = {r.format.order >> 6, (r.format.order >> 4) & 3, (r.format.order >> 2) & 3,
                                r.format.order & 3};
        for (int y = big.y0; y < big.y1; ++y)
            for (int x = big.x0; x < big.x1; ++x)
                for (int i = 0; i < 4; ++i) {
                    const std::uint8_t got = out[std::size_t((y - big.y0) * row + ((x - big.x0) * 4 + mapping[i]))];
                    const bool inside = x >= r.area.x0 && x < r.area.x1 && y >= r.area.y0 && y < r.area.y1;
                    ASSERT_EQ(got, inside ? source.sample(x, y, i) : 0xAB) << x << "," << y << " channel " << i;
                }
        t.d.freeMemory(&t.host, t.c, destination);
    }
    t.d.freeMemory(&t.host, t.c, host);
    t.d.freeMemory(&t.host, t.c, plain);
}

// Texture to texture over areas at different places: framebuffer to framebuffer, and a
// plain texture drawn into a render target.
TEST(GlTransfer, TextureToTexture) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{0, 0, 8, 6};
    HostPixels source(rect, glFormat(4, 0, 27), 5);
    void *host = source.wrap(t);
    const Rect from{1, 2, 6, 5}, to{3, 0, 8, 3};
    for (int sourceAccess : {2, 0}) {
        SCOPED_TRACE(sourceAccess);
        void *a = t.d.createImage(&t.host, t.c, rect, glFormat(4, 0, 27), sourceAccess);
        void *b = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
        t.d.copy(&t.host, t.c, rect, rect, host, a);
        t.d.copy(&t.host, t.c, from, to, a, b);
        EXPECT_TRUE(matches(readFloats(t, b, to), source, to, from, 1e-6));
        t.d.freeMemory(&t.host, t.c, a);
        t.d.freeMemory(&t.host, t.c, b);
    }
    t.d.freeMemory(&t.host, t.c, host);
}

// Released render targets wait in the pool for an image of the same rectangle and format;
// plain textures are freed at once; flush empties the pool.
TEST(GlTransfer, PoolReuse) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    auto &c = Vek::GL::record(t.c);
    const Rect rect{0, 0, 16, 4};
    void *first = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
    t.d.freeMemory(&t.host, t.c, first);
    EXPECT_EQ(c.pool.size(), 1u);
    void *again = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 2);
    EXPECT_EQ(again, first);
    EXPECT_EQ(c.pool.size(), 0u);
    void *plain = t.d.createImage(&t.host, t.c, rect, glFormat(4, 5), 0);
    t.d.freeMemory(&t.host, t.c, plain);
    EXPECT_EQ(c.pool.size(), 0u);
    t.d.freeMemory(&t.host, t.c, again);
    EXPECT_EQ(c.pool.size(), 1u);
    t.d.flush(&t.host, t.c);
    EXPECT_EQ(c.pool.size(), 0u);
    t.d.beginUse(&t.host, t.c);
}

// A clear touches only its rectangle.
TEST(GlTransfer, PartialClear) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    const Rect rect{10, 10, 20, 16};
    HostPixels source(rect, glFormat(4, 0, 27), 8);
    void *host = source.wrap(t);
    void *image = t.d.createImage(&t.host, t.c, rect, glFormat(4, 0, 27), 2);
    t.d.copy(&t.host, t.c, rect, rect, host, image);
    const Rect cleared{12, 11, 17, 14};
    t.d.clear(&t.host, t.c, cleared, image);
    const std::vector<float> got = readFloats(t, image, rect);
    for (int y = rect.y0; y < rect.y1; ++y)
        for (int x = rect.x0; x < rect.x1; ++x)
            for (int i = 0; i < 4; ++i) {
                const bool inside = x >= cleared.x0 && x < cleared.x1 && y >= cleared.y0 && y < cleared.y1;
                ASSERT_FLOAT_EQ(got[std::size_t(((y - rect.y0) * 10 + (x - rect.x0)) * 4 + i)],
                                inside ? 0.0f : float(source.canonical(x, y, i)))
                    << x << "," << y;
            }
    t.d.freeMemory(&t.host, t.c, host);
    t.d.freeMemory(&t.host, t.c, image);
}

// The legacy paths: pixels drawn into and copied within a host's drawable, a drawable read
// into a texture, a render read back into a mesh target, a mesh drawn. They work on the
// host's compatibility context and fail with "GL error" on the driver's own core contexts.
TEST(GlTransfer, LegacyPathsOnACompatibilityContext) {
    const int side = HostGlContext::kDrawableSide;
    const Rect whole{0, 0, side, side};
    const Rect area{0, 0, 7, 5}, moved{20, 30, 27, 35};
    {
        HostGlContext context;
        GlTestContext t("", 1);
        ASSERT_NE(t.c, nullptr);
        HostPixels source(area, glFormat(4, 0, 27), 21);
        void *host = source.wrap(t);
        void *drawable = t.d.createSharedMemory(&t.host, t.c, whole, glFormat(4, 0, 27), nullptr, Source::None, 2);
        ASSERT_NE(drawable, nullptr);
        EXPECT_EQ(static_cast<Vek::GPGPU::DriverMemoryHead *>(drawable)->kind, Kind::GlDrawable);
        t.d.copy(&t.host, t.c, area, area, host, drawable);      // draw pixels
        t.d.copy(&t.host, t.c, area, moved, drawable, drawable); // copy pixels
        EXPECT_TRUE(matches(readFloats(t, drawable, area), source, area, area, 1e-6));
        EXPECT_TRUE(matches(readFloats(t, drawable, moved), source, moved, area, 1e-6));

        void *texture = t.d.createImage(&t.host, t.c, area, glFormat(4, 5), 2);
        t.d.copy(&t.host, t.c, moved, area, drawable, texture); // copy into a texture
        EXPECT_TRUE(matches(readFloats(t, texture, area), source, area, area, 1e-6));

        void *mesh = t.d.createRenderTarget(&t.host, t.c, area, glFormat(4, 5));
        t.d.copy(&t.host, t.c, area, area, texture, mesh); // mesh read-back
        auto &m = *Vek::GL::memoryOf(mesh);
        std::vector<float> vertices(std::size_t(7 * 5 * 4));
        glBindBuffer(GL_ARRAY_BUFFER, m.mesh.vertices);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(vertices.size() * 4), vertices.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        EXPECT_TRUE(matches(vertices, source, area, area, 1e-6));
        const Vek::IP::KernelArgument none[1]{};
        void *inputs[] = {texture};
        void *target = t.d.createImage(&t.host, t.c, area, glFormat(4, 5), 2);
        EXPECT_EQ(
            thrownText([&] { t.d.runVariant(&t.host, t.c, nullptr, area, target, mesh, inputs, 1, none, nullptr); }),
            "");
        for (void *o : {host, drawable, texture, mesh, target})
            t.d.freeMemory(&t.host, t.c, o);
    }
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    HostPixels source(area, glFormat(4, 0, 27), 21);
    void *host = source.wrap(t);
    void *drawable = t.d.createSharedMemory(&t.host, t.c, whole, glFormat(4, 0, 27), nullptr, Source::None, 2);
    EXPECT_EQ(thrownText([&] { t.d.copy(&t.host, t.c, area, area, host, drawable); }).rfind("GL error", 0), 0u);
    void *texture = t.d.createImage(&t.host, t.c, area, glFormat(4, 5), 2);
    void *mesh = t.d.createRenderTarget(&t.host, t.c, area, glFormat(4, 5));
    void *target = t.d.createImage(&t.host, t.c, area, glFormat(4, 5), 2);
    const Vek::IP::KernelArgument none[1]{};
    void *inputs[] = {texture};
    EXPECT_EQ(thrownText([&] {
                  t.d.runVariant(&t.host, t.c, nullptr, area, target, mesh, inputs, 1, none, nullptr);
              }).rfind("GL error", 0),
              0u);
    for (void *o : {host, drawable, texture, mesh, target})
        t.d.freeMemory(&t.host, t.c, o);
}

// A texture of the host's crosses to and from pixel buffers through wraps of it: read
// whole into a buffer (no framebuffer of its own, nothing of the host's drawing touched),
// written from one into another texture of the host's, which keeps its own storage. 16-bit
// samples cross as floats and come back exact.
TEST(GlTransfer, HostTexturesThroughPixelBuffers) {
    HostGlContext context;
    GlTestContext t("", 1);
    ASSERT_NE(t.c, nullptr);
    const int w = 9, h = 6;
    const Rect area{0, 0, w, h};
    std::vector<std::uint16_t> samples(std::size_t(w * h * 4));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::uint16_t(i == 0 ? 0 : i == 1 ? 65535 : (i * 40503u + 7) % 65536);
    GLuint names[2] = {0, 0};
    glGenTextures(2, names);
    for (int k = 0; k < 2; ++k) {
        glBindTexture(GL_TEXTURE_RECTANGLE, names[k]);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA16, w, h, 0, GL_RGBA, GL_UNSIGNED_SHORT,
                     k == 0 ? samples.data() : nullptr);
    }
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    const PixelFormat asFloat = glFormat(4, 5);
    std::uint64_t from[2] = {names[0], GL_TEXTURE_RECTANGLE}, to[2] = {names[1], GL_TEXTURE_RECTANGLE};
    void *source = t.d.createSharedMemory(&t.host, t.c, area, asFloat, from, Source::GlTexture, 0);
    void *destination = t.d.createSharedMemory(&t.host, t.c, area, asFloat, to, Source::GlTexture, 2);
    void *buffer = t.d.createSharedMemory(&t.host, t.c, area, asFloat, nullptr, Source::GlBuffer, 2);
    ASSERT_TRUE(source && destination && buffer);
    t.d.copy(&t.host, t.c, area, area, source, buffer);
    t.d.copy(&t.host, t.c, area, area, buffer, destination);
    std::vector<std::uint16_t> back(samples.size(), 1);
    glBindTexture(GL_TEXTURE_RECTANGLE, names[1]);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_SHORT, back.data());
    GLint internal = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_RECTANGLE, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    EXPECT_EQ(internal, GL_RGBA16);
    EXPECT_EQ(back, samples);
    for (void *o : {source, destination, buffer})
        t.d.freeMemory(&t.host, t.c, o);
    glDeleteTextures(2, names);
}

// A drawable whose destination quad is set (an image at its coordinates in the host's
// drawing) takes pixels from a pixel buffer, and gives them back, at the quad's corner.
TEST(GlTransfer, ADrawableAtCoordinatesExchangesPixelsAtThem) {
    HostGlContext context;
    GlTestContext t("", 1);
    ASSERT_NE(t.c, nullptr);
    const Rect area{0, 0, 7, 5};
    HostPixels pixels(area, glFormat(4, 0, 27), 5);
    void *host = pixels.wrap(t);
    void *buffer = t.d.createSharedMemory(&t.host, t.c, area, glFormat(4, 0, 27), nullptr, Source::GlBuffer, 2);
    void *back = t.d.createSharedMemory(&t.host, t.c, area, glFormat(4, 0, 27), nullptr, Source::GlBuffer, 2);
    void *drawable =
        t.d.createSharedMemory(&t.host, t.c, area, glFormat(4, 0, 27), nullptr, Source::GlContextDrawable, 2);
    ASSERT_TRUE(host && buffer && back && drawable);
    const double quad[4] = {10, 20, 17, 25};
    t.d.memoryFlag(&t.host, t.c, drawable, Vek::GPGPU::MemoryFlag::DestinationQuad, 0, const_cast<double *>(quad));
    // Host pixels into the buffer, through a texture.
    void *texture = t.d.createImage(&t.host, t.c, area, glFormat(4, 0, 27), 2);
    t.d.copy(&t.host, t.c, area, area, host, texture);
    t.d.copy(&t.host, t.c, area, area, texture, buffer);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    t.d.copy(&t.host, t.c, area, area, buffer, drawable);
    std::vector<std::uint8_t> drawn(std::size_t(7 * 5 * 4)), origin(drawn.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(10, 20, 7, 5, GL_RGBA, GL_UNSIGNED_BYTE, drawn.data());
    glReadPixels(0, 0, 7, 5, GL_RGBA, GL_UNSIGNED_BYTE, origin.data());
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < 5; ++y)
        expected.insert(expected.end(), pixels.data.begin() + y * pixels.rowBytes,
                        pixels.data.begin() + y * pixels.rowBytes + 7 * 4);
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(origin, std::vector<std::uint8_t>(origin.size(), 0));
    t.d.copy(&t.host, t.c, area, area, drawable, back);
    void *read = t.d.createSharedMemory(&t.host, t.c, area, glFormat(4, 0, 27), nullptr, Source::GlTexture, 2);
    t.d.copy(&t.host, t.c, area, area, back, read);
    EXPECT_TRUE(matches(readFloats(t, read, area), pixels, area, area, 1e-6));
    for (void *o : {host, buffer, back, drawable, texture, read})
        t.d.freeMemory(&t.host, t.c, o);
}

} // namespace
