#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLRun.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/Exception.h"

namespace {

using Vek::GPGPU::CLMemory;
using Vek::GPGPU::OpenCL_Program;
using Vek::GPGPU::openCLDriver;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace CL = Vek::GPGPU::OpenCL;
namespace Use = Vek::GPGPU::UseCode;

KernelArgument ints(const char *name, std::vector<int> values) {
    KernelArgument a;
    a.name = name;
    a.type = 4 + static_cast<int>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        a.values[i].i = values[i];
    return a;
}

TEST(OpenCLWorkSizes, FollowThePreferredMultipleAndTheLimits) {
    const struct {
        const char *name;
        Rect work;
        std::uint64_t multiple, kernelLimit, groupLimit;
        std::array<std::uint64_t, 3> itemLimits, compile;
        std::vector<KernelArgument> args;
        std::array<std::uint64_t, 3> global, local;
    } cases[] = {
        {"1080p", Rect{0, 0, 1920, 1080}, 32, 256, 1024, {1024, 1024, 64}, {0, 0, 0}, {}, {1920, 1088, 1}, {32, 8, 1}},
        {"narrow", Rect{0, 0, 100, 1}, 32, 256, 1024, {1024, 1024, 64}, {0, 0, 0}, {}, {128, 32, 1}, {32, 8, 1}},
        {"given global",
         Rect{0, 0, 200, 1000},
         32,
         256,
         1024,
         {1024, 1024, 64},
         {0, 0, 0},
         {ints("global", {100, 1000})},
         {100, 1024, 1},
         {1, 32, 1}},
        {"required",
         Rect{0, 0, 17, 3},
         32,
         256,
         1024,
         {1024, 1024, 64},
         {32, 4, 1},
         {ints("local", {8, 8})},
         {32, 4, 1},
         {32, 4, 1}},
        {"one pixel", Rect{5, 5, 6, 6}, 32, 256, 1024, {1024, 1024, 64}, {0, 0, 0}, {}, {32, 32, 1}, {32, 8, 1}},
        {"small device", Rect{0, 0, 4097, 1}, 16, 0, 64, {16, 2, 1}, {0, 0, 0}, {}, {4112, 16, 1}, {16, 2, 1}},
    };
    for (const auto &c : cases) {
        OpenCL_Program p;
        p.preferredMultiple = c.multiple;
        p.kernelWorkGroupSize = c.kernelLimit;
        p.compileWorkGroupSize = c.compile;
        std::vector<KernelArgument> args = c.args;
        args.push_back(KernelArgument{});
        const auto s = CL::chooseWorkSizes(c.work, p, c.groupLimit, c.itemLimits, args.data());
        EXPECT_EQ(s.global, c.global) << c.name;
        EXPECT_EQ(s.local, c.local) << c.name;
    }
    OpenCL_Program p;
    p.kernelWorkGroupSize = 128;
    const KernelArgument tooWide[] = {ints("local", {256, 1}), KernelArgument{}};
    try {
        CL::chooseWorkSizes(Rect{0, 0, 512, 4}, p, 1024, {1024, 1024, 64}, tooWide);
        FAIL() << "accepted";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: Invalid work group size (256,1,0) > CL_KERNEL_WORK_GROUP_SIZE (128)");
    }
}

class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

const char *kScale = "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src,\n"
                     "                    int4 srcBounds, float gain) {\n"
                     "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                     "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                     "    float4 v = read_imagef(src, p + dstBounds.xy - srcBounds.xy);\n"
                     "    write_imagef(dst, p, v * gain);\n"
                     "}\n";

// Host pixels go up, a program scales them by a named float into an output image, and the
// output comes back equal to the same product on the CPU, in both queue modes and for odd
// sizes.
TEST(OpenCLRun, ScalesImagesLikeTheCpu) {
    for (const char *options : {"config=test", "config=test async=1"}) {
        HeapHost host;
        const auto &d = openCLDriver();
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
        void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);
        for (const Rect rect : {Rect{0, 0, 1, 1}, Rect{-4, 7, 13, 10}, Rect{0, 0, 4097, 1}}) {
            for (const int type : {0, 5}) {
                PixelFormat f;
                f.type = type;
                f.flags = 0;
                const std::size_t w = rect.width(), h = rect.height(), n = w * h * 4;
                std::vector<std::uint8_t> bytes(n * PixelFormat::sampleBytes(type));
                const float gain = type == 0 ? 2.0f : 0.75f;
                for (std::size_t i = 0; i < n; ++i) {
                    if (type == 0)
                        bytes[i] = static_cast<std::uint8_t>((i * 37) % 128);
                    else {
                        const float v = static_cast<float>(i % 1000) * 0.37f - 100.0f;
                        std::memcpy(&bytes[i * 4], &v, 4);
                    }
                }
                const std::int64_t stride = static_cast<std::int64_t>(bytes.size() / h);
                void *in = d.createHostMemory(&host, c, rect, f, bytes.data(), stride);
                d.upload(&host, c, in, Use::DeviceRead);
                void *out = d.createImage(&host, c, rect, f, 2);
                const KernelArgument args[] = {{"gain", 1, {{gain}}}, KernelArgument{}};
                void *inputs[] = {in};
                EXPECT_EQ(d.runProgram(&host, c, program, rect, out, inputs, 1, args, nullptr), 0);
                d.upload(&host, c, out, Use::BackToHost);
                const auto *o = static_cast<CLMemory *>(out);
                for (std::size_t y = 0; y < h; ++y)
                    for (std::size_t x = 0; x < w * 4; ++x) {
                        const std::size_t i = y * w * 4 + x;
                        const auto *row = static_cast<const std::uint8_t *>(o->pixels) + y * o->rowBytes;
                        if (type == 0) {
                            ASSERT_EQ(row[x], bytes[i] * 2) << options << " " << w << "x" << h << " at " << i;
                        } else {
                            float got = 0, v = 0;
                            std::memcpy(&got, row + x * 4, 4);
                            std::memcpy(&v, &bytes[i * 4], 4);
                            ASSERT_EQ(got, v * gain) << options << " " << w << "x" << h << " at " << i;
                        }
                    }
                d.freeMemory(&host, c, out);
                d.freeMemory(&host, c, in);
            }
        }
        d.freeProgram(&host, c, program);
        EXPECT_NO_THROW(d.flush(&host, c));
        d.destroyContext(&host, c);
    }
}

TEST(OpenCLRun, RefusesUnsafeMemoryUses) {
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test");
    void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);
    const Rect rect{0, 0, 8, 8};
    PixelFormat f;
    void *image = d.createImage(&host, c, rect, f, 2);
    void *readOnly = d.createImage(&host, c, rect, f, 0);
    void *writeOnly = d.createImage(&host, c, rect, f, 1);
    const KernelArgument gain[] = {{"gain", 1, {{1.0f}}}, KernelArgument{}};
    const KernelArgument written[] = {{"gain", 1, {{1.0f}}}, ints("outputs", {2}), KernelArgument{}};
    const struct {
        void *output, *input;
        const KernelArgument *args;
        const char *text;
    } cases[] = {
        {readOnly, image, gain, "Driver_OpenCL_RunProgram: output is read-only"},
        {image, nullptr, gain, "Driver_OpenCL_RunProgram: missing input"},
        {image, image, gain, "Driver_OpenCL_RunProgram: output is an input"},
        {writeOnly, readOnly, written, "Driver_OpenCL_RunProgram: input is read-only"},
        {image, writeOnly, gain, "Driver_OpenCL_RunProgram: input is write-only"},
    };
    for (const auto &k : cases) {
        void *inputs[] = {k.input};
        try {
            d.runProgram(&host, c, program, rect, k.output, inputs, 1, k.args, nullptr);
            ADD_FAILURE() << "ran: " << k.text;
        } catch (const Vek::Exception &e) {
            EXPECT_STREQ(e.what(), k.text);
        }
    }
    void *inputs[] = {image};
    EXPECT_EQ(d.runProgram(&host, c, program, Rect{}, image, inputs, 1, gain, nullptr), 0);
    for (void *m : {image, readOnly, writeOnly})
        d.freeMemory(&host, c, m);
    d.freeProgram(&host, c, program);
    d.destroyContext(&host, c);
}

} // namespace
