/*
 * Runs small kernels through the driver on an OpenCL device and compares the pixels with values
 * worked out on the CPU. A typical test wraps host bytes as memory, uploads or copies them to the
 * device, runs a program into an output image and brings that back before comparing. HeapHost
 * supplies the host blocks, so it has to outlive the context. Programs, memory and context are
 * opaque pointers that the tests free themselves, the context last. Other tests check the chosen
 * work sizes, stored binaries, overlapping runs and refused arguments.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/GpuHost.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLProgramCache.h"
#include "gpu/opencl/CLRun.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "support/ClBufferPixels.h"

namespace {

using Vek::Test::removeDeviceFile;
using Vek::Test::withoutImages;

using Vek::GPGPU::CLMemory;
using Vek::GPGPU::OpenCL_Program;
using Vek::GPGPU::openCLDriver;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace CL = Vek::GPGPU::OpenCL;
namespace Use = Vek::GPGPU::UseCode;

// The type code follows the number of values: one int gives 5, two give 6. A float argument,
// written out by hand in the tests, has type 1.
KernelArgument ints(const char *name, std::vector<int> values) {
    KernelArgument a;
    a.name = name;
    a.type = 4 + static_cast<int>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        a.values[i].i = values[i];
    return a;
}

TEST(OpenCLWorkSizes, FollowThePreferredMultipleAndTheLimits) {
    // Without arguments both global sides round up to the preferred multiple: 1080 becomes 1088,
    // which is 34 * 32, although the local height of 8 already divides 1080. The local size takes
    // the multiple as its width and fills the kernel limit with its height, 256 / 32 = 8.
    const struct {
        const char *name;
        Rect work;
        // A kernelLimit of 0 does not cap anything: the small device works from its group limit of
        // 64, and the item limits then cut the local height from 64 / 16 = 4 to 2.
        std::uint64_t multiple, kernelLimit, groupLimit;
        // A compile size other than zero wins over a local argument: in the required case 32x4
        // replaces the requested 8x8, and the 17x3 rectangle grows to a single group of 32x4.
        std::array<std::uint64_t, 3> itemLimits, compile;
        // A global argument takes the place of the rectangle's size: with {100, 1000} the width of
        // 200 no longer matters, 100 is kept under a local width of 1, and 1000 goes up to 1024
        // under a local height of 32.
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
        // The list is passed without a count; a default-constructed entry marks its end, so
        // leaving it out would let the callee read past the array.
        args.push_back(KernelArgument{});
        const auto s = CL::chooseWorkSizes(c.work, p, c.groupLimit, c.itemLimits, args.data());
        EXPECT_EQ(s.global, c.global) << c.name;
        EXPECT_EQ(s.local, c.local) << c.name;
    }
    OpenCL_Program p;
    p.kernelWorkGroupSize = 128;
    // 256 * 1 work-items exceed the kernel's 128. The third number in the message is 0 because the
    // argument holds two values.
    const KernelArgument tooWide[] = {ints("local", {256, 1}), KernelArgument{}};
    try {
        CL::chooseWorkSizes(Rect{0, 0, 512, 4}, p, 1024, {1024, 1024, 64}, tooWide);
        FAIL() << "accepted";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: Invalid work group size (256,1,0) > CL_KERNEL_WORK_GROUP_SIZE (128)");
    }
}

// The block handle is the vector object, not its bytes, so address turns one into the other and
// free has to get the handle back, not the byte pointer.
class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// The global size is rounded up to whole groups, so work-items beyond the output return early:
// with a multiple of 32, a 1x1 output starts 32x32 of them. Writes count from the output's own
// corner, while reads go through the common plane, p + dstBounds.xy - srcBounds.xy. The read has
// no bounds check, so the input must cover the output.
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
        // The widths 1, 17 and 4097 are odd, so a work group of even width reaches past the
        // rectangle. The second one also starts at a negative x, which shows whether the origins
        // are subtracted rightly.
        for (const Rect rect : {Rect{0, 0, 1, 1}, Rect{-4, 7, 13, 10}, Rect{0, 0, 4097, 1}}) {
            for (const int type : {0, 5}) {
                PixelFormat f;
                f.type = type;
                f.flags = 0;
                const std::size_t w = rect.width(), h = rect.height(), n = w * h * 4;
                std::vector<std::uint8_t> bytes(n * PixelFormat::sampleBytes(type));
                // The 8-bit samples stop at 127, so a gain of 2 reaches at most 254 and does not
                // clamp, which allows an exact comparison.
                const float gain = type == 0 ? 2.0f : 0.75f;
                for (std::size_t i = 0; i < n; ++i) {
                    if (type == 0)
                        bytes[i] = static_cast<std::uint8_t>((i * 37) % 128);
                    else {
                        const float v = static_cast<float>(i % 1000) * 0.37f - 100.0f;
                        std::memcpy(&bytes[i * 4], &v, 4);
                    }
                }
                // The rows are packed, so the stride is the whole buffer divided by the number of
                // rows.
                const std::int64_t stride = static_cast<std::int64_t>(bytes.size() / h);
                void *in = d.createHostMemory(&host, c, rect, f, bytes.data(), stride);
                d.upload(&host, c, in, Use::DeviceRead);
                void *out = d.createImage(&host, c, rect, f, 2);
                const KernelArgument args[] = {{"gain", 1, {{gain}}}, KernelArgument{}};
                void *inputs[] = {in};
                EXPECT_EQ(d.runProgram(&host, c, program, rect, out, inputs, 1, args, nullptr), 0);
                // The comparison below reads host memory, so this has to come first; with async=1
                // the run may still be under way when runProgram returns.
                d.upload(&host, c, out, Use::BackToHost);
                const auto *o = static_cast<CLMemory *>(out);
                for (std::size_t y = 0; y < h; ++y)
                    for (std::size_t x = 0; x < w * 4; ++x) {
                        const std::size_t i = y * w * 4 + x;
                        // The rows of this host copy can be longer than the packed rows of the
                        // input, so they are found by rowBytes.
                        const auto *row = static_cast<const std::uint8_t *>(o->pixels) + y * o->rowBytes;
                        if (type == 0) {
                            ASSERT_EQ(row[x], bytes[i] * 2) << options << " " << w << "x" << h << " at " << i;
                        } else {
                            float got = 0, v = 0;
                            std::memcpy(&got, row + x * 4, 4);
                            std::memcpy(&v, &bytes[i * 4], 4);
                            // The device does one multiplication per sample, which has to round as
                            // the CPU's float product does; no tolerance is allowed.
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

// Scales colour by a named float and keeps alpha, so that a channel order taken the wrong way
// round shows. Without image objects the same text reads and writes buffers of the variant's
// sample type.
const char *kColourScale =
    "#ifdef FAKE_IMAGE_SUPPORT\n" VEK_TEST_CL_BUFFER_PIXELS
    "__kernel void kmain(__global Pixel *dst, int4 dstBounds, int dstPitch, __global const Pixel *src,\n"
    "                    int4 srcBounds, int srcPitch, float gain) {\n"
    "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
    "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
    "    int2 q = p + dstBounds.xy - srcBounds.xy;\n"
    "    float4 v = LOAD(src[q.y * srcPitch + q.x]);\n"
    "    v.xyz *= gain;\n"
    "    dst[p.y * dstPitch + p.x] = STORE(v);\n"
    "}\n"
    "#else\n"
    "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src, int4 srcBounds,\n"
    "                    float gain) {\n"
    "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
    "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
    "    float4 v = read_imagef(src, p + dstBounds.xy - srcBounds.xy);\n"
    "    v.xyz *= gain;\n"
    "    write_imagef(dst, p, v);\n"
    "}\n"
    "#endif\n";

// Moves the exponent from a bias of 127 to one of 15, hence 112, and drops the low 13 mantissa
// bits. For -0.5 the exponent 126 becomes 14 and the result is 0xB800. It holds for zero and for
// values in the normal half range: the smallest step here, 1/64, has exponent 121, which becomes
// 9.
std::uint16_t halfBits(float v) {
    // Values of the test are small multiples of 1/64, exact in half precision.
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    // Zero has exponent 0, from which 112 cannot be taken, so the sign bit is just moved down:
    // -0.0 gives 0x8000.
    if (v == 0.0f)
        return static_cast<std::uint16_t>(b >> 16);
    const std::uint32_t sign = b >> 31, exponent = (b >> 23) & 255, mantissa = b & 0x7fffff;
    return static_cast<std::uint16_t>(sign << 15 | (exponent - 112) << 10 | mantissa >> 13);
}

// The inverse of halfBits for the values it accepts: 0xB800 gives back -0.5. A half with exponent
// 0 becomes a signed zero whatever its mantissa.
float halfValue(std::uint16_t h) {
    const std::uint32_t sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    const std::uint32_t b = exponent == 0 ? sign << 31 : sign << 31 | (exponent + 112) << 23 | mantissa << 13;
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

// Host pixels go up, the program scales their colour by a named float, and the copy back
// into host memory of the same format equals the product worked out on the CPU.
TEST(OpenCLRun, RoundTripsEveryHostFormatThroughAProgram) {
    const struct Format {
        const char *name;
        // white goes into the format's max. Where it is not 0, the comparison at the end also
        // allows a difference of one step.
        int type, order, white;
        // Decides which samples the program must leave unscaled: the first of each four for argb8,
        // the last for the others.
        int alpha; // memory position of alpha
    } formats[] = {
        {"rgba8", 0, 27, 0, 3},           {"bgra8", 0, 147, 0, 3}, {"argb8", 0, 108, 0, 0},
        {"white 32768", 2, 27, 32768, 3}, {"float", 5, 27, 0, 3},  {"half", 4, 27, 0, 3},
    };
    const Rect rect{-5, 9, 12, 12}; // 17 x 3
    const std::size_t w = 17, h = 3, samples = w * h * 4;
    for (const bool images : {true, false}) {
        removeDeviceFile();
        if (!images)
            withoutImages();
        for (const char *mode : {"", " async=1"}) {
            HeapHost host;
            const auto &d = openCLDriver();
            const std::string options = std::string(images ? "config=test" : "config=test image=no") + mode;
            void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options.c_str());
            auto &record = *static_cast<Vek::GPGPU::CLDriverContext *>(c);
            // Stops here if the options did not bring about the wanted mode; the buffer half would
            // otherwise run with images again and still pass.
            ASSERT_EQ(record.ImageSupport, images);
            // With image objects this is an ordinary program. Without them the record is a
            // template, and the buffer branch of the text is used, whose pitches count pixels and
            // not bytes because they index Pixel pointers.
            void *program = d.buildProgram(&host, c, kColourScale, nullptr, nullptr, nullptr);
            for (const Format &t : formats) {
                // Without image objects the variants are the 8-bit and float RGBA ones.
                if (!images && (t.order != 27 || (t.type != 0 && t.type != 5)))
                    continue;
                SCOPED_TRACE(std::string(t.name) + (images ? " images" : " buffers") + mode);
                PixelFormat f;
                f.type = t.type;
                f.order = static_cast<std::uint8_t>(t.order);
                f.flags = 0;
                f.max = t.white;
                const int bytes = PixelFormat::sampleBytes(t.type);
                // The output starts as 0xA5, which is 165. No 8-bit sample expects that value,
                // since scaled ones are even and alpha stays at 127 or below, so a byte that the
                // copy back misses shows up.
                std::vector<std::uint8_t> in(samples * bytes), out(samples * bytes, 0xA5);
                std::vector<double> want(samples);
                for (std::size_t i = 0; i < samples; ++i) {
                    const bool alpha = i % 4 == static_cast<std::size_t>(t.alpha);
                    // 29 and 64 share no factor, so k takes each value from 0 to 63 once before it
                    // repeats, and neighbouring channels differ.
                    const int k = static_cast<int>((i * 29) % 64);
                    switch (t.type) {
                    case 0:
                        // The largest byte is 63 * 2 + 1 = 127, and twice that is 254, so the gain
                        // does not clamp.
                        in[i] = static_cast<std::uint8_t>(k * 2 + 1);
                        want[i] = alpha ? in[i] : in[i] * 2;
                        break;
                    case 2: {
                        // The largest value is 63 * 256 = 16128; doubled it is 32256, still below
                        // the white level of 32768.
                        const std::uint16_t v = static_cast<std::uint16_t>(k * 256);
                        std::memcpy(&in[i * 2], &v, 2);
                        want[i] = alpha ? v : v * 2;
                        break;
                    }
                    case 4: {
                        // The values run from -0.5 to 63 / 64 - 0.5 = 0.484375. Half precision
                        // holds them exactly, and their halves too, so the result can be compared
                        // without tolerance.
                        const std::uint16_t v = halfBits(static_cast<float>(k) / 64.0f - 0.5f);
                        std::memcpy(&in[i * 2], &v, 2);
                        want[i] = alpha ? halfValue(v) : halfValue(v) * 0.5f;
                        break;
                    }
                    default: {
                        const float v = static_cast<float>(i % 1000) * 0.37f - 100.0f;
                        std::memcpy(&in[i * 4], &v, 4);
                        // The product is taken in float and only then widened to double, so that
                        // it is rounded just as the kernel's is.
                        want[i] = alpha ? v : v * 0.75f;
                        break;
                    }
                    }
                }
                // Has to match the factors used for want above: 2 for the integer types, 0.5 for
                // half and 0.75 for float.
                const float gain = t.type == 0 || t.type == 2 ? 2.0f : t.type == 4 ? 0.5f : 0.75f;
                const std::int64_t stride = static_cast<std::int64_t>(w * 4 * bytes);
                void *source = d.createHostMemory(&host, c, rect, f, in.data(), stride);
                d.upload(&host, c, source, Vek::GPGPU::UseCode::DeviceRead);
                void *result = d.createImage(&host, c, rect, f, 2);
                const KernelArgument args[] = {{"gain", 1, {{gain}}}, KernelArgument{}};
                void *inputs[] = {source};
                d.runProgram(&host, c, program, rect, result, inputs, 1, args, nullptr);
                void *back = d.createHostMemory(&host, c, rect, f, out.data(), stride);
                d.copy(&host, c, rect, rect, result, back);
                // With async=1 the copy may still be queued, so out is not read before this wait
                // on the image it copies from.
                d.memoryFlag(&host, c, result, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
                for (std::size_t i = 0; i < samples; ++i) {
                    double got = 0;
                    if (t.type == 0) {
                        got = out[i];
                    } else if (t.type == 2 || t.type == 4) {
                        std::uint16_t v;
                        std::memcpy(&v, &out[i * 2], 2);
                        got = t.type == 2 ? v : halfValue(v);
                    } else {
                        float v;
                        std::memcpy(&v, &out[i * 4], 4);
                        got = v;
                    }
                    // The white level of 32768 is rescaled to the full 16-bit range and back,
                    // through a ratio that no float holds exactly: one step either way.
                    if (t.white != 0)
                        ASSERT_NEAR(got, want[i], 1.0) << "sample " << i;
                    else
                        ASSERT_EQ(got, want[i]) << "sample " << i;
                }
                for (void *m : {back, result, source})
                    d.freeMemory(&host, c, m);
            }
            if (!images) {
                // Without image objects the program pointer is a template record, and the runs
                // above built a variant for each of the two formats let through. The name is read
                // before freeProgram ends the record.
                const auto *templ = static_cast<const OpenCL_Program *>(program);
                EXPECT_TRUE(record.programs.count(templ->templateName + "_0_4"));
                EXPECT_TRUE(record.programs.count(templ->templateName + "_5_4"));
            }
            d.freeProgram(&host, c, program);
            EXPECT_NO_THROW(d.flush(&host, c));
            d.destroyContext(&host, c);
        }
    }
    removeDeviceFile();
}

// Runs write every pixel of their work rectangle, also under small injected device limits
// that shape the work groups; an input with nothing to show is bound as one pixel far
// outside, and a buffer read as an image becomes one.
TEST(OpenCLRun, WritesEveryPixelOfTheWorkRectangle) {
    // Unlike kScale, this kernel tests the position against srcBounds and yields zero outside,
    // which the run with the empty input relies on.
    const char *kCheckedCopy =
        "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src, int4 srcBounds,\n"
        "                    float gain) {\n"
        "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
        "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
        "    int2 q = p + dstBounds.xy;\n"
        "    float4 v = (float4)(0.0f);\n"
        "    if (all(q >= srcBounds.xy) && all(q < srcBounds.zw)) v = read_imagef(src, q - srcBounds.xy);\n"
        "    write_imagef(dst, p, v * gain);\n"
        "}\n";
    removeDeviceFile();
    for (const char *options : {"config=test", "config=test async=1"}) {
        HeapHost host;
        const auto &d = openCLDriver();
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, options);
        auto &record = *static_cast<Vek::GPGPU::CLDriverContext *>(c);
        void *program = d.buildProgram(&host, c, kCheckedCopy, nullptr, nullptr, nullptr);
        PixelFormat f;
        f.flags = 0;
        const struct {
            Rect work;
            // Limits written into the context record before a run, so that a large device also has
            // to split the work finely: a limit of 8 with items {4, 2, 1} leaves groups of at most
            // 4x2 for a 17x3 rectangle.
            std::uint64_t group;
            std::array<std::uint64_t, 3> items;
        } cases[] = {
            {Rect{0, 0, 1, 1}, 1024, {1024, 1024, 64}},    {Rect{-4, 7, 13, 10}, 1024, {1024, 1024, 64}},
            {Rect{0, 0, 4097, 1}, 1024, {1024, 1024, 64}}, {Rect{0, 0, 4097, 1}, 16, {16, 2, 1}},
            {Rect{-4, 7, 13, 10}, 8, {4, 2, 1}},
        };
        // Kept so that the device's own limits can be put back once the cases have overwritten
        // them.
        const std::uint64_t group = record.maxWorkGroupSize;
        const auto items = record.maxWorkItemSizes;
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(options) + " " + std::to_string(k.work.width()) + "x" +
                         std::to_string(k.work.height()) + " group " + std::to_string(k.group));
            record.maxWorkGroupSize = k.group;
            record.maxWorkItemSizes = k.items;
            // The output is the work rectangle; it comes back into host pixels that reach two
            // pixels past it on every side, all canaries until then.
            const Rect around{k.work.x0 - 2, k.work.y0 - 2, k.work.x1 + 2, k.work.y1 + 2};
            const std::size_t w = around.width(), h = around.height();
            // 0xC3 is 195, an odd number, while the products inside the rectangle are even, so a
            // pixel that was not written cannot pass for a right one.
            std::vector<std::uint8_t> canary(w * h * 4, 0xC3), source(w * h * 4), out(w * h * 4, 0xC3);
            // Samples stop at 99, so doubling gives at most 198 and does not clamp.
            for (std::size_t i = 0; i < source.size(); ++i)
                source[i] = static_cast<std::uint8_t>(i * 7 % 100);
            void *output = d.createImage(&host, c, k.work, f, 2);
            void *canaries = d.createHostMemory(&host, c, around, f, canary.data(), std::int64_t(w * 4));
            // Plants the canaries in the output itself. A pixel the kernel misses then comes back
            // as 0xC3 and not as whatever a new image happens to hold.
            d.copy(&host, c, k.work, k.work, canaries, output);
            // The input is a buffer: the run reads it through an image made of it.
            void *input = d.createSharedMemory(&host, c, around, f, nullptr, Vek::GPGPU::SourceKind::ClBuffer, 2);
            void *pixels = d.createHostMemory(&host, c, around, f, source.data(), std::int64_t(w * 4));
            d.copy(&host, c, around, around, pixels, input);
            const KernelArgument args[] = {{"gain", 1, {{2.0f}}}, KernelArgument{}};
            void *inputs[] = {input};
            d.runProgram(&host, c, program, k.work, output, inputs, 1, args, nullptr);
            // The memory was created from a ClBuffer source, and the change to an image lasts
            // beyond the run that needed it.
            EXPECT_EQ(d.memoryInfo(&host, c, input, Vek::GPGPU::MemoryInfo::ObjectKind, nullptr),
                      Vek::GPGPU::MemoryKind::Image);
            void *back = d.createHostMemory(&host, c, around, f, out.data(), std::int64_t(w * 4));
            d.copy(&host, c, k.work, k.work, output, back);
            d.memoryFlag(&host, c, output, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    // The host buffer is two pixels larger on each side, so 17x3 of work sits in
                    // 21x7 pixels and just the middle may change. The border guards against copies
                    // that go too far.
                    const bool inside = x >= 2 && x < w - 2 && y >= 2 && y < h - 2;
                    for (std::size_t ch = 0; ch < 4; ++ch) {
                        const std::size_t i = (y * w + x) * 4 + ch;
                        ASSERT_EQ(out[i], inside ? source[i] * 2 : 0xC3) << x << "," << y;
                    }
                }
            // An empty input: every pixel of the work rectangle reads as outside it.
            void *empty = d.createImage(&host, c, Rect{}, f, 2);
            // The output still holds the doubled pixels of the first run, so zeros prove that the
            // second run wrote every one of them.
            inputs[0] = empty;
            d.runProgram(&host, c, program, k.work, output, inputs, 1, args, nullptr);
            const auto *e = static_cast<const CLMemory *>(empty);
            // The empty rectangle has become a single pixel at the lowest possible x. The kernel's
            // test against srcBounds fails there for the whole work rectangle, while the argument
            // is still a real image object.
            EXPECT_EQ(e->rect.x0, INT32_MIN);
            EXPECT_EQ(e->rect.width(), 1);
            EXPECT_NE(e->object, nullptr);
            d.copy(&host, c, k.work, k.work, output, back);
            d.memoryFlag(&host, c, output, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    const bool inside = x >= 2 && x < w - 2 && y >= 2 && y < h - 2;
                    // The border keeps the canaries through the second copy as well; out is not
                    // refilled between the two runs.
                    ASSERT_EQ(out[(y * w + x) * 4], inside ? 0 : 0xC3) << x << "," << y;
                }
            for (void *m : {back, empty, pixels, input, canaries, output})
                d.freeMemory(&host, c, m);
        }
        record.maxWorkGroupSize = group;
        record.maxWorkItemSizes = items;
        d.freeProgram(&host, c, program);
        EXPECT_NO_THROW(d.flush(&host, c));
        d.destroyContext(&host, c);
    }
}

// Fills an 8-bit output with one colour made from a named argument.
const char *kFill = "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, float level) {\n"
                    "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                    "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                    "    write_imagef(dst, p, (float4)(level, 0.0f, 0.0f, 1.0f));\n"
                    "}\n";

// The first pixel's red of an 8-bit output.
int firstRed(HeapHost &host, void *c, void *output) {
    // Reading through the host copy makes this the wait for a queued run as well, which the test
    // with many sizes uses.
    const auto &d = openCLDriver();
    d.upload(&host, c, output, Use::BackToHost);
    return static_cast<const std::uint8_t *>(static_cast<CLMemory *>(output)->pixels)[0];
}

// Binaries in the disk cache that pass its checks but whose kernel takes other arguments than
// the program's text declares: the run that meets them compiles the text, replaces the file
// and goes on, instead of failing on every run.
TEST(OpenCLRun, CachedBinariesWhoseKernelCannotRunAreCompiledAgain) {
    removeDeviceFile();
    HeapHost host;
    const auto &d = openCLDriver();
    const Rect rect{0, 0, 4, 4};
    PixelFormat f;
    f.flags = 0;
    const KernelArgument args[] = {{"level", 1, {{0.5f}}}, KernelArgument{}};
    std::string options;
    {
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test");
        auto &record = *static_cast<Vek::GPGPU::CLDriverContext *>(c);
        // These have to equal the options the driver uses for kFill when none are given, or the
        // file written below would not be the one looked up. The unchanged build count in the
        // rounds confirms the match.
        options = "-cl-mad-enable -cl-denorms-are-zero" + CL::languageOption(record);
        void *right = d.buildProgram(&host, c, kFill, nullptr, nullptr, nullptr);
        d.freeProgram(&host, c, right);
        // The file of this text now holds the binaries of one whose level is a float4.
        std::string wider = kFill;
        // 11 and 33 are the lengths of the two replaced pieces, which must occur in kFill exactly
        // as written here: if find fails, replace throws std::out_of_range.
        wider.replace(wider.find("float level"), 11, "float4 level");
        wider.replace(wider.find("(float4)(level, 0.0f, 0.0f, 1.0f)"), 33, "level");
        void *other = d.buildProgram(&host, c, wider.c_str(), nullptr, nullptr, nullptr);
        // Puts the float4 binaries under the text and options of kFill. They are valid and load,
        // but the run's level is a single four-byte float and the stored kernel takes sixteen
        // bytes.
        CL::writeProgramCache(record, static_cast<OpenCL_Program *>(other)->program, kFill, options);
        d.freeProgram(&host, c, other);
        d.destroyContext(&host, c);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the stored binaries" : "the file written again");
        // Each round has its own context, so the program comes from the file and not from records
        // of an earlier context.
        void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test");
        const auto before = CL::buildCount();
        void *program = d.buildProgram(&host, c, kFill, nullptr, nullptr, nullptr);
        // Loading binaries does not count as a build. Nothing is compiled yet even in the first
        // round, since the mismatch shows only when the kernel is run.
        EXPECT_EQ(CL::buildCount(), before);
        void *output = d.createImage(&host, c, rect, f, 2);
        EXPECT_NO_THROW(d.runProgram(&host, c, program, rect, output, nullptr, 0, args, nullptr));
        // 0.5 * 255 = 127.5, which is stored as 128. A result of the stored float4 kernel would
        // not be accepted by accident, because the colour is checked after the run.
        EXPECT_EQ(firstRed(host, c, output), 128);
        // The first round compiles once, inside runProgram. The second compiles nothing, which
        // shows that the file was replaced and not just bypassed.
        EXPECT_EQ(CL::buildCount(), before + (round == 0 ? 1 : 0));
        d.freeMemory(&host, c, output);
        d.freeProgram(&host, c, program);
        d.destroyContext(&host, c);
    }
}

// Runs of one kernel at different sizes that the queue may run at once: PoCL's CPU drivers
// count the kernel's loaded code by group size alone, and abort when a run on a grid wider
// than every earlier one ends while two others are running. The driver never lets runs
// overlap there.
TEST(OpenCLRun, OneKernelAtManySizesAtOnce) {
    // The recurrence settles at 0.00025 / (1 - 0.999) = 0.25 wherever it starts, so rounds sets
    // the running time of a long run without changing its result.
    const char *kSlow = "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, int rounds) {\n"
                        "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                        "    float v = (float)(p.x + p.y) * 0.001f;\n"
                        "    for (int i = 0; i < rounds; ++i) v = v * 0.999f + 0.00025f;\n"
                        "    if (p.x < dstBounds.z - dstBounds.x && p.y < dstBounds.w - dstBounds.y)\n"
                        "        write_imagef(dst, p, (float4)(v, 0.0f, 0.0f, 1.0f));\n"
                        "}\n";
    removeDeviceFile();
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test async=1");
    // Three records of one text, whose kernels PoCL takes for one.
    void *records[3];
    for (void *&r : records)
        r = d.buildProgram(&host, c, kSlow, nullptr, nullptr, nullptr);
    void *program = records[0];
    PixelFormat f;
    f.flags = 0;
    // Returns the output without waiting for the run, and the caller frees it. Without a record
    // the first program is used. The local size is fixed at 8x8, so the runs differ in their grids
    // but not in their group size.
    const auto run = [&](const Rect &rect, int rounds, void *record = nullptr) {
        void *output = d.createImage(&host, c, rect, f, 2);
        const KernelArgument args[] = {ints("rounds", {rounds}), ints("local", {8, 8}), KernelArgument{}};
        EXPECT_EQ(d.runProgram(&host, c, record ? record : program, rect, output, nullptr, 0, args, nullptr), 0);
        return output;
    };
    // One run on a small and one on a larger grid, each waited for, so that the kernel's
    // code is compiled for both; then two long runs on the small grid and a short one on a
    // grid wider than both, none waiting for another.
    for (const Rect &rect : {Rect{0, 0, 8, 8}, Rect{0, 0, 256, 256}}) {
        void *output = run(rect, 10);
        firstRed(host, c, output);
        d.freeMemory(&host, c, output);
    }
    std::vector<void *> outputs;
    outputs.push_back(run(Rect{0, 0, 8, 8}, 5000000));
    outputs.push_back(run(Rect{0, 0, 8, 8}, 8000000, records[1]));
    // The short run is made once both long ones have started (or, in order, the first has ended).
    const auto started = [](void *output) {
        // Status values fall from CL_QUEUED, 3, to CL_COMPLETE, 0, and errors are negative, so
        // anything up to CL_RUNNING means that the run has begun or is over. Starting from
        // CL_QUEUED keeps the value defined if the query fails.
        cl_int status = CL_QUEUED;
        const cl_event e = static_cast<CLMemory *>(output)->lastWrite->get();
        return e == nullptr || (CL::cl().getEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status,
                                                      nullptr) == CL_SUCCESS &&
                                status <= CL_RUNNING);
    };
    // The deadline only bounds the wait: after 20 seconds the short run is made anyway, and the
    // checks of the results still hold.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(started(outputs[0]) && started(outputs[1])) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    outputs.push_back(run(Rect{0, 0, 512, 512}, 10, records[2]));
    // The long runs have reached the limit of 0.25, and 0.25 * 255 = 63.75 is stored as 64.
    EXPECT_EQ(firstRed(host, c, outputs[0]), 64);
    EXPECT_EQ(firstRed(host, c, outputs[1]), 64);
    // Ten rounds starting from 0 at the first pixel give about 0.25 * (1 - 0.999^10) = 0.0025;
    // times 255 that is about 0.63, stored as 1.
    EXPECT_EQ(firstRed(host, c, outputs[2]), 1);
    for (void *o : outputs)
        d.freeMemory(&host, c, o);
    for (void *r : records)
        d.freeProgram(&host, c, r);
    EXPECT_NO_THROW(d.flush(&host, c));
    d.destroyContext(&host, c);
}

TEST(OpenCLRun, RefusesUnsafeMemoryUses) {
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test");
    void *program = d.buildProgram(&host, c, kScale, nullptr, nullptr, nullptr);
    const Rect rect{0, 0, 8, 8};
    PixelFormat f;
    // The last argument sets the access: 2 can serve as input or output, 0 is refused as an output
    // and 1 as an input.
    void *image = d.createImage(&host, c, rect, f, 2);
    void *readOnly = d.createImage(&host, c, rect, f, 0);
    void *writeOnly = d.createImage(&host, c, rect, f, 1);
    const KernelArgument gain[] = {{"gain", 1, {{1.0f}}}, KernelArgument{}};
    // The outputs argument makes the run write to its input as well, which the read-only image
    // does not allow.
    const KernelArgument written[] = {{"gain", 1, {{1.0f}}}, ints("outputs", {2}), KernelArgument{}};
    // Messages are compared in full, so a case has to fail at its own check and not at an earlier
    // one. In the fourth, a write-only image is a proper output, which leaves the input as the one
    // thing at fault.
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
            // ADD_FAILURE lets the remaining cases and the frees below go on, where FAIL would
            // leave the function at once.
            ADD_FAILURE() << "ran: " << k.text;
        } catch (const Vek::Exception &e) {
            EXPECT_STREQ(e.what(), k.text);
        }
    }
    void *inputs[] = {image};
    // An empty work rectangle returns 0 without an error, even though the same image is both
    // output and input, which is refused above when there is something to run.
    EXPECT_EQ(d.runProgram(&host, c, program, Rect{}, image, inputs, 1, gain, nullptr), 0);
    for (void *m : {image, readOnly, writeOnly})
        d.freeMemory(&host, c, m);
    d.freeProgram(&host, c, program);
    d.destroyContext(&host, c);
}

} // namespace
