// Fused kernels built and run on the machine's OpenCL (PoCL), with image objects and with
// pitched buffers in their place, from plain and from obfuscated member texts.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/GpuHost.h"
#include "gpu/ProgramPacking.h"
#include "gpu/ProgramTables.h"
#include "gpu/SettingsFolder.h"
#include "gpu/codegen/FakeMembers.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLApi.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::GPGPU::CLMemory;
using Vek::GPGPU::openCLDriver;
using Vek::Test::FakeLeaf;
using Vek::Test::FakeMember;
using Vek::Test::FusedRun;
using Vek::Test::PieceTable;
using Vek::Test::scalar;
namespace Use = Vek::GPGPU::UseCode;

// A small access contract for float4 images: plain forms make a kernel text a stand-alone
// kernel, fused forms make it an inline stage taking and returning values. Bounded reads
// give zero outside an image's rectangle.
const char *kContract = R"(// access
#define CHECK_ARG()
#define CHECK_ARGS()
#define _IMAGE_BOUNDS(image) image##_bounds
#define GLOBAL_POS_DECL_NAME _gpos
#define READ_IMAGE_SAMPLER_NAME _smp
#define READ_IMAGE_SAMPLER_CLAMP_NAME _smpClamp
#define _GLOBAL_POS_ARGS_F _gpos
#define _GLOBAL_POS_DECL const int2 _gpos = (int2)((int)get_global_id(0), (int)get_global_id(1))
#define _GLOBAL_POS_CHECK(image) if (_gpos.x >= image##_bounds.z - image##_bounds.x || _gpos.y >= image##_bounds.w - image##_bounds.y) return
#define _FUSE_KERNEL __kernel void
#define _READ_IMAGE_DECL(image, dst) const int2 image##_at = _gpos + dst##_bounds.xy
#define _READ_IMAGE_POS_DECL(image, pos) const int2 pos = image##_at
#define _FUSE_KERNEL_F inline float4
#define _GLOBAL_POS_DECL_F
#define _GLOBAL_POS_CHECK_F(image)
#define _WRITE_IMAGE_ARG_F(image) const int2 _gpos, const int4 image##_bounds
#define _WRITE_IMAGE_ARGS_F(image) _gpos, image##_bounds
#define _write_imagef_BOUNDS_F(image, pos, value) return (value)
#define _READ_IMAGE_ARG_F(image) const float4 image##_value
#define _READ_IMAGE_DECL_F(image, dst)
#define _READ_IMAGE_POS_DECL_F(image, pos)
#define _read_imagef_BOUNDS_F(image, sampler, pos) (image##_value)
#define _READ_IMAGE_SAMPLER_F
#define _READ_IMAGE_SAMPLER_CLAMP_F
#define _INSIDE(b, pos) (all((pos) >= (b).xy) && all((pos) < (b).zw))
#ifdef FAKE_IMAGE_SUPPORT
#define _READ_IMAGE_ARG(image) __global const float4 *image, const int4 image##_bounds, const int image##_pitch
#define _WRITE_IMAGE_ARG(image) __global float4 *image, const int4 image##_bounds, const int image##_pitch
#define _READ_IMAGE_SAMPLER const int _smp = 0
#define _READ_IMAGE_SAMPLER_CLAMP const int _smpClamp = 1
#define _read_imagef_BOUNDS(image, sampler, pos) (_INSIDE(image##_bounds, pos) ? image[(pos.y - image##_bounds.y) * image##_pitch + pos.x - image##_bounds.x] : (float4)(0.0f))
#define _write_imagef_BOUNDS(image, pos, value) image[pos.y * image##_pitch + pos.x] = (value)
#else
#define _READ_IMAGE_ARG(image) __read_only image2d_t image, const int4 image##_bounds
#define _WRITE_IMAGE_ARG(image) __write_only image2d_t image, const int4 image##_bounds
#define _READ_IMAGE_SAMPLER const sampler_t _smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST
#define _READ_IMAGE_SAMPLER_CLAMP const sampler_t _smpClamp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST
#define _read_imagef_BOUNDS(image, sampler, pos) (_INSIDE(image##_bounds, pos) ? read_imagef(image, sampler, pos - image##_bounds.xy) : (float4)(0.0f))
#define _write_imagef_BOUNDS(image, pos, value) write_imagef(image, pos, value)
#endif
#define _read_imagef_flt_BOUNDS _read_imagef_BOUNDS
#define _read_imagef_raw_BOUNDS _read_imagef_BOUNDS
#define _write_imagef_flt_BOUNDS _write_imagef_BOUNDS
#define _write_imagef_raw_BOUNDS _write_imagef_BOUNDS
#define GLOBAL_POS_CHECK _GLOBAL_POS_CHECK
#define write_imagef_flt_BOUNDS _write_imagef_flt_BOUNDS
#define write_imagef_raw_BOUNDS _write_imagef_raw_BOUNDS
#define write_imagef_BOUNDS _write_imagef_BOUNDS
#define GLOBAL_POS_DECL _GLOBAL_POS_DECL
#define WRITE_IMAGE_ARG _WRITE_IMAGE_ARG
#define FUSE_KERNEL _FUSE_KERNEL
#define READ_IMAGE_SAMPLER _READ_IMAGE_SAMPLER
#define READ_IMAGE_SAMPLER_CLAMP _READ_IMAGE_SAMPLER_CLAMP
#define READ_IMAGE_ARG _READ_IMAGE_ARG
#define READ_IMAGE_DECL _READ_IMAGE_DECL
#define READ_IMAGE_POS_DECL _READ_IMAGE_POS_DECL
#define read_imagef_flt_BOUNDS _read_imagef_flt_BOUNDS
#define read_imagef_raw_BOUNDS _read_imagef_raw_BOUNDS
#define read_imagef_BOUNDS _read_imagef_BOUNDS
)";

// out = a * w
const char *kScale = R"(//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), const float w)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(a, dst);
    READ_IMAGE_POS_DECL(a, apos);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, apos) * w);
}
)";

// out = a * w + b. Its own conditional section repeats the contract's "#endif" text.
const char *kAdd = R"(#ifdef ADD_NOTES
#define ADD_NOTE 1
#endif
//@piece
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b), const float w)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(a, dst);
    READ_IMAGE_POS_DECL(a, apos);
    READ_IMAGE_DECL(b, dst);
    READ_IMAGE_POS_DECL(b, bpos);
    const float4 va = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, apos);
    const float4 vb = read_imagef_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, bpos);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, va * w + vb);
}
)";

// The signature fits the contract, so the text is cut and generated like that of a working member.
// Only the words in the body fail to parse, which leaves the failure to the driver's compile.
const char *kBroken = "//@piece\nFUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst)) { not a statement }\n";

// The names the program texts share with the generator and the driver, renamed in
// obfuscated texts as the driver renames them.
std::vector<std::string> sharedProgramNames() {
    std::ifstream in(std::string(VEK_PROGRAM_DIR) + "/ObfuscatedNames.txt");
    std::vector<std::string> names;
    // Names are split at whitespace. If the file could not be opened, the first extraction fails
    // and the list comes back empty without an error.
    for (std::string name; in >> name;)
        names.push_back(name);
    return names;
}

// The contract is put in front before any renaming, so a macro defined there and used in the
// kernel goes through one pass as one text. For plain texts the names file is not read.
std::string memberText(const char *kernel, bool obfuscated) {
    const std::string text = std::string(kContract) + kernel;
    return obfuscated ? Vek::GPGPU::obfuscateProgramText(text, sharedProgramNames()) : text;
}

// A handle is the address of a heap-allocated vector, not of its bytes: address() gives the bytes,
// and free() must get back what allocate() returned. New bytes are zero, and a request for zero
// bytes still gives a handle that has to be freed.
class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// A context on the machine's OpenCL device; without image objects when asked.
struct DeviceContext {
    explicit DeviceContext(bool images) {
        ctx->host = &gpuHost;
        ctx->driver = &openCLDriver();
        ctx->driverContext = openCLDriver().createContext(&gpuHost, nullptr, nullptr, nullptr, 0, "config=test");
        // Set before the tests create images or generate kernels on this context, so one answer
        // holds for the whole test. Passing true also overwrites what createContext left there.
        static_cast<Vek::GPGPU::CLDriverContext *>(ctx->driverContext)->ImageSupport = images;
    }
    // The context is torn down while gpuHost, whose address it holds, still exists. The device
    // file is then removed from the config folder; a folder that cannot be opened is skipped.
    ~DeviceContext() {
        ctx->teardown();
        if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
            folder->removeFile(Vek::GPGPU::kDeviceFileName);
    }
    // Declared ahead of ctx because members are destroyed in reverse order, and the context keeps
    // a raw pointer to this host.
    HeapHost gpuHost;
    std::shared_ptr<GPGPUContext> ctx = std::make_shared<GPGPUContext>();
};

// A float image on the device: host pixels (value by position, zero-free) uploaded, or an
// output to read back.
struct DeviceImage {
    DeviceImage(DeviceContext &dc, const Rect &rect, float seed, bool output) : dc(dc), rect(rect) {
        format.type = 5;
        format.flags = 0;
        pixels.resize(std::size_t(rect.width() * rect.height() * 4));
        // The pattern repeats after 61 values, which shares no factor with the 4 channels, so a
        // repeat starts in another channel. Values are the seed plus multiples of 0.25, which a
        // float holds exactly; seed 1 gives 1.0 up to 16.0.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = seed + 0.25f * float(i % 61);
        const auto &d = openCLDriver();
        if (output) {
            memory = d.createImage(&dc.gpuHost, dc.ctx->driverContext, rect, format, 2);
        } else {
            // The vector already has its full size, so the address passed here stays valid as long
            // as pixels is not resized. Rows are packed at 16 bytes a pixel, 272 bytes for a width
            // of 17.
            memory =
                d.createHostMemory(&dc.gpuHost, dc.ctx->driverContext, rect, format, pixels.data(), rect.width() * 16);
            d.upload(&dc.gpuHost, dc.ctx->driverContext, memory, Use::DeviceRead);
        }
    }
    // Freeing goes through the context, so an image must be declared after its DeviceContext and
    // leave scope before it. One object owns the memory: hand images around by pointer, as a copy
    // would free it again.
    ~DeviceImage() { openCLDriver().freeMemory(&dc.gpuHost, dc.ctx->driverContext, memory); }
    // Channel c of plane pixel (x, y); zero outside the rectangle.
    float at(int x, int y, int c) const {
        // Zero here mirrors the contract's bounded reads, so expected values need no special case
        // at the edge. For rectangle {1, 2, 9, 6} and seed -3, at(2, 3, 1) takes index (1 * 8 + 1)
        // * 4 + 1 = 37 and gives -3 + 9.25 = 6.25.
        if (x < rect.x0 || y < rect.y0 || x >= rect.x1 || y >= rect.y1)
            return 0.0f;
        return pixels[std::size_t(((y - rect.y0) * rect.width() + (x - rect.x0)) * 4 + c)];
    }
    // The host-side pixels hold the result only after run() has asked for it with BackToHost.
    // Unlike at(), this does no range check, so the position must lie inside the rectangle.
    float read(int x, int y, int c) const {
        const auto *m = static_cast<const CLMemory *>(memory);
        float v = 0;
        // Rows are stepped by the driver's own rowBytes, not by width * 16. In rectangle {-2, 3,
        // 15, 8}, position (0, 4), channel 2 lies at byte rowBytes + 32 + 8.
        std::memcpy(&v,
                    static_cast<const std::uint8_t *>(m->pixels) + std::int64_t(y - rect.y0) * m->rowBytes +
                        (x - rect.x0) * 16 + c * 4,
                    4);
        return v;
    }

    DeviceContext &dc;
    Rect rect;
    PixelFormat format;
    std::vector<float> pixels;
    void *memory = nullptr;
};

// Images are passed by position, so ins must follow the order of the outside nodes given to
// FusedRun.
void run(DeviceContext &dc, FilterBase &head, DeviceImage &out, std::vector<DeviceImage *> ins,
         std::vector<KernelArgument> args) {
    // runProgram receives no argument count, so this empty argument marks the end. It goes into
    // the by-value copy, not into the caller's list.
    args.push_back(KernelArgument{});
    std::vector<void *> memory;
    for (auto *in : ins)
        memory.push_back(in->memory);
    const auto &d = openCLDriver();
    d.runProgram(&dc.gpuHost, dc.ctx->driverContext, head.program->driverProgram, out.rect, out.memory, memory.data(),
                 int(memory.size()), args.data(), nullptr);
    // Brings the result to the host pixels that read() looks at, so it has to follow runProgram
    // and precede any comparison.
    d.upload(&dc.gpuHost, dc.ctx->driverContext, out.memory, Use::BackToHost);
}

class FusedKernelBuild : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// Add2(leaf0, Scale(leaf1)): out = in0 * w_1 + in1 * w_0, the second input covering only
// part of the output.
TEST_P(FusedKernelBuild, TwoMembersCompileAndComputeTheRun) {
    const auto [images, obfuscated] = GetParam();
    Vek::Test::TestHost t;
    DeviceContext dc(images);
    // Members keep only the raw pointer from data(), so the tables are named locals that outlive
    // the generation.
    const auto scaleTable = PieceTable::fromText(memberText(kScale, obfuscated));
    const auto addTable = PieceTable::fromText(memberText(kAdd, obfuscated));
    auto leaf0 = std::make_shared<FakeLeaf>();
    auto leaf1 = std::make_shared<FakeLeaf>();
    auto scale = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf1});
    auto add = std::make_shared<FakeMember>("Add2", std::vector<FilterBase::Ptr>{leaf0, scale});
    scale->table = scaleTable.data();
    add->table = addTable.data();
    // Generation needs the name and type; the values come with the run. Both members call their
    // weight w, and their position in the member list tells them apart: Scale is member 0 and gets
    // w_0, Add2 is member 1 and gets w_1.
    scale->arguments = {scalar("w", 1)};
    add->arguments = {scalar("w", 1)};
    // Members are listed inputs first with the head last, while the name is walked from the head
    // down through its inputs.
    FusedRun fused(*add, {scale, add}, {leaf0, leaf1}, "Add2_layer0_Scale_layer1");
    add->generateKernelSource(t.host, dc.ctx, PixelFormat{});
    ASSERT_NE(add->program, nullptr);
    ASSERT_NE(add->program->driverProgram, nullptr);

    const Rect r{-2, 3, 15, 8};
    // in1 starts one row above the output and ends two rows before it. At (-2, 3) it must read as
    // zero, and at (1, 3) it must be read from its own second row.
    DeviceImage in0(dc, r, 1.0f, false), in1(dc, Rect{1, 2, 9, 6}, -3.0f, false), out(dc, r, 0.0f, true);
    run(dc, *add, out, {&in0, &in1}, {scalar("w_0", 1, 0.5f), scalar("w_1", 1, 2.0f)});
    // Weights are powers of two and pixels multiples of 0.25, so the arithmetic is exact and
    // equality can be asked for. At (1, 3), channel 0, in0 has 4.0 and in1 has 5.0, so the output
    // must be 4.0 * 2 + 5.0 * 0.5 = 10.5.
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.read(x, y, c), in0.at(x, y, c) * 2.0f + in1.at(x, y, c) * 0.5f)
                    << x << "," << y << " c" << c;
}

// A member that must not see its input outside that input's domain gets it masked: the
// head reads Mix = Add2(Scale(leaf0), Scale(leaf1)), defined where both leaves are, through
// a domain temporary, and adds leaf2.
TEST_P(FusedKernelBuild, GuardedInputIsZeroOutsideItsDomain) {
    const auto [images, obfuscated] = GetParam();
    Vek::Test::TestHost t;
    DeviceContext dc(images);
    const auto scaleTable = PieceTable::fromText(memberText(kScale, obfuscated));
    const auto addTable = PieceTable::fromText(memberText(kAdd, obfuscated));
    auto leaf0 = std::make_shared<FakeLeaf>();
    auto leaf1 = std::make_shared<FakeLeaf>();
    auto leaf2 = std::make_shared<FakeLeaf>();
    auto a = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf0});
    auto b = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf1});
    auto mix = std::make_shared<FakeMember>("Add2", std::vector<FilterBase::Ptr>{a, b});
    auto head = std::make_shared<FakeMember>("Add2", std::vector<FilterBase::Ptr>{mix, leaf2});
    a->table = b->table = scaleTable.data();
    mix->table = head->table = addTable.data();
    for (auto *m : {a.get(), b.get(), mix.get(), head.get()})
        m->arguments = {scalar("w", 1)};
    // bounds1 and bounds2 stand for the domains of the first and second input, so Mix is defined
    // on the overlap of in0 and in1, {3, 2, 10, 9}.
    mix->bounds = "intersect(bounds1, bounds2)";
    // leaf2 covers the whole output, so the head is also computed where Mix is undefined.
    head->bounds = "bounds2";
    // One flag per input: Mix is masked, leaf2 is read as it is.
    head->guarded = {1, 0};
    FusedRun fused(*head, {a, b, mix, head}, {leaf0, leaf1, leaf2}, "Add2_Add2_Scale_layer0_Scale_layer1_layer2");
    head->generateKernelSource(t.host, dc.ctx, PixelFormat{});
    ASSERT_NE(head->program, nullptr);
    ASSERT_NE(head->program->driverProgram, nullptr);

    const Rect r{0, 0, 12, 9};
    DeviceImage in0(dc, Rect{0, 0, 10, 9}, 1.0f, false), in1(dc, Rect{3, 2, 12, 9}, 2.0f, false),
        in2(dc, r, -1.0f, false), out(dc, r, 0.0f, true);
    // Suffixes follow the member list: w_0 and w_1 belong to the Scale members, w_2 to Mix and w_3
    // to the head.
    run(dc, *head, out, {&in0, &in1, &in2},
        {scalar("w_0", 1, 0.5f), scalar("w_1", 1, 0.25f), scalar("w_2", 1, 2.0f), scalar("w_3", 1, 4.0f)});
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                // The loop already keeps y below 9. At (0, 0), channel 0, in0 is 1.0, so an
                // unmasked Mix would be 1.0 * 0.5 * 2 = 1.0 and the output 1.0 * 4 - 1.0 = 3.0;
                // masked, it must be -1.0.
                const bool inside = x >= 3 && y >= 2 && x < 10;
                const float m = inside ? (in0.at(x, y, c) * 0.5f) * 2.0f + in1.at(x, y, c) * 0.25f : 0.0f;
                ASSERT_EQ(out.read(x, y, c), m * 4.0f + in2.at(x, y, c)) << x << "," << y << " c" << c;
            }
}

// Two Bool generators give four instances. GoogleTest applies them to the whole suite, including
// the test defined further down.
INSTANTIATE_TEST_SUITE_P(ImagesAndBuffersPlainAndObfuscated, FusedKernelBuild,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Images" : "Buffers") +
                                    (std::get<1>(info.param) ? "Obfuscated" : "Plain");
                         });

// With the access pieces every program text begins with: the packed "Clear" table and two
// members written against the same pieces. Add2(Scale(leaf0), Clear): out = in0 * w_0 * w_2.
TEST_P(FusedKernelBuild, MembersOnTheSharedAccessPieces) {
    const auto [images, obfuscated] = GetParam();
    Vek::Test::TestHost t;
    DeviceContext dc(images);
    const std::string access = Vek::GPGPU::readProgramFile(std::string(VEK_PROGRAM_DIR) + "/include/Access.clh");
    const auto text = [&](const char *kernel) {
        const std::string plain = access + kernel;
        return obfuscated ? Vek::GPGPU::obfuscateProgramText(plain, sharedProgramNames()) : plain;
    };
    const auto scaleTable = PieceTable::fromText(text(kScale));
    const auto addTable = PieceTable::fromText(text(kAdd));
    auto leaf0 = std::make_shared<FakeLeaf>();
    auto scale = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf0});
    auto clear = std::make_shared<FakeMember>("clear", std::vector<FilterBase::Ptr>{});
    auto add = std::make_shared<FakeMember>("Add2", std::vector<FilterBase::Ptr>{scale, clear});
    scale->table = scaleTable.data();
    // The packed table has to be in the same form as the member texts, renamed with renamed and
    // plain with plain, or the members would disagree on the names of the access macros.
    clear->table = obfuscated ? Vek::GPGPU::packedProgram("Clear") : Vek::GPGPU::Plain::packedProgram("Clear");
    ASSERT_NE(clear->table, nullptr);
    clear->bounds = "infinite";
    add->table = addTable.data();
    // Clear gets no argument but still counts as member 1, so Add2's weight becomes w_2 and there
    // is no w_1.
    scale->arguments = add->arguments = {scalar("w", 1)};
    FusedRun fused(*add, {scale, clear, add}, {leaf0}, "Add2_Scale_layer0_clear");
    add->generateKernelSource(t.host, dc.ctx, PixelFormat{});
    ASSERT_NE(add->program, nullptr);
    ASSERT_NE(add->program->driverProgram, nullptr);

    const Rect r{-3, 0, 9, 4};
    DeviceImage in0(dc, Rect{-1, 1, 9, 4}, 1.0f, false), out(dc, r, 0.0f, true);
    run(dc, *add, out, {&in0}, {scalar("w_0", 1, 0.5f), scalar("w_2", 1, 4.0f)});
    // Clear adds nothing to the sum, so pixels outside in0 must come out as 0. At (-1, 1), channel
    // 0, the input is 1.0 and the result 1.0 * 0.5 * 4 = 2.0.
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.read(x, y, c), in0.at(x, y, c) * 0.5f * 4.0f) << x << "," << y << " c" << c;
}

// A member text that does not compile: the build fails once, the failure is cached under the
// run's name, and the next attempt neither regenerates nor builds; the nodes stay unfused.
TEST(FusedKernelBuildFailure, CachedFailureKeepsTheRunUnfused) {
    Vek::Test::TestHost t;
    DeviceContext dc(true);
    const auto scaleTable = PieceTable::fromText(memberText(kScale, false));
    const auto brokenTable = PieceTable::fromText(memberText(kBroken, false));
    auto leaf = std::make_shared<FakeLeaf>();
    auto scale = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf});
    auto head = std::make_shared<FakeMember>("Broken", std::vector<FilterBase::Ptr>{scale});
    scale->table = scaleTable.data();
    head->table = brokenTable.data();
    scale->arguments = {scalar("w", 1)};
    // Other tests in the process may have built programs already, so only the difference from this
    // starting count is compared.
    const auto builds = Vek::GPGPU::OpenCL::buildCount();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No FusedRun is set up here: fuseKernels() works out the run from the head itself, and
        // reports the failed build as false instead of letting an exception out.
        EXPECT_FALSE(head->fuseKernels(t.host, dc.ctx, PixelFormat{})) << attempt;
        EXPECT_FALSE(head->isFused());
        EXPECT_EQ(head->program, nullptr);
        ASSERT_EQ(scale->inputs.size(), 1u);
        EXPECT_EQ(scale->inputs[0], leaf);
    }
    EXPECT_EQ(head->programRequests, 1);
    EXPECT_EQ(Vek::GPGPU::OpenCL::buildCount(), builds + 1);
    // The entry stays in the cache although it holds no usable program; this is what the second
    // attempt finds.
    EXPECT_EQ(dc.ctx->programs.count("Broken_Scale_layer0"), 1u);
}

} // namespace
