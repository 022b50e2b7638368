#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLCopy.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace {

using Vek::Test::removeDeviceFile;
using Vek::Test::withoutImages;

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::CLMemory;
using Vek::GPGPU::openCLDriver;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace CL = Vek::GPGPU::OpenCL;

class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

PixelFormat format(int channels, int type, int order, int max = 0) {
    PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = static_cast<std::uint8_t>(order);
    f.flags = 0;
    f.max = max;
    return f;
}

std::int64_t pixelBytes(const PixelFormat &f) {
    return f.channels * PixelFormat::sampleBytes(f.type);
}

// Pixels whose values survive every conversion unchanged: finite normal halves in
// [0.125, 1), floats in [0, 1), any bytes for integer types.
std::vector<std::uint8_t> samples(const PixelFormat &f, std::size_t pixels, unsigned seed) {
    std::mt19937 gen(seed);
    const std::size_t count = pixels * static_cast<std::size_t>(f.channels);
    std::vector<std::uint8_t> v(count * PixelFormat::sampleBytes(f.type));
    for (std::size_t i = 0; i < count; ++i) {
        if (f.type == 4) {
            const std::uint16_t h = static_cast<std::uint16_t>(0x3000 | (gen() & 0x0BFF));
            std::memcpy(&v[i * 2], &h, 2);
        } else if (f.type == 5) {
            const float x = static_cast<float>(gen() % 4096) / 4096.0f;
            std::memcpy(&v[i * 4], &x, 4);
        } else {
            for (int b = 0; b < PixelFormat::sampleBytes(f.type); ++b)
                v[i * PixelFormat::sampleBytes(f.type) + b] = static_cast<std::uint8_t>(gen());
        }
    }
    return v;
}

enum class Where { Host, Image, Buffer };
const char *nameOf(Where w) {
    return w == Where::Host ? "host" : w == Where::Image ? "image" : "buffer";
}

struct Context {
    explicit Context(const char *options)
        : c(openCLDriver().createContext(&host, nullptr, nullptr, nullptr, 0, options)) {}
    ~Context() { openCLDriver().destroyContext(&host, c); }
    CLDriverContext &record() { return *static_cast<CLDriverContext *>(c); }

    // A host object over the caller's packed rows.
    CLMemory *hostObject(const Rect &r, const PixelFormat &f, std::vector<std::uint8_t> &rows) {
        return static_cast<CLMemory *>(
            d.createHostMemory(&host, c, r, f, rows.data(), static_cast<std::int64_t>(r.width() * pixelBytes(f))));
    }
    // An object of the kind holding the rows (device objects filled by a whole copy).
    CLMemory *object(Where where, const Rect &r, const PixelFormat &f, std::vector<std::uint8_t> &rows) {
        if (where == Where::Host)
            return hostObject(r, f, rows);
        auto *m = static_cast<CLMemory *>(
            where == Where::Image ? d.createImage(&host, c, r, f, 2)
                                  : d.createSharedMemory(&host, c, r, f, nullptr, Vek::GPGPU::SourceKind::ClBuffer, 2));
        EXPECT_EQ(m->kind, where == Where::Image && record().ImageSupport ? Kind::Image : Kind::Buffer);
        CLMemory *from = hostObject(r, f, rows);
        d.copy(&host, c, r, r, from, m);
        d.freeMemory(&host, c, from);
        return m;
    }
    // The packed rows of any object, read through a copy.
    std::vector<std::uint8_t> rowsOf(CLMemory *m, const PixelFormat &f) {
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(m->rect.area() * pixelBytes(f)));
        CLMemory *to = hostObject(m->rect, f, rows);
        d.copy(&host, c, m->rect, m->rect, m, to);
        d.freeMemory(&host, c, to);
        return rows;
    }

    const Driver &d = openCLDriver();
    HeapHost host;
    void *c;
};

class OpenCLCopy : public ::testing::Test {
protected:
    void SetUp() override { removeDeviceFile(); }
    void TearDown() override { removeDeviceFile(); }
};

// A sub-rectangle lands where it belongs and nothing beside it changes, between host
// memory, images and buffers in every pairing, with and without image support.
TEST_F(OpenCLCopy, SubRectanglesInEveryPairing) {
    const Rect srcRect{-3, 5, 14, 12}; // 17 x 7
    const Rect dstRect{10, 0, 30, 9};  // 20 x 9
    const Rect S{0, 6, 9, 11}, D{20, 2, 29, 7};
    for (const bool images : {true, false}) {
        removeDeviceFile();
        if (!images)
            withoutImages();
        Context ctx(images ? "config=test" : "config=test image=no");
        ASSERT_EQ(ctx.record().ImageSupport, images);
        for (const PixelFormat f : {format(4, 0, 27), format(4, 4, 27), format(4, 5, 27)}) {
            const std::size_t pb = static_cast<std::size_t>(pixelBytes(f));
            for (const Where from : {Where::Host, Where::Image, Where::Buffer})
                for (const Where to : {Where::Host, Where::Image, Where::Buffer}) {
                    SCOPED_TRACE(std::string(images ? "images " : "buffers ") + nameOf(from) + " to " + nameOf(to) +
                                 " type " + std::to_string(f.type));
                    auto srcRows = samples(f, 17 * 7, 3);
                    auto dstRows = samples(f, 20 * 9, 4);
                    auto want = dstRows;
                    for (int y = D.y0; y < D.y1; ++y)
                        for (int x = D.x0; x < D.x1; ++x) {
                            const int sx = x - D.x0 + S.x0 - srcRect.x0, sy = y - D.y0 + S.y0 - srcRect.y0;
                            std::memcpy(&want[((y - dstRect.y0) * 20 + (x - dstRect.x0)) * pb],
                                        &srcRows[(sy * 17 + sx) * pb], pb);
                        }
                    CLMemory *src = ctx.object(from, srcRect, f, srcRows);
                    CLMemory *dst = ctx.object(to, dstRect, f, dstRows);
                    ctx.d.copy(&ctx.host, ctx.c, S, D, src, dst);
                    EXPECT_EQ(ctx.rowsOf(dst, f), want);
                    ctx.d.freeMemory(&ctx.host, ctx.c, src);
                    ctx.d.freeMemory(&ctx.host, ctx.c, dst);
                }
        }
    }
}

// Copies between formats convert the values: channel orders swap, white levels scale,
// half and float meet, and a 16-bit white of 32768 never comes out brighter than white.
TEST_F(OpenCLCopy, ConversionsBetweenFormats) {
    struct Case {
        const char *name;
        Where device;
        PixelFormat deviceFormat;
        std::vector<double> deviceValues;
        PixelFormat hostFormat;
        std::vector<double> hostValues;
    };
    const std::vector<Case> cases = {
        {"rgba8 to bgra8", Where::Image, format(4, 0, 27), {10, 20, 30, 40}, format(4, 0, 147), {30, 20, 10, 40}},
        {"rgba8 buffer to argb8",
         Where::Buffer,
         format(4, 0, 27),
         {10, 20, 30, 40},
         format(4, 0, 108),
         {40, 10, 20, 30}},
        {"rgba8 buffer to abgr8",
         Where::Buffer,
         format(4, 0, 27),
         {10, 20, 30, 40},
         format(4, 0, 228),
         {40, 30, 20, 10}},
        {"16-bit white 32768",
         Where::Image,
         format(4, 2, 27),
         {65535, 0, 65535, 0},
         format(4, 2, 27, 32768),
         {32768, 0, 32768, 0}},
        {"16-bit white 32768 buffer",
         Where::Buffer,
         format(4, 2, 27),
         {0, 65535, 65535, 0},
         format(4, 2, 27, 32768),
         {0, 32768, 32768, 0}},
        {"float to half",
         Where::Image,
         format(4, 5, 27),
         {0.25, 0.5, 1.0, 2.0},
         format(4, 4, 27),
         {0.25, 0.5, 1.0, 2.0}},
        {"half buffer to float",
         Where::Buffer,
         format(4, 4, 27),
         {0.25, 0.5, 1.0, 2.0},
         format(4, 5, 27),
         {0.25, 0.5, 1.0, 2.0}},
    };
    const auto encode = [](const PixelFormat &f, const std::vector<double> &values) {
        std::vector<std::uint8_t> out;
        for (double v : values) {
            std::uint8_t bytes[4] = {};
            if (f.type == 0) {
                bytes[0] = static_cast<std::uint8_t>(v);
            } else if (f.type == 2) {
                const auto u = static_cast<std::uint16_t>(v);
                std::memcpy(bytes, &u, 2);
            } else if (f.type == 5) {
                const auto x = static_cast<float>(v);
                std::memcpy(bytes, &x, 4);
            } else { // half, exact for the values used
                const std::uint16_t table[][2] = {{0, 0}, {1, 0x3400}, {2, 0x3800}, {4, 0x3C00}, {8, 0x4000}};
                for (const auto &e : table)
                    if (static_cast<double>(e[0]) == v * 4)
                        std::memcpy(bytes, &e[1], 2);
            }
            out.insert(out.end(), bytes, bytes + PixelFormat::sampleBytes(f.type));
        }
        return out;
    };
    const Rect one{0, 0, 1, 1};
    Context ctx("config=test");
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        auto deviceRows = encode(t.deviceFormat, t.deviceValues);
        auto hostRows = encode(t.hostFormat, t.hostValues);
        // Device to host.
        CLMemory *device = ctx.object(t.device, one, t.deviceFormat, deviceRows);
        std::vector<std::uint8_t> got(hostRows.size());
        CLMemory *host = ctx.hostObject(one, t.hostFormat, got);
        ctx.d.copy(&ctx.host, ctx.c, one, one, device, host);
        EXPECT_EQ(got, hostRows);
        ctx.d.freeMemory(&ctx.host, ctx.c, host);
        ctx.d.freeMemory(&ctx.host, ctx.c, device);
        // Host to device, read back unconverted. The clamp only pulls values down, so
        // the 16-bit round trip comes back as the device values.
        device = ctx.object(t.device, one, t.deviceFormat, deviceRows);
        ctx.d.clear(&ctx.host, ctx.c, one, device);
        host = ctx.hostObject(one, t.hostFormat, hostRows);
        ctx.d.copy(&ctx.host, ctx.c, one, one, host, device);
        EXPECT_EQ(ctx.rowsOf(device, t.deviceFormat), deviceRows);
        ctx.d.freeMemory(&ctx.host, ctx.c, host);
        ctx.d.freeMemory(&ctx.host, ctx.c, device);
    }
    // A float source brighter than white stops at 32768 in a 16-bit buffer whose white is
    // 32768 (one adopted from outside: the driver's own objects have full-scale white).
    auto floats = encode(format(4, 5, 27), {2.0, 1.0, 0.5, 0.0});
    CLMemory *src = ctx.object(Where::Buffer, one, format(4, 5, 27), floats);
    cl_int status = CL_SUCCESS;
    cl_mem raw = CL::cl().createBuffer(ctx.record().context, CL_MEM_READ_WRITE, 64, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    const std::int64_t pair[2] = {reinterpret_cast<std::int64_t>(raw), 8};
    auto *dst = static_cast<CLMemory *>(ctx.d.createSharedMemory(&ctx.host, ctx.c, one, format(4, 2, 27, 32768),
                                                                 const_cast<std::int64_t *>(pair),
                                                                 Vek::GPGPU::SourceKind::ClBufferWithStride, 2));
    const std::size_t before = ctx.record().programs.size();
    for (int twice = 0; twice < 2; ++twice)
        ctx.d.copy(&ctx.host, ctx.c, one, one, src, dst);
    EXPECT_EQ(ctx.record().programs.size(), before + 1) << "one kernel, built once";
    std::uint16_t got[4] = {};
    ASSERT_EQ(CL::cl().enqueueReadBuffer(ctx.record().queue, raw, CL_TRUE, 0, 8, got, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(got[0], 32768);
    EXPECT_EQ(got[1], 32768);
    EXPECT_EQ(got[2], 16384);
    EXPECT_EQ(got[3], 0);
    ctx.d.freeMemory(&ctx.host, ctx.c, dst);
    ctx.d.freeMemory(&ctx.host, ctx.c, src);
    CL::cl().releaseMemObject(raw);
}

// Device objects of different layouts convert instead of copying bytes: an 8-bit buffer
// into a float buffer and back, and a two-channel float image (which the device may hold
// with four channels) between two-channel host rows.
TEST_F(OpenCLCopy, DeviceCopiesBetweenLayouts) {
    Context ctx("config=test");
    const Rect r{2, 3, 9, 8};
    auto bytes = samples(format(4, 0, 27), 35, 21);
    CLMemory *eight = ctx.object(Where::Buffer, r, format(4, 0, 27), bytes);
    std::vector<std::uint8_t> zeros(35 * 16);
    CLMemory *floats = ctx.object(Where::Buffer, r, format(4, 5, 27), zeros);
    ctx.d.copy(&ctx.host, ctx.c, r, r, eight, floats);
    const auto got = ctx.rowsOf(floats, format(4, 5, 27));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        float v = 0;
        std::memcpy(&v, &got[i * 4], 4);
        ASSERT_NEAR(v, bytes[i] / 255.0f, 1e-6f) << i;
    }
    ctx.d.clear(&ctx.host, ctx.c, r, eight);
    ctx.d.copy(&ctx.host, ctx.c, r, r, floats, eight);
    EXPECT_EQ(ctx.rowsOf(eight, format(4, 0, 27)), bytes);

    auto pairs = samples(format(2, 5, 27), 35, 22);
    CLMemory *image = ctx.object(Where::Image, r, format(2, 5, 27), pairs);
    EXPECT_EQ(ctx.rowsOf(image, format(2, 5, 27)), pairs);
    for (CLMemory *m : {eight, floats, image})
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
}

// Transfers between sample types other than half and float are refused; copying an
// object onto itself does nothing; host rows given with a negative stride are taken from
// the last one up (the object says so with its bottom-up flag), all inside the block.
TEST_F(OpenCLCopy, TypeRuleSelfCopyAndBottomUpRows) {
    Context ctx("config=test");
    const Rect r{0, 0, 4, 3};
    auto rows = samples(format(4, 0, 27), 12, 9);
    CLMemory *image = ctx.object(Where::Image, r, format(4, 0, 27), rows);
    std::vector<std::uint8_t> wide(4 * 3 * 8);
    CLMemory *host16 = ctx.hostObject(r, format(4, 2, 27), wide);
    try {
        ctx.d.copy(&ctx.host, ctx.c, r, r, image, host16);
        ADD_FAILURE() << "8-bit into 16-bit passed";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "Driver_OpenCL_CopyToMemory: data type mismatch");
    }
    ctx.d.copy(&ctx.host, ctx.c, r, r, image, image);
    EXPECT_EQ(ctx.rowsOf(image, format(4, 0, 27)), rows);

    std::vector<std::uint8_t> memory(4 * 3 * 4);
    auto *bottomUp = static_cast<CLMemory *>(
        ctx.d.createHostMemory(&ctx.host, ctx.c, r, format(4, 0, 27), memory.data() + 2 * 16, -16));
    ASSERT_EQ(bottomUp->format.flags, PixelFormat::kBottomUp);
    ctx.d.copy(&ctx.host, ctx.c, Rect{0, 1, 4, 3}, Rect{0, 1, 4, 3}, image, bottomUp);
    for (int y = 0; y < 3; ++y) {
        const auto *row = memory.data() + y * 16;
        const std::vector<std::uint8_t> gotRow(row, row + 16);
        const std::vector<std::uint8_t> wantRow =
            y == 0 ? std::vector<std::uint8_t>(16, 0)
                   : std::vector<std::uint8_t>(rows.begin() + y * 16, rows.begin() + y * 16 + 16);
        EXPECT_EQ(gotRow, wantRow) << "row " << y;
    }
    ctx.d.freeMemory(&ctx.host, ctx.c, bottomUp);
    ctx.d.freeMemory(&ctx.host, ctx.c, host16);
    ctx.d.freeMemory(&ctx.host, ctx.c, image);
}

} // namespace
