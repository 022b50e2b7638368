// The graph's GPU render on the machine's OpenCL (PoCL): small graphs whose GPU programs are
// plain OpenCL text written here render through renderToLayerGpu exactly as on the CPU, with
// the CPU fallback off so that nothing passes by silently computing on the CPU.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/DriverGuards.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLApi.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/FilterCodes.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/FilterSeparable.h"
#include "graph/GpuStubNodes.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpu.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::floatArgument;
using Vek::Test::GpuPixel;
using Vek::Test::kHelpers;
using Vek::Test::PixelNode;
using Vek::Test::pixelProgram;
using Vek::Test::TestHost;
using Vek::Test::TestHostBridge;
namespace CL = Vek::GPGPU::OpenCL;

// ---- The driver under test, with faults that a test can arm ---------------------------------

// The OpenCL driver with a few slots that fail on demand; everything else is the driver's
// own. Run arguments are recorded by name.
struct Faults {
    int failRuns = 0;
    int failHostMemory = 0;
    int buffersOnly = -1; // answer to query 1000 when not -1
    std::vector<std::string> argumentNames;
};
Faults faults;

int faultyRun(Vek::GPGPU::Host *h, void *c, void *program, const Rect &output, void *outputMemory, void *const *inputs,
              int count, const KernelArgument *arguments, void *work) {
    faults.argumentNames.clear();
    for (const KernelArgument *a = arguments; a && a->type != 0; ++a)
        faults.argumentNames.push_back(a->name ? a->name : "");
    if (faults.failRuns > 0) {
        --faults.failRuns;
        throw Vek::Exception("OpenCL error", "CL_OUT_OF_RESOURCES");
    }
    return Vek::GPGPU::openCLDriver().runProgram(h, c, program, output, outputMemory, inputs, count, arguments, work);
}

void *faultyHostMemory(Vek::GPGPU::Host *h, void *c, const Rect &rect, const PixelFormat &format, void *pixels,
                       std::int64_t rowBytes) {
    if (faults.failHostMemory > 0) {
        --faults.failHostMemory;
        throw Vek::Exception("OpenCL error", "CL_MEM_OBJECT_ALLOCATION_FAILURE");
    }
    return Vek::GPGPU::openCLDriver().createHostMemory(h, c, rect, format, pixels, rowBytes);
}

int faultyQuery(Vek::GPGPU::Host *h, void *c, int number, void *arg) {
    if (number == DriverQuery::BuffersOnly && faults.buffersOnly >= 0)
        return faults.buffersOnly;
    return Vek::GPGPU::openCLDriver().query(h, c, number, arg);
}

const Driver &faultyDriver() {
    static const Driver table = [] {
        Driver d = Vek::GPGPU::openCLDriver();
        d.runProgram = faultyRun;
        d.createHostMemory = faultyHostMemory;
        d.query = faultyQuery;
        return d;
    }();
    return table;
}

// One host and one OpenCL context for the whole binary, made before the first test and torn
// down after the last.
struct Shared {
    std::unique_ptr<TestHost> host;
    std::unique_ptr<Vek::GPGPU::HostWrap<TestHostBridge>> gpuHost;
    std::shared_ptr<GPGPUContext> ctx;
};
Shared shared;

class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        shared.host = std::make_unique<TestHost>(8);
        shared.gpuHost = std::make_unique<Vek::GPGPU::HostWrap<TestHostBridge>>(&shared.host->bridge);
        shared.ctx = std::make_shared<GPGPUContext>();
        shared.ctx->host = shared.gpuHost.get();
        shared.ctx->driver = &faultyDriver();
        shared.ctx->driverContext =
            Vek::GPGPU::openCLDriver().createContext(shared.gpuHost.get(), nullptr, nullptr, nullptr, 0, "config=test");
    }
    void TearDown() override {
        shared.ctx.reset();
        shared.gpuHost.reset();
        shared.host.reset();
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

// ---- Test programs ---------------------------------------------------------------------------

// A box sum, 5 wide along rows in the first pass and 7 high along columns in the second, with
// a program for each pass.
class GpuBoxSum final : public FilterSeparable {
public:
    explicit GpuBoxSum(const FilterBase::Ptr &in) { addInput(in); }

    std::shared_ptr<GPGPUProgram> rows;

    const char *name() override { return "BoxSum"; }
    bool equals(FilterBase &other) override { return &other == this; }
    Rect inputRegion(const Rect &region, int input) override {
        return grownInputRegion(region, Rect{-2, -3, 2, 3}, input);
    }
    void processBand(const Rect &band, std::uintptr_t) override {
        const Rect d = outputLayer->dataRect();
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = d.x0; x < d.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    for (int dx = -2; dx <= 2; ++dx)
                        v += Vek::Test::loadSample(*inputLayers[0], x + dx, y, c);
                    Vek::Test::storeSample(*outputLayer, x, y, c, v);
                }
    }
    void processSecondPassBand(const Rect &band, std::uintptr_t) override {
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = band.x0; x < band.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = 0;
                    for (int dy = -3; dy <= 3; ++dy)
                        v += Vek::Test::loadSample(*inputLayers[0], x, y + dy, c);
                    Vek::Test::storeSample(*outputLayer, x, y, c, v);
                }
    }
    void buildGpuProgram(Host &, const ContextPtr &ctx, const PixelFormat &) override {
        const std::string pass =
            std::string(kHelpers) +
            "__kernel void kmain(write_only image2d_t dst, int4 d, read_only image2d_t a,\n"
            "                    int4 r, int horizontal) {\n"
            "    int x = get_global_id(0), y = get_global_id(1);\n"
            "    if (x >= d.z - d.x || y >= d.w - d.y) return;\n"
            "    float4 v = (float4)(0.0f);\n"
            "    if (horizontal) { for (int k = -2; k <= 2; ++k) v += at(a, r, x + d.x + k, y + d.y); }\n"
            "    else { for (int k = -3; k <= 3; ++k) v += at(a, r, x + d.x, y + d.y + k); }\n"
            "    write_imagef(dst, (int2)(x, y), v);\n"
            "}\n";
        ctx->buildProgram(rows, "boxPass", pass, "", nullptr, false, true);
        program = rows;
    }
    void dispatchFirstPass(Host &, GPGPULayer &output, void *target, void *const *in) override {
        run(output, target, in, 1);
    }
    void dispatchSecondPass(Host &, GPGPULayer &output, void *target, void *const *in) override {
        run(output, target, in, 0);
    }

private:
    void run(GPGPULayer &output, void *target, void *const *in, int horizontal) {
        GPGPUContext &c = *output.context;
        KernelArgument args[2];
        args[0].name = "horizontal";
        args[0].type = 5;
        args[0].values[0].i = horizontal;
        const Rect &rect = static_cast<Vek::GPGPU::DriverMemoryHead *>(target)->rect;
        // The first pass reads the input; the second the intermediate, then input 0.
        Vek::GPGPU::runDriverProgram(c.driver, c.host, c.driverContext, rows->driverProgram, rect, target, in, 1, args,
                                     nullptr);
    }
};

// ---- Fixture ---------------------------------------------------------------------------------

void fillFloat(Layer &layer, float seed) {
    const Rect &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                Vek::Test::floatAt(layer, x, y, c) = float((x * 7 + y * 13 + c * 5) % 23) * 0.125f + seed;
}

// Rows of the two layers over the first's data rectangle, byte for byte: the index of the
// first differing pixel as "x,y", or empty.
std::string firstDifference(const Layer &a, const Layer &b) {
    const Rect &r = a.dataRect();
    if (!(r == b.dataRect()) || a.pixelBytes() != b.pixelBytes())
        return "layout";
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            if (std::memcmp(a.pixelAddress(x, y), b.pixelAddress(x, y), std::size_t(a.pixelBytes())) != 0)
                return std::to_string(x) + "," + std::to_string(y);
    return "";
}

class GpuRender : public ::testing::Test {
protected:
    void SetUp() override {
        faults = Faults();
        ctx()->fallBack = false;
    }
    void TearDown() override { faults = Faults(); }

    static TestHost &t() { return *shared.host; }
    static const std::shared_ptr<GPGPUContext> &ctx() { return shared.ctx; }

    std::shared_ptr<Layer> source(const Rect &r, int depth, float seed) {
        auto layer = t().makeLayer(r, depth);
        if (depth == 32)
            fillFloat(*layer, seed);
        else
            Vek::Test::fillPattern(*layer);
        return layer;
    }
    FilterBase::Ptr leaf(const std::shared_ptr<Layer> &layer) { return std::make_shared<FilterLayer>(layer.get()); }

    // Renders a graph from `build` on the CPU and one from a second call on the GPU into
    // layers of `out` and depth; answers the first differing pixel, empty when equal.
    std::string compare(const std::function<FilterBase::Ptr()> &build, const Rect &out, int depth) {
        auto cpu = t().makeLayer(out, depth);
        auto gpu = t().makeLayer(out, depth);
        Vek::Test::fillBytes(*cpu, 0x5A);
        Vek::Test::fillBytes(*gpu, 0xA5);
        renderToLayer(*build(), t().host, cpu.get());
        renderToLayerGpu(*build(), t().host, ctx(), gpu.get());
        return firstDifference(*cpu, *gpu);
    }
};

// ---- Tests -----------------------------------------------------------------------------------

// Each shape of graph the GPU render has a path for gives the CPU's bytes: pixel-wise nodes
// on one and two inputs, a separable node through its device intermediate, leaves that do
// and do not cover what is asked of them, a node without a program between GPU nodes (so
// images go down and up again), and a node read twice (its output cached).
TEST_F(GpuRender, SmallGraphsRenderAsOnTheCpu) {
    const Rect in{-8, -5, 53, 41};
    auto a = source(in, 32, 0.0f);
    auto b = source(in, 32, 0.5f);
    auto a8 = source(in, 8, 0.0f);
    auto b8 = source(Rect{-8, -5, 53, 41}, 8, 0.0f);
    Vek::Test::fillBytes(*b8, 0x21);
    // A leaf that claims more than it has: the rest reads as transparent black.
    auto small = source(Rect{2, 3, 20, 17}, 32, 0.25f);
    small->bounds() = in;
    // A host frame smaller than the stand-by layer the graph was planned with.
    Vek::Test::TestClip clip(t().bridge, 1, Rect{2, 3, 30, 19}, 8);
    Vek::Test::TestHostLayer standBy(&t().bridge);
    standBy.allocateRect(in, 8);

    struct Case {
        const char *name;
        std::function<FilterBase::Ptr()> build;
        int depth;
    } cases[] = {
        {"pixel", [&] { return std::make_shared<GpuPixel>("P", std::vector{leaf(a)}, 0.75f, 0.25f); }, 32},
        {"two inputs",
         [&] {
             return std::make_shared<GpuPixel>("P", std::vector{leaf(a), leaf(b)}, 0.5f, -0.125f);
         },
         32},
        {"8-bit two inputs",
         [&] {
             return std::make_shared<GpuPixel>("P", std::vector{leaf(a8), leaf(b8)}, 1.0f, 0.0f);
         },
         8},
        {"separable", [&] { return std::make_shared<GpuBoxSum>(leaf(a)); }, 32},
        {"separable after a GPU node",
         [&] { return std::make_shared<GpuBoxSum>(std::make_shared<GpuPixel>("P", std::vector{leaf(b)}, 2.0f, 1.0f)); },
         32},
        {"leaf alone", [&] { return leaf(a); }, 32},
        {"leaf short of its bounds",
         [&] { return std::make_shared<GpuPixel>("P", std::vector{leaf(small)}, 1.0f, 0.5f); }, 32},
        {"host frame smaller than planned",
         [&] {
             auto frame = std::make_shared<FilterHostLayer>(t().host, clip, &standBy, 0);
             return std::make_shared<GpuPixel>("P", std::vector<FilterBase::Ptr>{frame}, 1.0f, 0.0f);
         },
         8},
        {"node without a program",
         [&] {
             auto first = std::make_shared<GpuPixel>("G1", std::vector{leaf(a)}, 0.5f, 0.0f);
             auto cpu = std::make_shared<PixelNode>("C", std::vector<FilterBase::Ptr>{first}, 3.0f, 0.25f);
             return std::make_shared<GpuPixel>("G2", std::vector<FilterBase::Ptr>{cpu, leaf(b)}, 0.25f, 1.0f);
         },
         32},
        {"node read twice",
         [&] {
             auto twice = std::make_shared<GpuPixel>("G1", std::vector{leaf(a)}, 1.5f, -0.5f);
             return std::make_shared<GpuPixel>("G2", std::vector<FilterBase::Ptr>{twice, twice}, 0.5f, 0.0f);
         },
         32},
    };
    for (const Rect out : {Rect{-3, 2, 45, 31}, Rect{0, 0, 1, 1}}) {
        for (const auto &c : cases) {
            const std::uint64_t runs = CL::kernelRunCount();
            EXPECT_EQ(compare(c.build, out, c.depth), "") << c.name;
            if (std::strcmp(c.name, "leaf alone") != 0) {
                EXPECT_GT(CL::kernelRunCount(), runs) << c.name << ": nothing ran on the device";
            }
        }
    }
}

// A leaf over an image computed earlier on the GPU hands that image on: to a GPU consumer as
// it is, and to the caller's pixels when it is the graph's output.
TEST_F(GpuRender, GpuImageLeafRendersAsItsCpuTwin) {
    const Rect r{-2, 1, 33, 20};
    auto a = source(r, 32, 0.5f);
    LayerPair uploaded;
    uploaded.cpu = a;
    FilterBase::makeRoot()->uploadToGpu(ctx(), nullptr, uploaded, false);
    ASSERT_TRUE(uploaded.hasGpu());
    LayerPair cpuOnly, gpuOnly;
    cpuOnly.cpu = a;
    gpuOnly.gpu = uploaded.gpu;

    for (const bool underNode : {false, true}) {
        auto build = [&](const LayerPair &pair) -> FilterBase::Ptr {
            auto leaf = std::make_shared<FilterCompLayer>(pair);
            if (!underNode)
                return leaf;
            return std::make_shared<GpuPixel>("P", std::vector<FilterBase::Ptr>{leaf}, 0.25f, 0.5f);
        };
        auto expected = t().makeLayer(r, 32);
        auto out = t().makeLayer(r, 32);
        Vek::Test::fillBytes(*out, 0xA5);
        renderToLayer(*build(cpuOnly), t().host, expected.get());
        renderToLayerGpu(*build(gpuOnly), t().host, ctx(), out.get());
        EXPECT_EQ(firstDifference(*expected, *out), "") << (underNode ? "under a node" : "alone");
    }
}

// Programs are built once per context: rendering the same graph again, or a new graph with
// the same programs, compiles nothing. A node that was rendered before stays unfused (its old
// program is not a fused run's) and still renders right.
TEST_F(GpuRender, SecondRenderCompilesNothing) {
    auto a = source(Rect{0, 0, 40, 30}, 32, 1.0f);
    auto build = [&] {
        auto g = std::make_shared<GpuPixel>("G1", std::vector{leaf(a)}, 0.5f, 0.125f);
        g->programName = "count";
        // A text no other test compiles, so that the first render builds it.
        g->programText = pixelProgram(1) + "// counted\n";
        auto h = std::make_shared<GpuPixel>("G2", std::vector<FilterBase::Ptr>{g}, 2.0f, 0.0f);
        h->programName = "count";
        h->programText = g->programText;
        return h;
    };
    auto cpu = t().makeLayer(Rect{0, 0, 40, 30}, 32);
    renderToLayer(*build(), t().host, cpu.get());

    auto graph = build();
    auto out = t().makeLayer(Rect{0, 0, 40, 30}, 32);
    const std::uint64_t before = CL::buildCount();
    renderToLayerGpu(*graph, t().host, ctx(), out.get());
    EXPECT_GT(CL::buildCount(), before);
    EXPECT_EQ(firstDifference(*cpu, *out), "");

    for (int round = 0; round < 2; ++round) {
        Vek::Test::fillBytes(*out, 0);
        const std::uint64_t built = CL::buildCount();
        const std::uint64_t runs = CL::kernelRunCount();
        renderToLayerGpu(round == 0 ? *graph : *build(), t().host, ctx(), out.get());
        EXPECT_EQ(CL::buildCount(), built) << "round " << round;
        EXPECT_GT(CL::kernelRunCount(), runs) << "round " << round;
        EXPECT_EQ(firstDifference(*cpu, *out), "") << "round " << round;
    }
}

// A GPU step that fails (a run, a program that does not compile, the upload of a donor's
// image) is computed on the CPU when the context allows it, with the CPU's result; without
// the fallback the failure reaches the caller with its text.
TEST_F(GpuRender, FailuresFallBackToTheCpuOrReachTheCaller) {
    const Rect r{-4, 0, 37, 21};
    auto a = source(r, 32, 0.75f);
    struct Case {
        const char *name;
        std::function<void()> arm;
        std::function<FilterBase::Ptr()> build;
        const char *error;
    } cases[] = {
        {"failing run", [] { faults.failRuns = 1; },
         [&] { return std::make_shared<GpuPixel>("P", std::vector{leaf(a)}, 0.5f, 0.5f); },
         "OpenCL error: CL_OUT_OF_RESOURCES"},
        {"failing run under a GPU consumer", [] { faults.failRuns = 1; },
         [&] {
             auto inner = std::make_shared<GpuPixel>("Inner", std::vector{leaf(a)}, 0.5f, 0.5f);
             return std::make_shared<GpuPixel>("Outer", std::vector<FilterBase::Ptr>{inner}, 2.0f, 0.0f);
         },
         "OpenCL error: CL_OUT_OF_RESOURCES"},
        {"failing build", [] {},
         [&] {
             auto p = std::make_shared<GpuPixel>("P", std::vector{leaf(a)}, 0.5f, 0.5f);
             p->programName = "broken";
             p->programText = "__kernel void kmain(write_only image2d_t dst) { this is not OpenCL C }";
             return p;
         },
         "OpenCL compile error"},
        // The donor (a CPU node with one consumer and the consumer's region) has to go up to
        // the device on a context that keeps images in buffers; that upload fails.
        {"failing donor upload", [] { faults.failHostMemory = 1, faults.buffersOnly = 1; },
         [&] {
             auto cpu = std::make_shared<PixelNode>("C", std::vector{leaf(a)}, 1.5f, 0.0f);
             return std::make_shared<GpuPixel>("P", std::vector<FilterBase::Ptr>{cpu}, 0.5f, 0.25f);
         },
         "OpenCL error: CL_MEM_OBJECT_ALLOCATION_FAILURE"},
    };
    for (const auto &c : cases) {
        auto expected = t().makeLayer(r, 32);
        renderToLayer(*c.build(), t().host, expected.get());

        ctx()->fallBack = true;
        ctx()->programs.erase("broken");
        c.arm();
        auto out = t().makeLayer(r, 32);
        Vek::Test::fillBytes(*out, 0xA5);
        EXPECT_NO_THROW(renderToLayerGpu(*c.build(), t().host, ctx(), out.get())) << c.name;
        EXPECT_EQ(firstDifference(*expected, *out), "") << c.name;
        faults = Faults();

        ctx()->fallBack = false;
        ctx()->programs.erase("broken");
        c.arm();
        try {
            renderToLayerGpu(*c.build(), t().host, ctx(), out.get());
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const Vek::Exception &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
        }
        faults = Faults();
    }
}

// The arguments of a fused chain reach the driver with each member's index appended, so
// that two members' "w" differ, while the names the driver reads itself stay as they are.
TEST_F(GpuRender, FusedArgumentsKeepTheDriversOwnNames) {
    class Member final : public PixelNode {
    public:
        Member(std::vector<KernelArgument> args) : PixelNode("M", {}), args_(std::move(args)) {}
        void kernelArguments(std::vector<KernelArgument> &arguments) override {
            arguments.insert(arguments.end(), args_.begin(), args_.end());
            arguments.push_back(KernelArgument{}); // a trailing end entry is dropped
        }

    private:
        std::vector<KernelArgument> args_;
    };
    KernelArgument local;
    local.name = "local";
    local.type = 6;
    local.values[0].i = 8;
    local.values[1].i = 4;
    KernelArgument outputs;
    outputs.name = "outputs";
    outputs.type = 5;
    outputs.values[0].i = 1;
    auto first = std::make_shared<Member>(std::vector{floatArgument("w", 3.0f), local});
    auto head = std::make_shared<Member>(std::vector{floatArgument("w", 0.5f), outputs});
    head->fusedMembers = {first, head};

    const std::string text = std::string(kHelpers) +
                             "__kernel void kmain(write_only image2d_t dst, int4 d, read_only image2d_t a, int4 r,\n"
                             "                    float w_0, float w_1) {\n"
                             "    int x = get_global_id(0), y = get_global_id(1);\n"
                             "    if (x >= d.z - d.x || y >= d.w - d.y) return;\n"
                             "    write_imagef(dst, (int2)(x, y), at(a, r, x + d.x, y + d.y) * w_0 + w_1);\n"
                             "}\n";
    GPGPUContext &c = *ctx();
    ctx()->buildProgram(head->program, "fusedNames", text, "", nullptr, false, true);

    const Rect rect{0, 0, 9, 5};
    auto in = source(rect, 32, 0.0f);
    LayerPair input;
    input.cpu = in;
    head->uploadToGpu(ctx(), nullptr, input, false);
    GPGPULayer target(ctx());
    target.dataRect = rect;
    target.format = pixelFormatOf(*in);
    target.memory = c.driver->createImage(c.host, c.driverContext, rect, target.format, 2);
    void *const list[1] = {input.gpu->memory};
    head->inputs.clear();
    head->addInput(std::make_shared<FilterLayer>(in.get()));
    head->dispatchFused(t().host, target, list);

    EXPECT_EQ(faults.argumentNames, (std::vector<std::string>{"w_0", "local", "w_1", "outputs"}));
    LayerPair result;
    result.gpu = std::shared_ptr<GPGPULayer>(&target, [](GPGPULayer *) {});
    head->downloadToCpu(t().host, ctx(), nullptr, result, true);
    for (std::int64_t y = rect.y0; y < rect.y1; ++y)
        for (std::int64_t x = rect.x0; x < rect.x1; ++x)
            ASSERT_EQ(Vek::Test::floatAt(*result.cpu, x, y, 2), Vek::Test::floatAt(*in, x, y, 2) * 3.0f + 0.5f)
                << x << "," << y;
    head->fusedMembers.clear();
}

// A texture destination the driver cannot reach (no OpenGL context current here): the render
// refuses it instead of leaving the host's image unwritten.
TEST_F(GpuRender, TextureDestinationIsRefused) {
    auto a = source(Rect{0, 0, 8, 8}, 8, 0.0f);
    Vek::Test::LayerStyle style;
    style.texture = true;
    auto out = t().makeLayer(Rect{0, 0, 8, 8}, 8, style);
    try {
        renderToLayerGpu(*std::make_shared<GpuPixel>("P", std::vector{leaf(a)}, 1.0f, 0.0f), t().host, ctx(),
                         out.get());
        ADD_FAILURE() << "rendered into a texture";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "renderToLayerGpu: the driver cannot reach the host's texture");
    }
}

} // namespace
