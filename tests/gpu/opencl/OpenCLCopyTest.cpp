#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

// ---- Sample conversions of the copy kernels -----------------------------------------------------

// A sample as a number: the integer it holds, or the float (NaN included) it stands for.
using Sample = double;

const double kScale[] = {255, 127, 65535, 32767};

std::uint16_t halfBits(float x) {
    std::uint32_t f = 0;
    std::memcpy(&f, &x, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000);
    const std::uint32_t magnitude = f & 0x7FFFFFFF;
    if (magnitude > 0x7F800000)
        return sign | 0x7E00;
    // Rounded half to even by the float's own addition: the value scaled so that the half's
    // last bit is the float's unit, for normal and subnormal halves alike.
    const float a = std::fabs(x);
    if (a >= 65520.0f)
        return sign | 0x7C00;
    int e = 0;
    std::frexp(a, &e);
    const int exponent = std::max(e - 1, -14);
    const float unit = std::ldexp(1.0f, exponent - 10);
    const float rounded = std::nearbyint(a / unit) * unit;
    if (rounded == 0.0f)
        return sign;
    std::frexp(rounded, &e);
    const int re = e - 1;
    if (re < -14)
        return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(rounded / std::ldexp(1.0f, -24)));
    const std::uint32_t mantissa = static_cast<std::uint32_t>(std::ldexp(rounded, 10 - re)) - 1024;
    return static_cast<std::uint16_t>(sign | ((re + 15) << 10) | mantissa);
}

float halfValue(std::uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    float v = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 1024), e - 25);
    return h & 0x8000 ? -v : v;
}

std::vector<std::uint8_t> encodeSamples(int type, const std::vector<Sample> &values) {
    std::vector<std::uint8_t> out;
    for (const Sample v : values) {
        std::uint8_t bytes[4] = {};
        switch (type) {
        case 0:
            bytes[0] = static_cast<std::uint8_t>(v);
            break;
        case 1:
            bytes[0] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
            break;
        case 2: {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(bytes, &u, 2);
            break;
        }
        case 3: {
            const auto i = static_cast<std::int16_t>(v);
            std::memcpy(bytes, &i, 2);
            break;
        }
        case 4: {
            const std::uint16_t h = halfBits(static_cast<float>(v));
            std::memcpy(bytes, &h, 2);
            break;
        }
        default: {
            const auto f = static_cast<float>(v);
            std::memcpy(bytes, &f, 4);
        }
        }
        out.insert(out.end(), bytes, bytes + PixelFormat::sampleBytes(type));
    }
    return out;
}

std::vector<Sample> decodeSamples(int type, const std::vector<std::uint8_t> &bytes) {
    std::vector<Sample> out;
    const int b = PixelFormat::sampleBytes(type);
    for (std::size_t i = 0; i + b <= bytes.size(); i += b) {
        const std::uint8_t *p = &bytes[i];
        switch (type) {
        case 0:
            out.push_back(p[0]);
            break;
        case 1:
            out.push_back(static_cast<std::int8_t>(p[0]));
            break;
        case 2: {
            std::uint16_t u;
            std::memcpy(&u, p, 2);
            out.push_back(u);
            break;
        }
        case 3: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            out.push_back(v);
            break;
        }
        case 4: {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            out.push_back(halfValue(h));
            break;
        }
        default: {
            float f;
            std::memcpy(&f, p, 4);
            out.push_back(f);
        }
        }
    }
    return out;
}

// What the copy's conversions make of each sample type: the edges of the ranges, the values
// next to them, ties of the roundings, and for the float types values outside [0, 1] and NaN.
std::vector<Sample> samplesOf(int type) {
    switch (type) {
    case 0:
        return {0, 1, 2, 127, 128, 129, 253, 254, 255, 64, 191, 100};
    case 1:
        return {-128, -127, -126, -64, -1, 0, 1, 2, 63, 64, 126, 127};
    case 2:
        return {0, 1, 127, 128, 255, 256, 383, 32767, 32768, 65279, 65280, 65535};
    case 3:
        return {-32768, -32767, -257, -256, -255, -1, 0, 1, 255, 256, 16384, 32767};
    case 4:
        return {0, 0.25, 0.5, 1, 1.5, -0.5, -1, 65504, 0.333251953125, 0.00048828125, 2.0 / 255, NAN};
    default:
        return {0, 0.5, 1, 2, -0.25, -1, 1.0 / 3, 0.001, 1.5 / 255, 70000, 0.0000001, NAN};
    }
}

bool floatType(int t) {
    return t >= 4;
}

// An integer of type t from a float: rounded half to even, saturated, NaN to 0.
Sample saturated(float p, int t) {
    if (std::isnan(p))
        return 0;
    const double lo = t == 1 ? -128 : t == 3 ? -32768 : 0, hi = t == 1 ? 127 : t == 3 ? 32767 : kScale[t];
    return std::clamp(std::nearbyint(static_cast<double>(p)), lo, hi);
}

Sample asFloat(float x, int t) {
    return t == 4 ? halfValue(halfBits(x)) : x;
}

// The conversions of a copy between two buffers of full-scale white, as the driver's copy
// kernels compute them in single precision.
Sample converted(Sample v, int s, int t) {
    if (s == t)
        return v;
    const auto x = static_cast<float>(v);
    if (floatType(s) && floatType(t))
        return asFloat(x, t);
    if (floatType(s))
        return saturated(static_cast<float>(kScale[t]) * x, t);
    const float normalised = (1.0f / static_cast<float>(kScale[s])) * x;
    if (floatType(t))
        return asFloat(normalised, t);
    const bool sameSign = (s == 1 || s == 3) == (t == 1 || t == 3);
    if (sameSign && s >= 2)
        return std::floor(v / 256); // an arithmetic shift by 8
    if (sameSign)
        return std::max(v, -127.0) * 257;
    return saturated(static_cast<float>(kScale[t]) * normalised, t);
}

// What an image of type s hands a kernel: normalised floats, signed ones not below -1.
float imageRead(Sample v, int s) {
    return floatType(s) ? static_cast<float>(v) : std::max(static_cast<float>(v / kScale[s]), -1.0f);
}

// What an image of type t keeps of the float a kernel writes.
Sample imageWrite(float x, int t) {
    return floatType(t) ? asFloat(x, t) : saturated(x * static_cast<float>(kScale[t]), t);
}

// Equal, NaN for NaN; where the device normalised an image's samples, floats within two
// units of the last place (OpenCL leaves it that much room).
bool sameSample(Sample got, Sample want, bool viaImage) {
    if (std::isnan(got) || std::isnan(want))
        return std::isnan(got) && std::isnan(want);
    return got == want || (viaImage && std::fabs(got - want) <= std::ldexp(std::fabs(want), -22));
}

// Every pair of sample types between buffers and images at full scale, four channels in one
// order. Between two buffers the copy kernel does all the arithmetic, and each sample becomes
// what the conversion rules say, bit for bit: 16 into 8 bits shifts, 8 into 16 bits
// multiplies by 257, signed and unsigned meet through float, floats and integers through the
// integer's full scale. With an image on either side its normalised floats meet the same
// float rules. Image types the device lacks are left out.
TEST_F(OpenCLCopy, EveryPairOfSampleTypesConvertsAsTheRulesSay) {
    Context ctx("config=test");
    ASSERT_TRUE(ctx.record().ImageSupport);
    const Rect r{1, 2, 4, 3}; // three pixels
    struct Pairing {
        Where from, to;
        Sample (*model)(Sample, int, int);
    };
    const Pairing pairings[] = {
        {Where::Buffer, Where::Buffer, converted},
        {Where::Image, Where::Buffer,
         [](Sample v, int s, int t) {
             const float x = imageRead(v, s);
             return floatType(t) ? asFloat(x, t) : saturated(static_cast<float>(kScale[t]) * x, t);
         }},
        {Where::Buffer, Where::Image,
         [](Sample v, int s, int t) {
             const auto x = static_cast<float>(v);
             return imageWrite(floatType(s) ? x : (1.0f / static_cast<float>(kScale[s])) * x, t);
         }},
        // Images of one layout copy their bytes.
        {Where::Image, Where::Image,
         [](Sample v, int s, int t) { return s == t ? v : imageWrite(imageRead(v, s), t); }},
    };
    int imageCases = 0;
    for (const Pairing &p : pairings)
        for (int s = 0; s < 6; ++s)
            for (int t = 0; t < 6; ++t) {
                const PixelFormat S = format(4, s, 27), T = format(4, t, 27);
                if ((p.from == Where::Image && !ctx.d.formatSupported(&ctx.host, ctx.c, S, 2)) ||
                    (p.to == Where::Image && !ctx.d.formatSupported(&ctx.host, ctx.c, T, 2)))
                    continue;
                const bool viaImage = p.from == Where::Image || p.to == Where::Image;
                imageCases += viaImage;
                SCOPED_TRACE(std::string(nameOf(p.from)) + " of type " + std::to_string(s) + " to " + nameOf(p.to) +
                             " of type " + std::to_string(t));
                // The samples as the source type holds them.
                const std::vector<Sample> in = decodeSamples(s, encodeSamples(s, samplesOf(s)));
                auto rows = encodeSamples(s, in);
                std::vector<std::uint8_t> zeros(static_cast<std::size_t>(r.area() * 4 * PixelFormat::sampleBytes(t)));
                CLMemory *src = ctx.object(p.from, r, S, rows);
                CLMemory *dst = ctx.object(p.to, r, T, zeros);
                ctx.d.copy(&ctx.host, ctx.c, r, r, src, dst);
                const auto got = decodeSamples(t, ctx.rowsOf(dst, T));
                ASSERT_EQ(got.size(), in.size());
                for (std::size_t i = 0; i < in.size(); ++i) {
                    const Sample want = p.model(in[i], s, t);
                    EXPECT_TRUE(sameSample(got[i], want, viaImage))
                        << in[i] << " became " << got[i] << ", not " << want;
                }
                ctx.d.freeMemory(&ctx.host, ctx.c, src);
                ctx.d.freeMemory(&ctx.host, ctx.c, dst);
            }
    EXPECT_GT(imageCases, 0) << "the device holds no image type";
}

// Copies between buffers whose white levels differ scale through float: every sample type
// into the two 16-bit formats whose white lies below full scale (unsigned 32768, signed
// 16384), where nothing comes out brighter than white, and back out of them into every type.
// The 16-bit buffers are adopted from outside: the driver's own objects have full-scale white.
TEST_F(OpenCLCopy, CopiesBetweenWhiteLevelsScaleEveryType) {
    Context ctx("config=test");
    const Rect r{0, 0, 3, 1};
    const PixelFormat whites[] = {format(4, 2, 27, 32768), format(4, 3, 27, 16384)};
    const auto ratio = [](const PixelFormat &f) {
        return f.max == 0 || floatType(f.type) ? 1.0 : f.max / kScale[f.type];
    };
    // The scaled conversion: to float, below white when the destination's white is below its
    // full scale, times the ratio of the white levels, to the destination type.
    const auto model = [&](Sample v, const PixelFormat &S, const PixelFormat &T) {
        const auto x = static_cast<float>(v);
        const float n = floatType(S.type) ? x : (1.0f / static_cast<float>(kScale[S.type])) * x;
        const float scale = static_cast<float>(ratio(T) / ratio(S));
        const float a = (ratio(T) < 1.0 ? std::min(n, 1.0f) : n) * scale;
        return floatType(T.type) ? asFloat(a, T.type) : saturated(static_cast<float>(kScale[T.type]) * a, T.type);
    };
    const auto adopted = [&](const PixelFormat &f, cl_mem &raw) {
        cl_int status = CL_SUCCESS;
        raw = CL::cl().createBuffer(ctx.record().context, CL_MEM_READ_WRITE, 3 * 8, nullptr, &status);
        EXPECT_EQ(status, CL_SUCCESS);
        const std::int64_t pair[2] = {reinterpret_cast<std::int64_t>(raw), 3 * 8};
        return static_cast<CLMemory *>(ctx.d.createSharedMemory(
            &ctx.host, ctx.c, r, f, const_cast<std::int64_t *>(pair), Vek::GPGPU::SourceKind::ClBufferWithStride, 2));
    };
    for (const PixelFormat &white : whites)
        for (int other = 0; other < 6; ++other)
            for (const bool into : {true, false}) {
                const PixelFormat full = format(4, other, 27);
                const PixelFormat &S = into ? full : white, &T = into ? white : full;
                SCOPED_TRACE("type " + std::to_string(S.type) + " white " + std::to_string(S.max) + " to type " +
                             std::to_string(T.type) + " white " + std::to_string(T.max));
                std::vector<Sample> in = samplesOf(S.type);
                // Not NaN: min() of a NaN may give either operand.
                std::replace_if(
                    in.begin(), in.end(), [](Sample v) { return std::isnan(v); }, 0.75);
                in = decodeSamples(S.type, encodeSamples(S.type, in));
                cl_mem raw = nullptr;
                CLMemory *whiteBuffer = adopted(white, raw);
                std::vector<std::uint8_t> zeros(12 * PixelFormat::sampleBytes(full.type));
                auto rows = encodeSamples(S.type, in);
                CLMemory *fullBuffer = ctx.object(Where::Buffer, r, full, into ? rows : zeros);
                if (!into) {
                    ASSERT_EQ(CL::cl().enqueueWriteBuffer(ctx.record().queue, raw, CL_TRUE, 0, rows.size(), rows.data(),
                                                          0, nullptr, nullptr),
                              CL_SUCCESS);
                }
                ctx.d.copy(&ctx.host, ctx.c, r, r, into ? fullBuffer : whiteBuffer, into ? whiteBuffer : fullBuffer);
                std::vector<std::uint8_t> out(in.size() * PixelFormat::sampleBytes(T.type));
                if (into) {
                    ASSERT_EQ(CL::cl().enqueueReadBuffer(ctx.record().queue, raw, CL_TRUE, 0, out.size(), out.data(), 0,
                                                         nullptr, nullptr),
                              CL_SUCCESS);
                } else {
                    out = ctx.rowsOf(fullBuffer, full);
                }
                const auto got = decodeSamples(T.type, out);
                ASSERT_EQ(got.size(), in.size());
                for (std::size_t i = 0; i < in.size(); ++i)
                    EXPECT_TRUE(sameSample(got[i], model(in[i], S, T), false))
                        << in[i] << " became " << got[i] << ", not " << model(in[i], S, T);
                ctx.d.freeMemory(&ctx.host, ctx.c, whiteBuffer);
                ctx.d.freeMemory(&ctx.host, ctx.c, fullBuffer);
                CL::cl().releaseMemObject(raw);
            }
}

// Channel counts change as images read and write pixels: a value of fewer channels widens
// to (value, 0, 0, opaque), two channels being value and alpha, three (rgb, opaque); a
// destination of fewer channels keeps x, then x and w, then xyz. Buffers of one to four
// channels between an 8-bit and a float type, and into and out of float images of one, two
// and four channels.
TEST_F(OpenCLCopy, ChannelCountsWidenAndNarrowAsImagesDo) {
    Context ctx("config=test");
    const Rect r{0, 0, 3, 1};
    const auto reshaped = [](const std::vector<Sample> &pixel, Sample opaque, int m) {
        std::vector<Sample> four = {0, 0, 0, opaque};
        const int n = static_cast<int>(pixel.size());
        if (n == 2) {
            four[0] = pixel[0];
            four[3] = pixel[1];
        } else {
            std::copy(pixel.begin(), pixel.end(), four.begin());
        }
        if (m == 1)
            return std::vector<Sample>{four[0]};
        if (m == 2)
            return std::vector<Sample>{four[0], four[3]};
        return std::vector<Sample>(four.begin(), four.begin() + m);
    };
    int imageCases = 0;
    for (const Where from : {Where::Buffer, Where::Image})
        for (const Where to : {Where::Buffer, Where::Image})
            for (const auto &[s, t] : {std::pair{0, 5}, std::pair{5, 2}, std::pair{5, 5}})
                for (int n = 1; n <= 4; ++n)
                    for (int m = 1; m <= 4; ++m) {
                        const PixelFormat S = format(n, s, 27), T = format(m, t, 27);
                        const bool images = from == Where::Image || to == Where::Image;
                        if (n == m || (images && (s != 5 || t != 5 || n == 3 || m == 3)) ||
                            (from == Where::Image && !ctx.d.formatSupported(&ctx.host, ctx.c, S, 2)) ||
                            (to == Where::Image && !ctx.d.formatSupported(&ctx.host, ctx.c, T, 2)))
                            continue;
                        imageCases += images;
                        SCOPED_TRACE(std::string(nameOf(from)) + " of " + std::to_string(n) + " type " +
                                     std::to_string(s) + " to " + nameOf(to) + " of " + std::to_string(m) + " type " +
                                     std::to_string(t));
                        std::vector<Sample> in = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
                        if (s == 5)
                            for (Sample &v : in)
                                v = static_cast<float>(v / 128);
                        in.resize(static_cast<std::size_t>(3 * n));
                        auto rows = encodeSamples(s, in);
                        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(3 * m * PixelFormat::sampleBytes(t)));
                        CLMemory *src = ctx.object(from, r, S, rows);
                        CLMemory *dst = ctx.object(to, r, T, zeros);
                        ctx.d.copy(&ctx.host, ctx.c, r, r, src, dst);
                        const auto got = decodeSamples(t, ctx.rowsOf(dst, T));
                        for (int x = 0; x < 3; ++x) {
                            const std::vector<Sample> pixel(in.begin() + x * n, in.begin() + (x + 1) * n);
                            const auto want = reshaped(pixel, s == 5 ? 1.0 : 255.0, m);
                            for (int c = 0; c < m; ++c) {
                                const Sample w = converted(want[static_cast<std::size_t>(c)], s, t);
                                EXPECT_EQ(got[static_cast<std::size_t>(x * m + c)], w)
                                    << "pixel " << x << " channel " << c;
                            }
                        }
                        ctx.d.freeMemory(&ctx.host, ctx.c, src);
                        ctx.d.freeMemory(&ctx.host, ctx.c, dst);
                    }
    EXPECT_GT(imageCases, 0) << "the device holds no float image of one or two channels";
}

} // namespace
