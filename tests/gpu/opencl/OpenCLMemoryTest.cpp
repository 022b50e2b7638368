#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/DeviceConfig.h"
#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/Exception.h"

namespace {

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::CLMemory;
using Vek::GPGPU::openCLDriver;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace Use = Vek::GPGPU::UseCode;

// Host blocks from the heap, counted.
class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override {
        ++live;
        return new std::vector<std::uint8_t>(bytes);
    }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override {
        --live;
        delete static_cast<std::vector<std::uint8_t> *>(block);
    }
    int live = 0;
};

void removeDeviceFile() {
    if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
        folder->removeFile(Vek::GPGPU::kDeviceFileName);
}

// A device file block that takes image support away from PoCL's device.
void withoutImages() {
    Vek::GPGPU::CLDriverContext probe(nullptr, 0, "config=test context=no", false);
    bool off = false;
    Vek::GPGPU::Config block(Vek::GPGPU::kDeviceFileName, 6);
    block.addTextMatch("Name", probe.name);
    block.addTextMatch("Vendor", probe.vendor);
    block.addTextMatch("Driver", probe.driver);
    block.addBool("ImageSupport", &off);
    ASSERT_TRUE(block.write());
}

struct Context {
    explicit Context(const char *options)
        : c(openCLDriver().createContext(&host, nullptr, nullptr, nullptr, 0, options)) {}
    ~Context() { openCLDriver().destroyContext(&host, c); }
    CLDriverContext &record() { return *static_cast<CLDriverContext *>(c); }
    const Driver &d = openCLDriver();
    HeapHost host;
    void *c;
};

PixelFormat format(int channels, int type, int order) {
    PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = static_cast<std::uint8_t>(order);
    f.flags = 0;
    return f;
}

std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(bytes);
    for (auto &b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

// The rows of a host object, packed.
std::vector<std::uint8_t> rowsOf(const CLMemory &m, std::size_t rowBytes) {
    std::vector<std::uint8_t> out;
    for (std::int64_t y = 0; y < m.rect.height(); ++y) {
        const auto *row = static_cast<const std::uint8_t *>(m.pixels) + y * m.rowBytes;
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

struct RoundTrip {
    const char *name;
    int channels, type, order;
};
const RoundTrip kRoundTrips[] = {
    {"rgba8", 4, 0, 27},  {"bgra8", 4, 0, 147}, {"argb8", 4, 0, 108},
    {"rgba16", 4, 2, 27}, {"half", 4, 4, 27},   {"float", 4, 5, 27},
};

// Host pixels go to the device and come back bit for bit, through images and, without
// image support, through pitched buffers; odd sizes and a padded host stride.
void roundTrips(const char *options, bool images) {
    for (const bool async : {false, true}) {
        Context ctx((std::string(options) + (async ? " async=1" : "")).c_str());
        ASSERT_EQ(ctx.record().ImageSupport, images);
        for (const auto &t : kRoundTrips) {
            if (!images && t.order != 27)
                continue;
            const PixelFormat f = format(t.channels, t.type, t.order);
            const Rect rect{-3, 5, 14, 12}; // 17 x 7
            const std::size_t rowBytes = 17 * t.channels * PixelFormat::sampleBytes(t.type);
            const std::size_t stride = rowBytes + 24;
            const auto pixels = noise(stride * 7, 17u + t.type);
            for (const int use : {Use::DeviceRead, Use::DeviceReadWrite}) {
                auto *m = static_cast<CLMemory *>(ctx.d.createHostMemory(
                    &ctx.host, ctx.c, rect, f, const_cast<std::uint8_t *>(pixels.data()), std::int64_t(stride)));
                SCOPED_TRACE(std::string(t.name) + (async ? " async" : " sync") + " use " + std::to_string(use));
                ctx.d.upload(&ctx.host, ctx.c, m, use);
                EXPECT_EQ(m->kind, images ? Kind::Image : Kind::Buffer) << t.name;
                ASSERT_NE(m->object, nullptr);
                EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, 8, nullptr), 1);
                ctx.d.upload(&ctx.host, ctx.c, m, Use::BackToHost);
                ASSERT_NE(m->pixels, nullptr);
                EXPECT_EQ(m->object, nullptr);
                std::vector<std::uint8_t> want;
                for (int y = 0; y < 7; ++y)
                    want.insert(want.end(), pixels.begin() + y * stride, pixels.begin() + y * stride + rowBytes);
                EXPECT_EQ(rowsOf(*m, rowBytes), want);
                ctx.d.freeMemory(&ctx.host, ctx.c, m);
            }
        }
        EXPECT_NO_THROW(ctx.d.flush(&ctx.host, ctx.c));
        EXPECT_EQ(ctx.host.live, 0);
    }
}

class OpenCLMemory : public ::testing::Test {
protected:
    void SetUp() override { removeDeviceFile(); }
    void TearDown() override { removeDeviceFile(); }
};

TEST_F(OpenCLMemory, HostPixelsRoundTripThroughImages) {
    roundTrips("config=test", true);
}

TEST_F(OpenCLMemory, HostPixelsRoundTripThroughPitchedBuffers) {
    withoutImages();
    roundTrips("config=test image=no", false);
}

TEST_F(OpenCLMemory, PitchedBufferGeometryAndFormatSupport) {
    withoutImages();
    Context ctx("config=test image=no");
    EXPECT_EQ(ctx.d.query(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::BuffersOnly, nullptr), 1);
    ctx.record().imagePitchAlignment = 32;
    auto *b = static_cast<CLMemory *>(ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 100, 50}, format(4, 5, 27), 2));
    EXPECT_EQ(b->kind, Kind::Buffer);
    EXPECT_EQ(b->rowBytes, 2048);
    EXPECT_EQ(b->bufferSize, 131072u);
    EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, b, 8, nullptr), 1);
    cl_mem object = nullptr;
    EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, b, 5, &object), 1);
    EXPECT_EQ(object, b->object);
    ctx.d.freeMemory(&ctx.host, ctx.c, b);
    EXPECT_FALSE(ctx.d.formatSupported(&ctx.host, ctx.c, format(4, 0, 147), 0));
    EXPECT_TRUE(ctx.d.formatSupported(&ctx.host, ctx.c, format(4, 0, 27), 0));
    EXPECT_FALSE(ctx.d.formatSupported(&ctx.host, ctx.c, format(3, 0, 27), 0));
}

TEST_F(OpenCLMemory, NegativeStrideHostMemoryStartsAtTheLastRow) {
    Context ctx("config=test");
    std::vector<std::uint8_t> pixels(4000);
    auto *m = static_cast<CLMemory *>(
        ctx.d.createHostMemory(&ctx.host, ctx.c, Rect{0, 0, 100, 10}, format(4, 0, 27), pixels.data() + 3600, -400));
    EXPECT_EQ(m->pixels, pixels.data());
    EXPECT_EQ(m->rowBytes, 400);
    EXPECT_EQ(m->format.flags, PixelFormat::kBottomUp);
    EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, 6, nullptr), Kind::HostMemory);
    ctx.d.freeMemory(&ctx.host, ctx.c, m);
}

// A freed read-write image is parked and handed back; one freed for real leaves the
// pool's byte count.
TEST_F(OpenCLMemory, FreedImagesAreParkedAndReused) {
    Context ctx("config=test");
    std::uint64_t limit = 1 << 24;
    ctx.d.control(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::PoolLimit, 0, &limit);
    auto &pool = ctx.record().pool;
    const Rect r{0, 0, 33, 9};
    void *a = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 2);
    const cl_mem object = static_cast<CLMemory *>(a)->object;
    const std::uint64_t one = pool.bytes();
    EXPECT_EQ(one, 33u * 9 * 16);
    ctx.d.freeMemory(&ctx.host, ctx.c, a);
    EXPECT_EQ(pool.size(), 1u);
    void *b = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(static_cast<CLMemory *>(b)->object, object);
    EXPECT_EQ(pool.size(), 0u);
    void *readOnly = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 0);
    EXPECT_EQ(pool.bytes(), 2 * one);
    ctx.d.freeMemory(&ctx.host, ctx.c, readOnly);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.bytes(), one);
    ctx.d.freeMemory(&ctx.host, ctx.c, b);
    ctx.d.releasePooled(&ctx.host, ctx.c);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.bytes(), 0u);
}

// A clear zeroes the rectangle it is given, inside the object, and nothing beside it.
TEST_F(OpenCLMemory, ClearTouchesOnlyTheRectangle) {
    for (const bool images : {true, false}) {
        removeDeviceFile();
        if (!images)
            withoutImages();
        Context ctx(images ? "config=test" : "config=test image=no");
        const Rect rect{10, 20, 30, 28}; // 20 x 8
        const PixelFormat f = format(4, 0, 27);
        const auto pixels = noise(20 * 8 * 4, 5);
        auto *m = static_cast<CLMemory *>(
            ctx.d.createHostMemory(&ctx.host, ctx.c, rect, f, const_cast<std::uint8_t *>(pixels.data()), 80));
        ctx.d.upload(&ctx.host, ctx.c, m, Use::DeviceReadWrite);
        const Rect cleared{25, 10, 40, 23}; // reaches past the object: columns 15-19, rows 0-2
        ctx.d.clear(&ctx.host, ctx.c, cleared, m);
        ctx.d.upload(&ctx.host, ctx.c, m, Use::BackToHost);
        const auto got = rowsOf(*m, 80);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 20; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const std::size_t at = (y * 20 + x) * 4 + ch;
                    const bool inside = x >= 15 && y < 3;
                    ASSERT_EQ(got[at], inside ? 0 : pixels[at]) << (images ? "image " : "buffer ") << x << "," << y;
                }
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
    }
}

} // namespace
