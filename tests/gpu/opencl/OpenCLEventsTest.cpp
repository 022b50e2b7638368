/*
 * Runs one fifty-stage kernel chain through a synchronous and an asynchronous OpenCL context and
 * demands byte-identical buffers, so a dependency lost by the event tracking shows up as changed
 * pixels. runChain builds its own host, context, program and device objects, drives the stages and
 * returns the pixels it read back in a ChainResult, which the first test compares. The second test
 * runs a single stage for each option string and checks the reported run time. The fixture settles
 * the device settings before a context is created, and the tests free memory objects and programs
 * before they destroy the context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace {

using Vek::Test::removeDeviceFile;
using Vek::Test::withoutImages;

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::CLMemory;
using Vek::GPGPU::EventRecord;
using Vek::GPGPU::openCLDriver;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace Query = Vek::GPGPU::DriverQuery;

// A block is an opaque pointer to a heap vector, not to its bytes: pixels are reached through
// address(), and free() must get the block itself because it deletes the vector.
class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// The value goes into the integer member of the first slot, and type 5 goes with it; the float
// argument k is built with type 1 instead.
KernelArgument intArgument(const char *name, int value) {
    KernelArgument a;
    a.name = name;
    a.type = 5;
    a.values[0].i = value;
    return a;
}

// Each stage reads its source and the shared input, and both reads and rewrites the side
// input: an out-of-order queue that ran a stage before the one it depends on, or a write
// before the reads it must follow, leaves other values behind.
const char *kStage = "__kernel void kmain(__global float4 *dst, int4 dB, int dP,\n"
                     "                    __global float4 *side, int4 sB, int sP,\n"
                     "                    __global const float4 *src, int4 cB, int cP,\n"
                     "                    __global const float4 *shared, int4 hB, int hP, float k) {\n"
                     "    int x = get_global_id(0), y = get_global_id(1);\n"
                     "    if (x >= dB.z - dB.x || y >= dB.w - dB.y) return;\n"
                     "    float4 a = src[y * cP + x], s = shared[y * hP + x], t = side[y * sP + x];\n"
                     "    side[y * sP + x] = t * 0.5f + a;\n"
                     "    dst[y * dP + x] = a * k + s - t;\n"
                     "}\n";

// Pixels of four device objects after the chain, in rows without padding, plus whether a still
// carried an event for its last write before the readback.
struct ChainResult {
    std::vector<float> a, b, side, snapshot;
    bool carriedEvents = false;
};

// Fifty stages ping-pong between two buffers; a device copy takes a snapshot every tenth
// stage, a clear wipes part of one buffer and new pixels replace the shared input halfway.
ChainResult runChain(const char *options) {
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
    void *program = d.buildProgram(&host, c, kStage, nullptr, nullptr, nullptr);
    const Rect rect{3, -2, 259, 62}; // 256 x 64
    PixelFormat f;
    f.type = 5;
    f.flags = 0;
    const std::size_t n = 256 * 64 * 4;
    // Bytes per row: 256 pixels of four floats make 4096, so the host rows are packed and 64 of
    // them fill the n = 65536 floats.
    const std::int64_t stride = 256 * 16;
    // The fixed seed gives both runs the same input; without it, comparing their results would
    // mean nothing.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> first(n), sharedFirst(n), sharedLater(n);
    for (auto *v : {&first, &sharedFirst, &sharedLater})
        for (float &x : *v)
            x = value(gen);
    const auto device = [&] { return d.createImage(&host, c, rect, f, 2); };
    const auto hostObject = [&](std::vector<float> &pixels) {
        return d.createHostMemory(&host, c, rect, f, pixels.data(), stride);
    };
    void *a = device(), *b = device(), *side = device(), *shared = device(), *snapshot = device();
    std::vector<void *> hostObjects;
    // The host object is kept until the end instead of being freed here, because an asynchronous
    // copy may still be reading its pixels when the call returns.
    const auto upload = [&](std::vector<float> &pixels, void *to) {
        hostObjects.push_back(hostObject(pixels));
        d.copy(&host, c, rect, rect, hostObjects.back(), to);
    };
    upload(first, a);
    upload(first, side);
    upload(sharedFirst, shared);
    // The snapshot copies below name at most 48 of the 64 rows, so this clear gives the remaining
    // rows defined content that can be compared.
    d.clear(&host, c, rect, snapshot);
    for (int stage = 0; stage < 50; ++stage) {
        // Even stages read a and write b, odd ones the reverse, so each stage after the first
        // needs the result of the one before; stage 49 writes a.
        void *src = stage % 2 == 0 ? a : b, *dst = stage % 2 == 0 ? b : a;
        // The side input is marked as written both ways the protocol allows.
        const KernelArgument args[] = {{"k", 1, {{0.75f}}},
                                       stage % 2 == 0 ? intArgument("outputs", 2) : intArgument("writemask", 1),
                                       KernelArgument{}};
        // The order follows the kernel's parameters after dst. The side input stands first: with
        // outputs 2 it counts as the second output after dst, with writemask 1 bit 0 selects it.
        void *inputs[] = {side, src, shared};
        d.runProgram(&host, c, program, rect, dst, inputs, 3, args, nullptr);
        // Stages 9, 19, 29, 39 and 49 are odd, so dst is a. The second rectangle grows through 16,
        // 24, 32, 40 and 48 rows, and a copy must have read a before a later stage overwrites it.
        if (stage % 10 == 9)
            d.copy(&host, c, rect, Rect{rect.x0, rect.y0, rect.x1, rect.y0 + 16 + stage / 10 * 8}, dst, snapshot);
        // Stages 0 to 24 must see sharedFirst and stages 25 to 49 sharedLater, so this write has
        // to wait for the reads already queued.
        if (stage == 24)
            upload(sharedLater, shared);
        // Stage 31 wrote a and stage 32 reads it; the clear has to fall between the two.
        if (stage == 31)
            d.clear(&host, c, Rect{10, 0, 40, 30}, dst);
    }
    ChainResult r;
    EventRecord last;
    // Asked before the readback, while the last write to a is still that of stage 49.
    d.memoryInfo(&host, c, a, Vek::GPGPU::MemoryInfo::LastWriteEvent, &last);
    r.carriedEvents = last.event != nullptr;
    for (auto [from, to] : {std::pair{a, &r.a}, {b, &r.b}, {side, &r.side}, {snapshot, &r.snapshot}}) {
        // The filler marks floats the readback did not reach; the test counts what is left of it.
        to->assign(n, -99.0f);
        void *back = hostObject(*to);
        d.copy(&host, c, rect, rect, from, back);
        // The copy to the host may still be running, so the wait comes before back is freed and
        // before the caller reads the vector.
        d.memoryFlag(&host, c, from, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
        d.freeMemory(&host, c, back);
    }
    for (void *m : hostObjects)
        d.freeMemory(&host, c, m);
    for (void *m : {a, b, side, shared, snapshot})
        d.freeMemory(&host, c, m);
    d.freeProgram(&host, c, program);
    d.flush(&host, c);
    d.destroyContext(&host, c);
    return r;
}

class OpenCLEvents : public ::testing::Test {
protected:
    // The removal comes first so that withoutImages does not start from settings left by another
    // test; both must precede createContext.
    void SetUp() override {
        removeDeviceFile();
        withoutImages();
    }
    void TearDown() override { removeDeviceFile(); }
};

TEST_F(OpenCLEvents, AsyncPingPongChainEqualsTheSyncRun) {
    {
        // The asynchronous context really has an out-of-order queue, so only events order it.
        HeapHost host;
        void *c = openCLDriver().createContext(&host, nullptr, nullptr, nullptr, 0, "config=test image=no async=1");
        EXPECT_EQ(openCLDriver().query(&host, c, Query::Asynchronous, nullptr), 1);
        cl_command_queue_properties properties = 0;
        ASSERT_EQ(Vek::GPGPU::OpenCL::cl().getCommandQueueInfo(static_cast<CLDriverContext *>(c)->queue,
                                                               CL_QUEUE_PROPERTIES, sizeof(properties), &properties,
                                                               nullptr),
                  CL_SUCCESS);
        EXPECT_NE(properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, 0u);
        openCLDriver().destroyContext(&host, c);
    }
    const ChainResult sync = runChain("config=test image=no");
    const ChainResult async = runChain("config=test image=no async=1");
    // Without this pair of checks, two runs that were both synchronous would also give equal
    // pixels and pass.
    EXPECT_FALSE(sync.carriedEvents);
    EXPECT_TRUE(async.carriedEvents);
    ASSERT_EQ(sync.a.size(), async.a.size());
    // Bytes are compared, not float values, so there is no tolerance. Once the two vectors match,
    // counting the filler in the synchronous one covers both.
    for (auto [s, a, name] : {std::tuple{&sync.a, &async.a, "a"},
                              {&sync.b, &async.b, "b"},
                              {&sync.side, &async.side, "side"},
                              {&sync.snapshot, &async.snapshot, "snapshot"}}) {
        EXPECT_EQ(std::memcmp(s->data(), a->data(), s->size() * sizeof(float)), 0) << name;
        EXPECT_EQ(std::count(s->begin(), s->end(), -99.0f), 0) << name << " was read back whole";
    }
}

// With "profiling=" a run is timed on the device and query RunTiming answers its duration; without
// it the answer stays untouched, in either queue mode.
TEST_F(OpenCLEvents, ProfiledRunsReportTheirDuration) {
    for (const char *options :
         {"config=test image=no profiling=1", "config=test image=no profiling=1 async=1", "config=test image=no"}) {
        HeapHost host;
        const auto &d = openCLDriver();
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
        const bool profiled = static_cast<CLDriverContext *>(c)->queueProfiling;
        EXPECT_EQ(profiled, std::string(options).find("profiling") != std::string::npos) << options;
        void *program = d.buildProgram(&host, c, kStage, nullptr, nullptr, nullptr);
        PixelFormat f;
        f.type = 5;
        const Rect rect{0, 0, 64, 64};
        void *m[4];
        // Clearing gives the kernel defined input. m[0] is the destination; m[1], m[2] and m[3]
        // serve as side, src and shared.
        for (void *&x : m) {
            x = d.createImage(&host, c, rect, f, 2);
            d.clear(&host, c, rect, x);
        }
        const KernelArgument args[] = {{"k", 1, {{0.5f}}}, intArgument("outputs", 2), KernelArgument{}};
        void *inputs[] = {m[1], m[2], m[3]};
        d.runProgram(&host, c, program, rect, m[0], inputs, 3, args, nullptr);
        // Starting at -1 shows that the query writes an answer in both cases: above zero when the
        // queue is profiled, exactly 0 when it is not.
        float seconds = -1.0f;
        EXPECT_EQ(d.query(&host, c, Query::RunTiming, &seconds), 1);
        if (profiled)
            EXPECT_GT(seconds, 0.0f) << options;
        else
            EXPECT_EQ(seconds, 0.0f) << options;
        for (void *x : m)
            d.freeMemory(&host, c, x);
        d.freeProgram(&host, c, program);
        EXPECT_NO_THROW(d.flush(&host, c));
        d.destroyContext(&host, c);
    }
}

} // namespace
