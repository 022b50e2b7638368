/*
 * Checks how the driver creates, moves, clears, pools, adopts and releases device memory, both as
 * images and as pitched buffers. A Context ties a driver context to a counting host for the length
 * of a scope, and the tests look directly into its record, above all at the pool and the list of
 * memory objects. Most pixel checks send seeded noise to the device, bring it back and compare it
 * with the source. Settings such as withoutImages must be made before a Context is built, while
 * pool limits and hooks are set on the living context through control.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLApi.h"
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
namespace Info = Vek::GPGPU::MemoryInfo;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace Use = Vek::GPGPU::UseCode;

// Host blocks from the heap, counted.
class HeapHost : public Vek::GPGPU::Host {
public:
    // The block handed out is the vector object, so address() has to translate it to bytes and
    // free() must get the same pointer back.
    void *allocate(std::uint64_t bytes) override {
        ++live;
        return new std::vector<std::uint8_t>(bytes);
    }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override {
        --live;
        delete static_cast<std::vector<std::uint8_t> *>(block);
    }
    // Blocks handed out and not yet freed. roundTrips expects 0 here while the context still
    // exists, so a leaked pixel block is noticed at once.
    int live = 0;
};

// Owns one driver context. The host is declared before c, so it is already built when
// createContext receives its address, and the destructor body runs before the host goes away. A
// copy would destroy the same context twice, so keep one owner.
struct Context {
    explicit Context(const char *options)
        : c(openCLDriver().createContext(&host, nullptr, nullptr, nullptr, 0, options)) {}
    ~Context() { openCLDriver().destroyContext(&host, c); }
    // The opaque context pointer is the driver's own record, which lets tests read its pool and
    // object list and override device properties.
    CLDriverContext &record() { return *static_cast<CLDriverContext *>(c); }
    const Driver &d = openCLDriver();
    HeapHost host;
    void *c;
};

// Flags are cleared explicitly, so a test that later finds a flag set knows the driver put it
// there. The order codes used here, up to 147, fit the eight-bit field.
PixelFormat format(int channels, int type, int order) {
    PixelFormat f;
    f.channels = channels;
    f.type = type;
    f.order = static_cast<std::uint8_t>(order);
    f.flags = 0;
    return f;
}

// The same size and seed give the same bytes, and a test that needs two distinguishable pictures
// passes different seeds.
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
        // Steps by the object's own stride, which need not be the one the pixels came with, and
        // takes only rowBytes of it, so padding never enters a comparison.
        const auto *row = static_cast<const std::uint8_t *>(m.pixels) + y * m.rowBytes;
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

// One pixel layout to send through the device; the three numbers are passed to format() unchanged.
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
        // A new context for each queue mode, so no parked object or pending event passes from the
        // synchronous pass to the asynchronous one.
        Context ctx((std::string(options) + (async ? " async=1" : "")).c_str());
        // ASSERT leaves only this helper, which is why it returns void; it stops here if the
        // settings did not produce the wanted kind of device.
        ASSERT_EQ(ctx.record().ImageSupport, images);
        for (const auto &t : kRoundTrips) {
            // Without images only order 27 is tried: formatSupported declines order 147 on a
            // buffers-only device, as a later test checks.
            if (!images && t.order != 27)
                continue;
            const PixelFormat f = format(t.channels, t.type, t.order);
            const Rect rect{-3, 5, 14, 12}; // 17 x 7
            // For the float layout this is 17 x 4 x 4 = 272 bytes, and the stride below becomes
            // 296. The 24 extra bytes hold noise too, so taking padding for pixels would break the
            // comparison.
            const std::size_t rowBytes = 17 * t.channels * PixelFormat::sampleBytes(t.type);
            const std::size_t stride = rowBytes + 24;
            const auto pixels = noise(stride * 7, 17u + t.type);
            for (const int use : {Use::DeviceRead, Use::DeviceReadWrite}) {
                auto *m = static_cast<CLMemory *>(ctx.d.createHostMemory(
                    &ctx.host, ctx.c, rect, f, const_cast<std::uint8_t *>(pixels.data()), std::int64_t(stride)));
                SCOPED_TRACE(std::string(t.name) + (async ? " async" : " sync") + " use " + std::to_string(use));
                // The upload converts the object in place: m stays the same record while its kind
                // and device object change.
                ctx.d.upload(&ctx.host, ctx.c, m, use);
                EXPECT_EQ(m->kind, images ? Kind::Image : Kind::Buffer) << t.name;
                ASSERT_NE(m->object, nullptr);
                EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, Info::ReadsAsImage, nullptr), 1);
                // Coming back drops the device object and leaves host pixels, whose stride is read
                // from the record afterwards.
                ctx.d.upload(&ctx.host, ctx.c, m, Use::BackToHost);
                ASSERT_NE(m->pixels, nullptr);
                EXPECT_EQ(m->object, nullptr);
                // The expected rows are cut out of the padded source, so both sides of the
                // comparison are packed.
                std::vector<std::uint8_t> want;
                for (int y = 0; y < 7; ++y)
                    want.insert(want.end(), pixels.begin() + y * stride, pixels.begin() + y * stride + rowBytes);
                EXPECT_EQ(rowsOf(*m, rowBytes), want);
                ctx.d.freeMemory(&ctx.host, ctx.c, m);
            }
        }
        // The flush comes before the count because unfinished asynchronous work may still hold
        // host blocks.
        EXPECT_NO_THROW(ctx.d.flush(&ctx.host, ctx.c));
        EXPECT_EQ(ctx.host.live, 0);
    }
}

// Removes the device file on both sides of a test, so image support switched off by one does not
// reach the next. Tests that want buffers call withoutImages themselves before they create a
// context.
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
    // Set by hand so that the expected sizes below do not depend on the device that runs the test.
    ctx.record().imagePitchAlignment = 32;
    // A row is channels x bytes per sample x the width rounded up to the alignment, also where
    // that makes it a multiple of 1 KB; the buffer holds the height rounded up likewise.
    const struct {
        Rect rect;
        int type;
        std::int32_t rowBytes;
        std::uint64_t size;
    } geometries[] = {
        {{0, 0, 100, 50}, 5, 2048, 131072u},
        {{0, 0, 1920, 1080}, 5, 30720, 30720u * 1088u},
        {{-7, 3, 1017, 5}, 0, 4096, 4096u * 32u},
        {{0, 0, 1, 1}, 2, 256, 256u * 32u},
    };
    // For the first entry, width 100 rounds up to 128, times 4 channels of 4 bytes gives 2048 per
    // row; height 50 rounds up to 64, and 2048 x 64 = 131072. A width already on the alignment,
    // such as 1920, stays as it is.
    for (const auto &g : geometries) {
        SCOPED_TRACE(g.rect.width());
        auto *b = static_cast<CLMemory *>(ctx.d.createImage(&ctx.host, ctx.c, g.rect, format(4, g.type, 27), 2));
        EXPECT_EQ(b->kind, Kind::Buffer);
        EXPECT_EQ(b->rowBytes, g.rowBytes);
        EXPECT_EQ(b->bufferSize, g.size);
        EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, b, Info::ReadsAsImage, nullptr), 1);
        cl_mem object = nullptr;
        EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, b, Info::DeviceBuffer, &object), 1);
        EXPECT_EQ(object, b->object);
        ctx.d.freeMemory(&ctx.host, ctx.c, b);
    }
    // Buffers take four channels in order 27 only among these three: another order or a third
    // channel count is declined.
    EXPECT_FALSE(ctx.d.formatSupported(&ctx.host, ctx.c, format(4, 0, 147), 0));
    EXPECT_TRUE(ctx.d.formatSupported(&ctx.host, ctx.c, format(4, 0, 27), 0));
    EXPECT_FALSE(ctx.d.formatSupported(&ctx.host, ctx.c, format(3, 0, 27), 0));
}

// A plane of single samples that a kernel indexes itself keeps one sample per pixel in a
// buffer, although a buffers-only device reads only four-channel images: its rows are as wide
// as the plane, and freed it is found again for the same request.
TEST_F(OpenCLMemory, SingleChannelBuffersKeepTheirChannelCount) {
    withoutImages();
    Context ctx("config=test image=no");
    ctx.record().imagePitchAlignment = 32;
    for (const int type : {0, 3, 5}) {
        SCOPED_TRACE(type);
        const PixelFormat one = format(1, type, 27);
        const Rect r{0, 0, 40, 3};
        // With a null source and kind ClBuffer the driver makes a buffer of its own instead of
        // adopting one.
        auto *b = static_cast<CLMemory *>(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, one, nullptr,
                                                                   Vek::GPGPU::SourceKind::ClBuffer, 2));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->kind, Kind::Buffer);
        EXPECT_EQ(b->format.channels, 1);
        // Width 40 rounds up to 64 samples. Were the format widened to four channels, the row
        // would be four times as long.
        EXPECT_EQ(b->rowBytes, 64 * PixelFormat::sampleBytes(type));
        ctx.d.freeMemory(&ctx.host, ctx.c, b);
        // The same pointer coming back shows that the parked record matched on its single-channel
        // format.
        EXPECT_EQ(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, one, nullptr, Vek::GPGPU::SourceKind::ClBuffer, 2), b);
        ctx.d.freeMemory(&ctx.host, ctx.c, b);
    }
}

TEST_F(OpenCLMemory, NegativeStrideHostMemoryStartsAtTheLastRow) {
    Context ctx("config=test");
    // Ten rows of 400 bytes. The pointer passed below is at byte 3600, the start of row 9, and the
    // stride of -400 walks back to byte 0.
    std::vector<std::uint8_t> pixels(4000);
    auto *m = static_cast<CLMemory *>(
        ctx.d.createHostMemory(&ctx.host, ctx.c, Rect{0, 0, 100, 10}, format(4, 0, 27), pixels.data() + 3600, -400));
    // The driver turns this round: it stores the lowest address (3600 - 9 x 400 = 0) with a
    // positive stride and records the direction in the flag.
    EXPECT_EQ(m->pixels, pixels.data());
    EXPECT_EQ(m->rowBytes, 400);
    EXPECT_EQ(m->format.flags, PixelFormat::kBottomUp);
    EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, Info::ObjectKind, nullptr), Kind::HostMemory);
    ctx.d.freeMemory(&ctx.host, ctx.c, m);
}

// A freed read-write image is parked and handed back; one freed for real leaves the
// pool's byte count.
TEST_F(OpenCLMemory, FreedImagesAreParkedAndReused) {
    Context ctx("config=test");
    // 16 MiB leaves ample room for the small images here, so the limit is no reason to drop a
    // freed one.
    std::uint64_t limit = 1 << 24;
    ctx.d.control(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::PoolLimit, 0, &limit);
    auto &pool = ctx.record().pool;
    const Rect r{0, 0, 33, 9};
    void *a = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 2);
    const cl_mem object = static_cast<CLMemory *>(a)->object;
    // bytes() counts objects in use as well as parked ones, while size() counts only the parked.
    // One image is 33 x 9 pixels of 16 bytes, 4752 in all.
    const std::uint64_t one = pool.bytes();
    EXPECT_EQ(one, 33u * 9 * 16);
    ctx.d.freeMemory(&ctx.host, ctx.c, a);
    EXPECT_EQ(pool.size(), 1u);
    void *b = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 2);
    // Both the record and its OpenCL object are reused, and being in use again takes the image out
    // of the parked count.
    EXPECT_EQ(b, a);
    EXPECT_EQ(static_cast<CLMemory *>(b)->object, object);
    EXPECT_EQ(pool.size(), 0u);
    // Access 0 differs from the 2 used above: this image is not parked when freed, so its bytes
    // leave the total at once and only those of b remain.
    void *readOnly = ctx.d.createImage(&ctx.host, ctx.c, r, format(4, 5, 27), 0);
    EXPECT_EQ(pool.bytes(), 2 * one);
    ctx.d.freeMemory(&ctx.host, ctx.c, readOnly);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.bytes(), one);
    ctx.d.freeMemory(&ctx.host, ctx.c, b);
    // b was parked by the free above, so its bytes are still counted until this call empties the
    // pool.
    ctx.d.releasePooled(&ctx.host, ctx.c);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.bytes(), 0u);
}

// A clear zeroes the rectangle it is given, inside the object, and nothing beside it, with
// the fill commands and, on a device the device file makes OpenCL 1.1, with clear kernels.
TEST_F(OpenCLMemory, ClearTouchesOnlyTheRectangle) {
    for (const int version : {2, 1})
        for (const bool images : {true, false}) {
            // Needed in each pass, since the buffer pass before may have switched images off.
            removeDeviceFile();
            if (!images)
                withoutImages();
            Context ctx(images ? "config=test" : "config=test image=no");
            // The version is lowered on the context record after creation and before the clear, so
            // the clear below runs under version 1.1 whatever the device reports.
            if (version == 1) {
                ctx.record().versionMajor = 1;
                ctx.record().versionMinor = 1;
            }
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
                        // Byte offset in the packed copy: pixel (15, 0) starts at 60 and pixel (0,
                        // 1) at 80.
                        const std::size_t at = (y * 20 + x) * 4 + ch;
                        // Object coordinates: 25 - 10 gives the first cleared column, 23 - 20 the
                        // number of cleared rows. Bytes outside must still be the noise, which
                        // catches a clear that is too large.
                        const bool inside = x >= 15 && y < 3;
                        ASSERT_EQ(got[at], inside ? 0 : pixels[at])
                            << (images ? "image " : "buffer ") << version << " " << x << "," << y;
                    }
            ctx.d.freeMemory(&ctx.host, ctx.c, m);
        }
}

// A failed allocation asks the host's hook, then the pool, for room and tries again; a parked
// image comes back without any allocation.
TEST_F(OpenCLMemory, FailedAllocationsMakeRoomAndRetry) {
    namespace CL = Vek::GPGPU::OpenCL;
    Context ctx("config=test");
    std::uint64_t limit = 1 << 24;
    ctx.d.control(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::PoolLimit, 0, &limit);
    auto &pool = ctx.record().pool;
    const PixelFormat f = format(4, 5, 27);
    void *parked = ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 64, 64}, f, 2);
    ctx.d.freeMemory(&ctx.host, ctx.c, parked);
    ASSERT_EQ(pool.size(), 1u);
    // The count must not move while the parked image is handed out again, which proves no OpenCL
    // allocation took place.
    std::uint64_t before = CL::allocationCount();
    void *again = ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 64, 64}, f, 2);
    EXPECT_EQ(again, parked);
    EXPECT_EQ(CL::allocationCount(), before);
    ctx.d.freeMemory(&ctx.host, ctx.c, again);

    // No hook: the pool gives up the parked image and the second try succeeds.
    CL::failNextAllocations(1);
    before = CL::allocationCount();
    void *other = ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 32, 32}, f, 2);
    EXPECT_NE(static_cast<CLMemory *>(other)->object, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    // Two attempts raise the count by one only: the injected failure is not counted.
    EXPECT_EQ(CL::allocationCount(), before + 1);
    // Nothing left to free: the failure stands.
    CL::failNextAllocations(1);
    // The image called other is still in use, so the pool has nothing parked to give up and the
    // error reaches the caller.
    try {
        ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 16, 16}, f, 2);
        ADD_FAILURE() << "allocated";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_MEM_OBJECT_ALLOCATION_FAILURE");
    }
    // The host's hook is asked first, with the bytes, and its yes is enough to try again.
    struct Asked {
        std::uint64_t bytes = 0;
        int calls = 0;
    } asked;
    // It captures nothing, so it converts to the plain function pointer that control takes; its
    // state travels through the user word set below.
    const CL::AllocationHook hook = [](Vek::GPGPU::Host *, void *, std::uint64_t bytes, void *user) {
        auto *a = static_cast<Asked *>(user);
        a->bytes = bytes;
        ++a->calls;
        return true;
    };
    ctx.d.control(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::AllocationFailureHook, 0, reinterpret_cast<void *>(hook));
    ctx.d.control(&ctx.host, ctx.c, Vek::GPGPU::DriverQuery::HookUserWord, 0, &asked);
    // Two failures need two approvals: the hook answers yes, the second try fails, the hook is
    // asked again and the third try succeeds. The size it gets is 8 x 4 pixels of 16 bytes, 512.
    CL::failNextAllocations(2);
    void *third = ctx.d.createImage(&ctx.host, ctx.c, Rect{0, 0, 8, 4}, f, 2);
    EXPECT_EQ(asked.calls, 2);
    EXPECT_EQ(asked.bytes, 8u * 4 * 16);
    // The failure counter is not tied to this context, so it is reset before anything else
    // allocates.
    CL::failNextAllocations(0);
    for (void *m : {other, third})
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
    // The two images freed above may have been parked; only after this call must the byte count be
    // zero.
    ctx.d.releasePooled(&ctx.host, ctx.c);
    EXPECT_EQ(pool.bytes(), 0u);
}

// What the host's supplying hooks hand over is adopted, and given back to the right disposer
// when the driver lets the object go; a hook that supplies nothing fails the allocation.
struct Supplies {
    // Shared state of the hooks below, reached through the user word. The context has to be filled
    // in before the first allocation, because the suppliers create their objects in it.
    cl_context context = nullptr;
    int supplied = 0, disposed = 0;
    // What the last disposal received, kept to compare with what the supplier handed over.
    void *disposedRecord[2] = {nullptr, nullptr};
    void *disposedResult = nullptr;
    // Two ways for the image supplier to fail: a null return or an exception.
    bool nothing = false, throws = false;
};

// Fills record[0] with the OpenCL image and returns a non-null result as the sign of success. Null
// means nothing was supplied. The call is counted before either failure, so a failing call counts
// too.
void *supplyImage(Vek::GPGPU::Host *, void *, const Rect &rect, const PixelFormat &, int, void *record[2], void *user) {
    auto *s = static_cast<Supplies *>(user);
    ++s->supplied;
    if (s->throws)
        throw std::runtime_error("no");
    if (s->nothing)
        return nullptr;
    const cl_image_format f{CL_RGBA, CL_FLOAT};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(rect.width());
    desc.image_height = static_cast<size_t>(rect.height());
    cl_int status = CL_SUCCESS;
    record[0] = Vek::GPGPU::OpenCL::cl().createImage(s->context, CL_MEM_READ_WRITE, &f, &desc, nullptr, &status);
    // This word and the returned one are arbitrary markers: the driver has to keep them and pass
    // them to the disposer unchanged.
    record[1] = reinterpret_cast<void *>(std::uintptr_t{0x1234});
    return reinterpret_cast<void *>(std::uintptr_t{0x77});
}

// For a buffer, record[1] carries the row stride as a pointer-sized integer. The 4096 bytes are
// far more than the 320 that 20 float pixels need, so the test can tell whether the driver took
// over this stride.
void *supplyBuffer(Vek::GPGPU::Host *, void *, const Rect &rect, const PixelFormat &, int, int, void *record[2],
                   void *user) {
    auto *s = static_cast<Supplies *>(user);
    ++s->supplied;
    cl_int status = CL_SUCCESS;
    const std::intptr_t stride = 4096;
    record[0] = Vek::GPGPU::OpenCL::cl().createBuffer(s->context, CL_MEM_READ_WRITE,
                                                      static_cast<size_t>(stride * rect.height()), nullptr, &status);
    record[1] = reinterpret_cast<void *>(stride);
    return reinterpret_cast<void *>(std::uintptr_t{0x99});
}

// Ends the reference the supplier created. Ownership therefore returns to the hooks here.
void dispose(Vek::GPGPU::Host *, void *, void *record[2], void *result, void *user) {
    auto *s = static_cast<Supplies *>(user);
    ++s->disposed;
    s->disposedRecord[0] = record[0];
    s->disposedRecord[1] = record[1];
    s->disposedResult = result;
    Vek::GPGPU::OpenCL::cl().releaseMemObject(static_cast<cl_mem>(record[0]));
}

TEST_F(OpenCLMemory, HostHooksSupplyAndDisposeDeviceMemory) {
    namespace Q = Vek::GPGPU::DriverQuery;
    const PixelFormat f = format(4, 5, 27);
    const Rect r{0, 0, 20, 10};
    {
        Context ctx("config=test");
        // Declared after ctx and so destroyed before it: objects supplied through s must be
        // released before this scope ends, or the disposer would be called with a dead user word.
        Supplies s;
        s.context = ctx.record().context;
        ctx.d.control(&ctx.host, ctx.c, Q::HookUserWord, 0, &s);
        ctx.d.control(&ctx.host, ctx.c, Q::ImageSupplier, 0, reinterpret_cast<void *>(&supplyImage));
        ctx.d.control(&ctx.host, ctx.c, Q::ImageDisposer, 0, reinterpret_cast<void *>(&dispose));
        // PoCL cannot view buffers as images, so the buffer supplier is never asked here.
        ctx.d.control(&ctx.host, ctx.c, Q::BufferSupplier, 0, reinterpret_cast<void *>(&supplyBuffer));
        auto *m = static_cast<CLMemory *>(ctx.d.createImage(&ctx.host, ctx.c, r, f, 2));
        EXPECT_EQ(s.supplied, 1);
        EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, Info::ObjectSourceKind, nullptr),
                  Vek::GPGPU::SourceKind::ClImage);
        void *image = m->object;
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
        EXPECT_EQ(s.disposed, 0) << "parked for reuse first";
        // Emptying the pool triggers the disposer, and it also matters for the loop below: a
        // parked image would satisfy the same request without asking the supplier.
        ctx.d.releasePooled(&ctx.host, ctx.c);
        EXPECT_EQ(s.disposed, 1);
        EXPECT_EQ(s.disposedRecord[0], image);
        EXPECT_EQ(s.disposedRecord[1], reinterpret_cast<void *>(std::uintptr_t{0x1234}));
        EXPECT_EQ(s.disposedResult, reinterpret_cast<void *>(std::uintptr_t{0x77}));
        // The first pass returns null, the second throws. The driver turns both into the same
        // allocation error, so the hook's own exception type does not reach the caller.
        for (const bool throws : {false, true}) {
            s.nothing = !throws;
            s.throws = throws;
            const std::uint64_t bytes = ctx.record().pool.bytes();
            try {
                ctx.d.createImage(&ctx.host, ctx.c, r, f, 2);
                ADD_FAILURE() << "allocated";
            } catch (const Vek::Exception &e) {
                EXPECT_STREQ(e.what(), "OpenCL error: CL_MEM_OBJECT_ALLOCATION_FAILURE");
            }
            // A failed request must leave no trace, neither bytes counted in the pool nor a record
            // in the object list.
            EXPECT_EQ(ctx.record().pool.bytes(), bytes);
            EXPECT_TRUE(ctx.record().memoryObjects.empty());
        }
    }
    // The image context is gone by now; the one created next is built without image support, so it
    // asks the buffer supplier.
    withoutImages();
    Context ctx("config=test image=no");
    Supplies s;
    s.context = ctx.record().context;
    ctx.d.control(&ctx.host, ctx.c, Q::HookUserWord, 0, &s);
    ctx.d.control(&ctx.host, ctx.c, Q::BufferSupplier, 0, reinterpret_cast<void *>(&supplyBuffer));
    ctx.d.control(&ctx.host, ctx.c, Q::BufferDisposer, 0, reinterpret_cast<void *>(&dispose));
    auto *m = static_cast<CLMemory *>(ctx.d.createImage(&ctx.host, ctx.c, r, f, 2));
    EXPECT_EQ(s.supplied, 1);
    EXPECT_EQ(m->kind, Kind::Buffer);
    // The stride is the supplier's, not one computed from the width.
    EXPECT_EQ(m->rowBytes, 4096);
    EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, Info::ObjectSourceKind, nullptr),
              Vek::GPGPU::SourceKind::ClBufferWithStride);
    // The supplied buffer holds pixels like the driver's own.
    const auto pixels = noise(20 * 10 * 16, 3);
    std::vector<std::uint8_t> back(pixels.size());
    // Host rows are packed at 20 x 16 = 320 bytes while the device rows are 4096 apart, so both
    // copies have to convert between strides.
    void *in = ctx.d.createHostMemory(&ctx.host, ctx.c, r, f, const_cast<std::uint8_t *>(pixels.data()), 320);
    void *out = ctx.d.createHostMemory(&ctx.host, ctx.c, r, f, back.data(), 320);
    ctx.d.copy(&ctx.host, ctx.c, r, r, in, m);
    ctx.d.copy(&ctx.host, ctx.c, r, r, m, out);
    // No wait is needed before reading, as this context is synchronous.
    EXPECT_EQ(back, pixels);
    for (void *h : {in, out})
        ctx.d.freeMemory(&ctx.host, ctx.c, h);
    ctx.d.freeMemory(&ctx.host, ctx.c, m);
    ctx.d.releasePooled(&ctx.host, ctx.c);
    // Again the disposer runs once the pool is emptied, and it gets the buffer supplier's own
    // result.
    EXPECT_EQ(s.disposed, 1);
    EXPECT_EQ(s.disposedResult, reinterpret_cast<void *>(std::uintptr_t{0x99}));
}

// Device objects from outside are adopted by kind: images, buffers with or without a stride,
// buffers to be viewed as images (plain buffers where the device cannot view them), another
// memory object whose device objects and events are shared, and a surface whose pixels the
// host and the device share. OpenGL objects are not adopted here; unknown kinds are declined.
TEST_F(OpenCLMemory, AdoptsDeviceObjectsBySourceKind) {
    namespace SK = Vek::GPGPU::SourceKind;
    namespace CL = Vek::GPGPU::OpenCL;
    // Asynchronous, so that writes leave events the shared object can be checked for.
    Context ctx("config=test async=1");
    const PixelFormat f = format(4, 0, 27);
    const Rect r{0, 0, 16, 8};
    cl_int status = CL_SUCCESS;
    // Large enough for each buffer case below: eight rows of 1024 bytes at the widest stride.
    cl_mem buffer = CL::cl().createBuffer(ctx.record().context, CL_MEM_READ_WRITE, 8 * 1024, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    const cl_image_format rgba{CL_RGBA, CL_UNORM_INT8};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 16;
    desc.image_height = 8;
    cl_mem image = CL::cl().createImage(ctx.record().context, CL_MEM_READ_WRITE, &rgba, &desc, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    // An image is passed as a two-word record with the object first; a buffer with stride puts its
    // stride in the second word, while a plain buffer is passed directly.
    void *imageRecord[2] = {image, nullptr};
    void *strided[2] = {buffer, reinterpret_cast<void *>(std::intptr_t{1024})};
    // memoryKind is what the object becomes and storedKind the source kind it reports later.
    // Without a given stride, 16 pixels round up to 32 of 4 bytes, 128 per row; the image reports
    // an unrounded 64.
    const struct {
        const char *name;
        void *source;
        int kind, memoryKind, storedKind;
        std::int32_t rowBytes;
    } cases[] = {
        {"image", imageRecord, SK::ClImage, Kind::Image, SK::ClImage, 64},
        {"buffer", buffer, SK::ClBuffer, Kind::Buffer, SK::ClBuffer, 32 * 4},
        {"buffer with stride", strided, SK::ClBufferWithStride, Kind::Buffer, SK::ClBufferWithStride, 1024},
        {"buffer as image", buffer, SK::ClBufferAsImage, Kind::Buffer, SK::ClBuffer, 32 * 4},
        {"buffer with stride as image", strided, SK::ClBufferWithStrideAsImage, Kind::Buffer, SK::ClBufferWithStride,
         1024},
    };
    for (const auto &k : cases) {
        auto *m = static_cast<CLMemory *>(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, f, k.source, k.kind, 2));
        ASSERT_NE(m, nullptr) << k.name;
        EXPECT_EQ(m->kind, k.memoryKind) << k.name;
        EXPECT_EQ(ctx.d.memoryInfo(&ctx.host, ctx.c, m, Info::ObjectSourceKind, nullptr), k.storedKind) << k.name;
        EXPECT_EQ(m->rowBytes, k.rowBytes) << k.name;
        EXPECT_EQ(m->object, k.memoryKind == Kind::Image ? image : buffer) << k.name;
        // Freeing gives up only the driver's hold: the same buffer serves four cases in turn and
        // is released by the test at the end.
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
    }
    EXPECT_TRUE(ctx.record().memoryObjects.empty());
    // OpenGL kinds raise an error, unlike the kinds in the next loop, which yield null without
    // one.
    for (const int kind : {SK::GlTexture, SK::GlBuffer, SK::GlRenderbuffer}) {
        try {
            ctx.d.createSharedMemory(&ctx.host, ctx.c, r, f, imageRecord, kind, 2);
            ADD_FAILURE() << "adopted kind " << kind;
        } catch (const Vek::Exception &e) {
            EXPECT_STREQ(e.what(), "OpenCL error: CL_INVALID_GL_OBJECT");
        }
    }
    for (const int kind : {int{SK::None}, int{SK::GlScreenDrawable}, int{SK::GlContextDrawable}, 12, 13, 15})
        EXPECT_EQ(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, f, imageRecord, kind, 2), nullptr) << kind;
    // An image source cannot be null, whereas a null source of kind ClBuffer asks for a new
    // buffer.
    EXPECT_EQ(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, f, nullptr, SK::ClImage, 2), nullptr);

    // Another object's device objects and events: a write through one is waited for
    // through the other.
    const auto pixels = noise(16 * 8 * 4, 9);
    void *in = ctx.d.createHostMemory(&ctx.host, ctx.c, r, f, const_cast<std::uint8_t *>(pixels.data()), 64);
    auto *original = static_cast<CLMemory *>(ctx.d.createImage(&ctx.host, ctx.c, r, f, 2));
    ctx.d.copy(&ctx.host, ctx.c, r, r, in, original);
    // The empty rectangle and format are ignored for this kind; both objects use the original's
    // geometry, as the width of 16 shows.
    auto *shared = static_cast<CLMemory *>(
        ctx.d.createSharedMemory(&ctx.host, ctx.c, Rect{}, PixelFormat{}, original, SK::SharedMemory, 2));
    EXPECT_EQ(shared->object, original->object);
    EXPECT_EQ(shared->rect.width(), 16);
    Vek::GPGPU::EventRecord a, b;
    ctx.d.memoryInfo(&ctx.host, ctx.c, original, Info::LastWriteEvent, &a);
    ctx.d.memoryInfo(&ctx.host, ctx.c, shared, Info::LastWriteEvent, &b);
    EXPECT_NE(a.event, nullptr);
    EXPECT_EQ(a.event, b.event);
    std::vector<std::uint8_t> back(pixels.size());
    void *out = ctx.d.createHostMemory(&ctx.host, ctx.c, r, f, back.data(), 64);
    ctx.d.copy(&ctx.host, ctx.c, r, r, shared, out);
    // The copy into out may still be running, so back is compared only after this wait.
    ctx.d.memoryFlag(&ctx.host, ctx.c, shared, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
    EXPECT_EQ(back, pixels);
    // The shared record can go first; the original keeps its device object.
    ctx.d.freeMemory(&ctx.host, ctx.c, shared);
    EXPECT_NE(original->object, nullptr);

    // A surface: the device reads the host's pixels where they are.
    std::vector<std::uint8_t> surfacePixels = noise(16 * 8 * 4, 10);
    Vek::GPGPU::SurfacePlane plane{surfacePixels.data(), 64};
    auto *surface = static_cast<CLMemory *>(ctx.d.createSharedMemory(&ctx.host, ctx.c, r, f, &plane, SK::Surface, 2));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->kind, Kind::Image);
    ctx.d.copy(&ctx.host, ctx.c, r, r, surface, out);
    ctx.d.memoryFlag(&ctx.host, ctx.c, surface, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
    EXPECT_EQ(back, surfacePixels);
    // The first two are cast so that the list has a single element type.
    for (void *m : {static_cast<void *>(surface), static_cast<void *>(original), in, out})
        ctx.d.freeMemory(&ctx.host, ctx.c, m);
    // The test created these two objects, so their last references are its own to release after
    // the driver's records are gone.
    CL::cl().releaseMemObject(buffer);
    CL::cl().releaseMemObject(image);
    EXPECT_NO_THROW(ctx.d.flush(&ctx.host, ctx.c));
}

} // namespace
