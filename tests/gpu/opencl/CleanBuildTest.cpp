// Every program the plug-in builds compiles on the machine's OpenCL (PoCL) without a
// diagnostic, whatever processor PoCL compiles for: each packed table, as it ships and as packed
// plain, with images and (as it ships) over buffers in each width of sample a run may choose,
// and the programs (fused kernels among them) that renders of the deflicker graph build. PoCL
// chooses its target when it starts (POCL_KERNELLIB_NAME picks among the instruction sets the
// processor has), so the programs of each target are built by child processes of this test,
// with caches of their own, empty. The driver builds quietly; a child takes the quiet flag off
// again at the OpenCL entry point and reads every build's log.
//
// And what a build leaves on the terminal: nothing when it succeeds, even for a text the
// compiler warns about; the log, as the driver's error, when it fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "effect/EffectTestHost.h"
#include "filters/motion/DISFilter.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramTables.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/OpenCLApi.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "gpu/programs/KernelRig.h"
#include "graph/FilterLayer.h"
#include "graph/HostWrappers.h"
#include "graph/RenderGpu.h"
#include "graph/StubNodes.h"

extern char **environ;

namespace {

using Vek::IP::PixelFormat;
using Vek::IP::ProgramSource;
using Vek::IP::Rect;
namespace CL = Vek::GPGPU::OpenCL;

// Set in a child: the target it builds for ("native", or a name POCL_KERNELLIB_NAME takes),
// and its share of the programs.
constexpr const char *kTargetVariable = "QUELLIX_CLEAN_BUILD_TARGET";
constexpr const char *kShareVariable = "QUELLIX_CLEAN_BUILD_SHARE";
constexpr const char *kShares[] = {"tables on images", "tables over buffers of 8 and 16 bits",
                                  "tables over buffers of half and full floats", "renders"};
constexpr int kShareCount = 4;
// The line a child prints when PoCL cannot compile for the target asked for on this processor.
constexpr const char *kUnavailable = "target unavailable: ";

// ---- The compiler's diagnostics, read at the OpenCL entry point ------------------------------

struct Diagnostic {
    std::string program, log;
};
std::mutex reportMutex;
std::vector<Diagnostic> diagnostics;
std::string building; // what is being built, for the report
decltype(&::clBuildProgram) quietBuild = nullptr;

void report(const std::string &what, const std::string &log) {
    const std::lock_guard lock(reportMutex);
    diagnostics.push_back({what, log});
}

// The table a built text was assembled from, by its kernel's piece, in either packing; a text
// without one is a fused kernel the generator wrote.
std::string tableOf(const std::string &text) {
    for (const auto *p = Vek::GPGPU::packedPrograms(); p->name; ++p)
        for (const auto *table : {p->table, Vek::GPGPU::Plain::packedProgram(p->name)}) {
            std::size_t last = 0;
            while (table[last + 1].data)
                ++last;
            if (text.find(Vek::IP::compressedItemText(table, last)) != std::string::npos)
                return p->name;
        }
    return "a fused kernel";
}

std::string programText(cl_program program) {
    std::size_t size = 0;
    CL::cl().getProgramInfo(program, CL_PROGRAM_SOURCE, 0, nullptr, &size);
    std::string text(size, '\0');
    CL::cl().getProgramInfo(program, CL_PROGRAM_SOURCE, size, text.data(), nullptr);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Builds with the options less the driver's "-w", then keeps the log of every device.
cl_int CL_API_CALL loudBuild(cl_program program, cl_uint count, const cl_device_id *devices, const char *options,
                             void(CL_CALLBACK *notify)(cl_program, void *), void *data) {
    const std::string loud = std::regex_replace(options ? options : "", std::regex("(^| )-w( |$)"), "$1");
    const cl_int status = quietBuild(program, count, devices, loud.c_str(), notify, data);
    // A program made from binaries (the program cache's) comes with the log of the build that
    // compiled them, which was read then.
    const std::string text = programText(program);
    if (status != CL_SUCCESS || text.empty())
        return status;
    for (cl_uint d = 0; d < count; ++d) {
        std::size_t size = 0;
        CL::cl().getProgramBuildInfo(program, devices[d], CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string log(size, '\0');
        CL::cl().getProgramBuildInfo(program, devices[d], CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
        log.resize(std::strlen(log.c_str()));
        if (log.find_first_not_of(" \n") != std::string::npos)
            report(building + ": " + tableOf(text), log);
    }
    return status;
}

// Only the builds matter here: a run waits for what it would have waited for and does nothing,
// which spares PoCL compiling each kernel's work-group function for the machine.
cl_int CL_API_CALL skipRun(cl_command_queue queue, cl_kernel, cl_uint, const size_t *, const size_t *, const size_t *,
                           cl_uint waits, const cl_event *wait, cl_event *event) {
    return CL::cl().enqueueMarkerWithWaitList(queue, waits, wait, event);
}

void hearTheCompiler() {
    auto &api = const_cast<CL::Api &>(CL::cl());
    quietBuild = api.buildProgram;
    api.buildProgram = loudBuild;
    api.enqueueNDRangeKernel = skipRun;
}

// A GPU context on the OpenCL driver, with images or keeping them in buffers as the effect's
// own contexts do.
std::shared_ptr<Vek::IP::GPGPUContext> openContext(Vek::GPGPU::Host &host, bool images) {
    auto ctx = std::make_shared<Vek::IP::GPGPUContext>();
    ctx->host = &host;
    ctx->driver = &Vek::GPGPU::openCLDriver();
    ctx->driverContext =
        ctx->driver->createContext(&host, nullptr, nullptr, nullptr, 0, images ? "config=test" : "config=test image=0");
    ctx->fallBack = false;
    return ctx;
}

// The instruction set PoCL compiles for, as the compiler's own definitions tell it.
std::string compiledFor(Vek::GPGPU::Host &host) {
    const char *probe = "#if defined(__AVX512F__)\n#error quellix-target-avx512\n"
                        "#elif defined(__AVX2__)\n#error quellix-target-avx2\n"
                        "#elif defined(__AVX__)\n#error quellix-target-avx\n"
                        "#elif defined(__SSE4_1__)\n#error quellix-target-sse41\n"
                        "#elif defined(__SSE2__)\n#error quellix-target-sse2\n"
                        "#else\n#error quellix-target-unknown\n#endif\n"
                        "__kernel void kmain(__global float *v) { v[0] = 0; }\n";
    const Driver &d = Vek::GPGPU::openCLDriver();
    void *context = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test");
    std::string found = "unknown";
    try {
        d.freeProgram(&host, context, d.buildProgram(&host, context, probe, nullptr, nullptr, nullptr));
    } catch (const Vek::Exception &e) {
        std::smatch m;
        const std::string message = e.what();
        if (std::regex_search(message, m, std::regex("quellix-target-([a-z0-9]+)")))
            found = m[1];
    }
    d.destroyContext(&host, context);
    return found;
}

// ---- Every table ------------------------------------------------------------------------------

// The option strings of the tables that their filters build with options, as the filters
// make them for this device.
std::map<std::string, std::vector<std::string>> filterOptions() {
    Vek::Test::HeapGpuHost host;
    auto ctx = openContext(host, true);
    std::map<std::string, std::vector<std::string>> options;
    {
        Vek::Test::TestHost t;
        auto leaf = std::make_shared<Vek::Test::TestLeaf>(t.makeLayer(Rect{0, 0, 8, 8}, 8));
        Vek::IP::GaussianBlurFilter gaussian(leaf, Vek::IP::GaussianParams(2.0f, 2.0f, 0.0f), 0, 0);
        gaussian.buildGpuProgram(t.host, ctx, PixelFormat{});
        Vek::IP::DISFilter flow(leaf, leaf, Vek::IP::DISParams(0, 0));
        flow.buildGpuProgram(t.host, ctx, PixelFormat{});
        options["DISFlow"] = {"", flow.searchOptions()};
        for (const char *g : {"GaussBlock0", "GaussBlock1", "GaussBlock2", "GaussBlock3", "GaussBlock3_Hi"})
            options[g] = {gaussian.gpuOptions()};
    }
    ctx->teardown();
    return options;
}

// Each table in one packing, built as a whole (no kernel made) with the layer conversion of a
// host format that swizzles and scales, with images or, over buffers, once for each of the
// sample types given (four channels), as a run chooses them.
void buildTables(bool plain, const std::vector<int> &types,
                 const std::map<std::string, std::vector<std::string>> &filterOptions) {
    const bool images = types.empty();
    Vek::Test::HeapGpuHost host;
    auto ctx = openContext(host, images);
    ctx->conversionAllowed = true;
    PixelFormat layer;
    layer.type = Vek::GPGPU::SampleType::U16;
    layer.max = 32768;
    layer.order = 147;
    ctx->setLayerFormat(layer);
    for (const auto *p = Vek::GPGPU::packedPrograms(); p->name; ++p) {
        const auto given = filterOptions.find(p->name);
        for (const std::string &o : given == filterOptions.end() ? std::vector<std::string>{""} : given->second) {
            const std::string what = std::string(p->name) + (plain ? " (plain)" : "") +
                                     (o.empty() ? "" : " with " + o) + (images ? " on images" : " over buffers");
            building = what;
            try {
                ProgramSource s;
                s.name = std::string(p->name) + (plain ? " plain" : "");
                s.table = plain ? Vek::GPGPU::Plain::packedProgram(p->name) : p->table;
                std::shared_ptr<Vek::IP::GPGPUProgram> built;
                ctx->obtainProgram(built, s, ("BUILD " + o).c_str(), true, true, true);
                const auto *program = static_cast<const Vek::GPGPU::OpenCL_Program *>(built->driverProgram);
                if (!program->isTemplate())
                    continue;
                for (const int type : types) {
                    building = what + " of sample type " + std::to_string(type);
                    const std::string variant =
                        "BUILD " + program->compileOptions + " -D TYPEENUM=" + std::to_string(type) + " -D CHANNELS=4";
                    ctx->driver->freeProgram(&host, ctx->driverContext,
                                             ctx->driver->buildProgram(&host, ctx->driverContext,
                                                                       program->sourceText.c_str(), nullptr,
                                                                       variant.c_str(), nullptr));
                }
            } catch (const std::exception &e) {
                report(building, e.what());
            }
        }
    }
    ctx->teardown();
}

// ---- Renders of the deflicker graph -----------------------------------------------------------

constexpr int kWidth = 67, kHeight = 41;

// A panning texture under a rolling-band flicker, opaque, in the layer's own sample type.
std::vector<std::shared_ptr<Vek::Test::TestHostLayer>> makeClip(Vek::Test::TestHostBridge &bridge, int depth,
                                                                int count) {
    std::vector<std::shared_ptr<Vek::Test::TestHostLayer>> frames;
    for (int t = 0; t < count; ++t) {
        auto layer = std::make_shared<Vek::Test::TestHostLayer>(&bridge);
        layer->allocateRect(Rect{0, 0, kWidth, kHeight}, depth);
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t *row = layer->imageData() + std::int64_t(y) * layer->rowBytes();
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 4; ++c) {
                    const float band = 1.0f + 0.04f * std::sin(0.17f * float(y) + 0.9f * float(t));
                    const float v =
                        c == 3 ? 1.0f : (0.45f + 0.3f * std::sin(0.31f * float(x - 2 * t) + float(c))) * band;
                    if (depth == 8)
                        row[x * 4 + c] = std::uint8_t(std::lround(v * 255.0f));
                    else if (depth == 16)
                        reinterpret_cast<std::uint16_t *>(row)[x * 4 + c] = std::uint16_t(std::lround(v * 65535.0f));
                    else
                        reinterpret_cast<float *>(row)[x * 4 + c] = v;
                }
        }
        frames.push_back(std::move(layer));
    }
    return frames;
}

// One frame of the preset (a popup item) in the render mode, on the context.
void renderPreset(int preset, int mode, int depth, Vek::Test::TestHostBridge &bridge,
                  const std::shared_ptr<Vek::IP::GPGPUContext> &ctx) {
    using namespace Vek::Effect;
    Vek::Host::Param::Parameters store;
    defineDeflickerParameters(store, false);
    store.setInt(preset, kPreset);
    deflickerParameterChanged(store, kPreset, true);
    store.setInt(mode, kRender);
    deflickerParameterChanged(store, kRender, true);
    const int radius = store.getInt(kTimeRadius);
    auto frames = makeClip(bridge, depth, 2 * radius + 1);
    std::vector<Vek::Host::FrameRequest> requests;
    const int n = mode == kRenderDeflicker ? radius : 1;
    for (int i = -n; i <= n; ++i)
        if (i != 0)
            requests.push_back({0, Rect{0, 0, 0, 0}, double(i)});
    Vek::Test::EffectClip clip(bridge, frames, std::size_t(radius), requests);
    Vek::IP::HostWrapper<Vek::Test::TestHostBridge> host(&bridge);
    Vek::Test::TestHostLayer output(&bridge);
    output.allocateRect(Rect{0, 0, kWidth, kHeight}, depth);
    Vek::IP::Layer destination(host, &output);
    FrameRenderContext context;
    const Vek::Test::TestHostLayer *input = frames[std::size_t(radius)].get();
    context.source = std::make_shared<Vek::IP::FilterLayerWrapper>(host, input);
    context.input = input;
    context.frameList = &clip;
    context.frameCount = clip.size();
    context.frameUsable = &Vek::Test::TestHostLayer::holdsPixels;
    Vek::IP::FilterBase::Ptr root = buildDeflickerGraph(context, host, store);
    Vek::IP::renderToLayerGpu(*root, host, ctx, &destination);
}

// Every preset as the effect renders it (8-bit frames, images kept in buffers), and the default
// preset also in the two diagnostic modes, at every depth and with images, whose graphs and
// program variants differ. One context of each kind serves its renders, as the effect's do;
// the CPU fallback is off, so that a failed build fails the render.
void renderEveryPreset() {
    using namespace Vek::Effect;
    const int defaultPreset = 2;
    struct Render {
        int preset, mode, depth;
        bool images;
    };
    std::vector<Render> renders;
    for (int row = 0; row < kDeflickerPresetCount; ++row)
        if (!kDeflickerPresets[row].separator)
            renders.push_back({row + 1, kRenderDeflicker, 8, false});
    for (const bool images : {false, true})
        for (const int mode : {kRenderDeflicker, kRenderShowMotion, kRenderShowMask})
            for (const int depth : {8, 16, 32})
                renders.push_back({defaultPreset, mode, depth, images});
    Vek::Test::TestHostBridge bridge(4);
    Vek::GPGPU::HostWrap<Vek::Test::TestHostBridge> gpuHost(&bridge);
    const std::shared_ptr<Vek::IP::GPGPUContext> contexts[2] = {openContext(gpuHost, false),
                                                                openContext(gpuHost, true)};
    for (const Render &r : renders) {
        building = std::string("a render of preset \"") + kDeflickerPresets[r.preset - 1].label + "\" (mode " +
                   std::to_string(r.mode) + ", " + std::to_string(r.depth) + "-bit frames, " +
                   (r.images ? "images" : "buffers") + ")";
        try {
            renderPreset(r.preset, r.mode, r.depth, bridge, contexts[r.images ? 1 : 0]);
        } catch (const std::exception &e) {
            report(building, e.what());
        }
    }
    for (const auto &ctx : contexts)
        ctx->teardown();
}

// Run only as a child: builds its share of the programs for its target, and fails with each
// program that compiled with a diagnostic.
TEST(CleanBuilds, ChildBuildsItsShare) {
    const char *target = std::getenv(kTargetVariable), *share = std::getenv(kShareVariable);
    if (target == nullptr || share == nullptr)
        GTEST_SKIP() << "runs only as a child of EveryProgramBuildsCleanlyOnEveryTarget";
    Vek::Test::HeapGpuHost host;
    ASSERT_TRUE(CL::loadOpenCLEntryPoints(false));
    const std::string got = compiledFor(host);
    if (std::string(target) != "native" && got != target) {
        std::printf("%s%s (PoCL compiles for %s here)\n", kUnavailable, target, got.c_str());
        return;
    }
    const auto options = filterOptions();
    hearTheCompiler();
    const std::string which = share;
    if (which == kShares[0]) {
        for (const bool plain : {false, true})
            buildTables(plain, {}, options);
    } else if (which == kShares[1] || which == kShares[2]) {
        // Over buffers, the shipped packing only: the plain one differs from it in its
        // identifiers alone.
        buildTables(false, which == kShares[1] ? std::vector<int>{0, 2} : std::vector<int>{4, 5}, options);
    } else {
        renderEveryPreset();
    }
    for (const Diagnostic &d : diagnostics) {
        // The first lines of the log say what; a build may warn hundreds of times.
        std::istringstream log(d.log);
        std::string line, shown;
        int lines = 0;
        while (std::getline(log, line))
            if (++lines <= 3)
                shown += line + "\n";
        ADD_FAILURE() << d.program << ", compiled for " << got << ":\n"
                      << shown << (lines > 3 ? "(and " + std::to_string(lines - 3) + " more lines)\n" : "");
    }
}

// ---- The parent -------------------------------------------------------------------------------

struct Child {
    std::string target, share, folder;
    pid_t pid = 0;
};

Child startChild(const std::string &target, int share) {
    Child c;
    c.target = target;
    c.share = kShares[share];
    c.folder =
        (std::filesystem::path(Vek::Test::openClTestRoot()) / ("clean-" + target + std::to_string(share))).string();
    std::filesystem::remove_all(c.folder);
    for (const char *sub : {"pocl", "config", "cache"})
        std::filesystem::create_directories(std::filesystem::path(c.folder) / sub);
    std::vector<std::string> variables;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        bool replaced = false;
        for (const char *name : {"POCL_KERNELLIB_NAME=", "POCL_CACHE_DIR=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
            replaced = replaced || v.rfind(name, 0) == 0;
        if (!replaced)
            variables.push_back(v);
    }
    if (target != "native")
        variables.push_back("POCL_KERNELLIB_NAME=" + target);
    variables.push_back("POCL_CACHE_DIR=" + c.folder + "/pocl");
    variables.push_back("XDG_CONFIG_HOME=" + c.folder + "/config");
    variables.push_back("XDG_CACHE_HOME=" + c.folder + "/cache");
    variables.push_back(std::string(Vek::Test::kOpenClTestRootVariable) + "=" + c.folder);
    variables.push_back(std::string(kTargetVariable) + "=" + target);
    variables.push_back(std::string(kShareVariable) + "=" + c.share);
    std::vector<char *> envp;
    for (auto &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string filter = "--gtest_filter=CleanBuilds.ChildBuildsItsShare";
    char *argv[] = {const_cast<char *>("clean-build-child"), const_cast<char *>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (c.folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child's compiler prints its own counts of warnings here.
    posix_spawn_file_actions_addopen(&files, 2, (c.folder + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&c.pid, "/proc/self/exe", &files, nullptr, argv, envp.data()) != 0)
        c.pid = 0;
    posix_spawn_file_actions_destroy(&files);
    return c;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What this processor is (AVX-512 where it has it), AVX2 and the baseline x86-64 (SSE2); a
// target that this processor is, is built once. PoCL compiles one program at a time in a
// process, so each target's programs are built by four processes, all at once.
TEST(CleanBuilds, EveryProgramBuildsCleanlyOnEveryTarget) {
    if (std::getenv(kTargetVariable) != nullptr)
        GTEST_SKIP() << "a child builds its own share only";
    ASSERT_TRUE(CL::loadOpenCLEntryPoints(false));
    Vek::Test::HeapGpuHost host;
    const std::string native = compiledFor(host);
    std::vector<std::string> targets = {"native"};
    for (const char *target : {"avx2", "sse2"})
        if (target != native)
            targets.push_back(target);
    std::vector<Child> children;
    for (const std::string &target : targets)
        for (int share = 0; share < kShareCount; ++share)
            children.push_back(startChild(target, share));
    int unavailable = 0;
    for (const Child &c : children) {
        SCOPED_TRACE(c.target + " (" + native + " here), " + c.share);
        ASSERT_NE(c.pid, 0) << "the child could not be started";
        int status = 0;
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        const std::string out = slurp(c.folder + "/out");
        unavailable += out.find(kUnavailable) != std::string::npos;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        std::filesystem::remove_all(c.folder);
    }
    if (unavailable > 0)
        std::printf("%d of the children could not build for their target on this processor\n", unavailable);
}

// ---- What a build prints ----------------------------------------------------------------------

TEST(CleanBuilds, ASuccessfulBuildPrintsNothingAndAFailedOneRaisesItsLog) {
    if (std::getenv(kTargetVariable) != nullptr)
        GTEST_SKIP() << "a child builds its own share only";
    ASSERT_TRUE(CL::loadOpenCLEntryPoints(false));
    Vek::Test::HeapGpuHost host;
    const Driver &d = Vek::GPGPU::openCLDriver();
    void *context = d.createContext(&host, nullptr, nullptr, nullptr, 0, "config=test cache=0");
    const std::string warns = "#warning this text is warned about\n"
                              "__kernel void kmain(__global float *v) { v[0] = 1.5; }\n";
    void *built = nullptr;
    // What the process writes on its error stream while the program builds.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(built = d.buildProgram(&host, context, warns.c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(built, nullptr);
    d.freeProgram(&host, context, built);
    const std::string broken = "__kernel void kmain(__global float *v) { v[0] = not_declared; }\n";
    try {
        d.buildProgram(&host, context, broken.c_str(), nullptr, nullptr, nullptr);
        ADD_FAILURE() << "the broken text built";
    } catch (const Vek::Exception &e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("OpenCL compile error: ", 0), 0u) << message;
        EXPECT_NE(message.find("not_declared"), std::string::npos) << message;
    }
    d.destroyContext(&host, context);
}

} // namespace
