// The whole deflicker graph on the GPU path, on the machine's OpenCL (PoCL): built from the
// presets' parameters as a render builds it, with neighbours fetched on demand through the
// frame list, and rendered through renderToLayerGpu with the CPU fallback off. Every pixel
// is compared with the CPU render of the same graph; a host that counts its parallel loops
// shows that no node computed on the CPU.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLApi.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "graph/FilterLayer.h"
#include "graph/HostWrappers.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpu.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Effect;
using Vek::IP::Rect;
using Vek::Test::EffectClip;
using Vek::Test::TestHostBridge;
using Vek::Test::TestHostLayer;
namespace CL = Vek::GPGPU::OpenCL;

// Popup items of the Preset parameter (item 0 is "Custom").
constexpr int kDefaultPreset = 2, kRollingBands2 = 4, kMotionPreset = 10, kExtremeMotion = 12;

// ---- OpenCL with two switches -------------------------------------------------------------------

// The filters take their programs from the OpenCL driver itself, so the switches sit below
// it, in the process's table of OpenCL entry points.
struct Switches {
    // The device answers one image per kernel, which leaves every chain unfused.
    bool unfused = false;
    // A program text holding this marker gets a line that is not OpenCL C.
    std::string corruptMarker;
};
Switches switches;

// Turns the chains' fusion off for its lifetime.
struct UnfusedScope {
    UnfusedScope() { switches.unfused = true; }
    ~UnfusedScope() { switches.unfused = false; }
};

// Corrupts the texts that hold the marker for its lifetime.
struct CorruptScope {
    explicit CorruptScope(const char *marker) { switches.corruptMarker = marker; }
    ~CorruptScope() { switches.corruptMarker.clear(); }
};

CL::Api &entryPoints() {
    return const_cast<CL::Api &>(CL::cl());
}

decltype(&::clGetDeviceInfo) realGetDeviceInfo = nullptr;
decltype(&::clCreateProgramWithSource) realCreateProgramWithSource = nullptr;

cl_int CL_API_CALL switchedGetDeviceInfo(cl_device_id device, cl_device_info what, size_t size, void *value,
                                         size_t *returned) {
    if (what == CL_DEVICE_MAX_READ_IMAGE_ARGS && switches.unfused && value && size >= sizeof(cl_uint)) {
        *static_cast<cl_uint *>(value) = 1;
        if (returned)
            *returned = sizeof(cl_uint);
        return CL_SUCCESS;
    }
    return realGetDeviceInfo(device, what, size, value, returned);
}

cl_program CL_API_CALL switchedCreateProgramWithSource(cl_context context, cl_uint count, const char **texts,
                                                       const size_t *lengths, cl_int *status) {
    std::string text;
    for (cl_uint i = 0; i < count; ++i)
        text += lengths && lengths[i] ? std::string(texts[i], lengths[i]) : std::string(texts[i]);
    if (!switches.corruptMarker.empty() && text.find(switches.corruptMarker) != std::string::npos)
        text += "\nthis is not OpenCL C\n";
    const char *one = text.c_str();
    return realCreateProgramWithSource(context, 1, &one, nullptr, status);
}

void installSwitches() {
    CL::Api &api = entryPoints();
    realGetDeviceInfo = api.getDeviceInfo;
    realCreateProgramWithSource = api.createProgramWithSource;
    api.getDeviceInfo = switchedGetDeviceInfo;
    api.createProgramWithSource = switchedCreateProgramWithSource;
}

void removeSwitches() {
    CL::Api &api = entryPoints();
    api.getDeviceInfo = realGetDeviceInfo;
    api.createProgramWithSource = realCreateProgramWithSource;
}

// Empties the disk caches of compiled programs (the program cache and PoCL's), so that the
// next build of every text compiles it.
void emptyProgramCaches() {
    for (const char *sub : {"pocl", "cache"}) {
        const std::filesystem::path dir = std::filesystem::path(Vek::Test::openClTestRoot()) / sub;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            std::filesystem::remove_all(entry.path());
    }
}

// ---- Hosts --------------------------------------------------------------------------------------

// The test host as the graph sees it, counting the parallel loops: every CPU pixel pass of
// a node runs through one, a GPU pass never does.
class CountingHost final : public Vek::IP::HostWrapperBase<TestHostBridge> {
public:
    using HostWrapperBase::HostWrapperBase;
    Vek::IP::RenderStats *renderStats() override { return bridge_->renderStats(); }
    void runParallel(Vek::IP::ParallelFunction fn, void *data, int threads) override {
        ++loops;
        bridge_->runOnThreads(fn, data, threads);
    }
    int threadCount() override { return bridge_->threadCount(); }
    void setThreadCount(int count) override { bridge_->setThreadCount(count); }
    int coreCount() override { return bridge_->coreCount(); }
    void checkCancel(std::uintptr_t context) override { bridge_->checkCancelled(context); }
    void progress(std::uintptr_t context, std::int64_t done, std::int64_t total) override {
        bridge_->progress(context, done, total);
    }

    int loops = 0;
};

struct Shared {
    std::unique_ptr<TestHostBridge> bridge;
    std::unique_ptr<Vek::GPGPU::HostWrap<TestHostBridge>> gpuHost;
    std::shared_ptr<Vek::IP::GPGPUContext> ctx;
};
Shared shared;

std::shared_ptr<Vek::IP::GPGPUContext> newContext(bool fallBack) {
    auto ctx = std::make_shared<Vek::IP::GPGPUContext>();
    ctx->host = shared.gpuHost.get();
    ctx->driver = &Vek::GPGPU::openCLDriver();
    ctx->driverContext = ctx->driver->createContext(shared.gpuHost.get(), nullptr, nullptr, nullptr, 0, "config=test");
    ctx->fallBack = fallBack;
    return ctx;
}

class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        shared.bridge = std::make_unique<TestHostBridge>(4);
        shared.gpuHost = std::make_unique<Vek::GPGPU::HostWrap<TestHostBridge>>(shared.bridge.get());
        if (!CL::loadOpenCLEntryPoints(false))
            GTEST_FAIL() << "no OpenCL";
        installSwitches();
        shared.ctx = newContext(false);
    }
    void TearDown() override {
        shared.ctx.reset();
        removeSwitches();
        shared.gpuHost.reset();
        shared.bridge.reset();
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

// ---- The clip -----------------------------------------------------------------------------------

constexpr int kWidth = 83, kHeight = 51;

// How the frames' alpha is laid out: opaque; a sawtooth ramp with a step on every 23rd
// diagonal; or a smooth wave.
enum class Alpha { Opaque, Sawtooth, Smooth };

// An odd-sized texture panning right and down under a global and a rolling-band flicker,
// with a bright square crossing it; colour premultiplied by alpha.
std::vector<std::shared_ptr<TestHostLayer>> makeClip(TestHostBridge &bridge, int depth, Alpha alpha, int count) {
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    for (int t = 0; t < count; ++t) {
        auto layer = std::make_shared<TestHostLayer>(&bridge);
        layer->allocateRect(Rect{0, 0, kWidth, kHeight}, depth);
        const float gain = 1.0f + 0.05f * std::sin(2.1f * float(t));
        for (int y = 0; y < kHeight; ++y) {
            const float band = 1.0f + 0.04f * std::sin(6.2831853f * (float(y) / 37.0f + 0.37f * float(t)));
            std::uint8_t *row = layer->imageData() + std::int64_t(y) * layer->rowBytes();
            for (int x = 0; x < kWidth; ++x) {
                const float u = float(x - 2 * t), v = float(y - t);
                const bool square = x >= 3 * t && x < 3 * t + 9 && y >= 20 && y < 29;
                const float a = alpha == Alpha::Sawtooth ? 0.35f + 0.65f * float((x + y) % 23) / 22.0f
                                : alpha == Alpha::Smooth
                                    ? 0.675f + 0.325f * std::sin(0.13f * float(x) + 0.21f * float(y))
                                    : 1.0f;
                float px[4];
                for (int c = 0; c < 3; ++c) {
                    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
                    const float base = 0.45f + 0.2f * std::sin(0.31f * u + float(c)) * std::cos(0.23f * v) +
                                       0.05f * float(h % 1000u) / 1000.0f;
                    px[c] = (square ? 0.95f : base * gain * band) * a;
                }
                px[3] = a;
                for (int c = 0; c < 4; ++c) {
                    const float s = std::fmin(std::fmax(px[c], 0.0f), 1.0f);
                    if (depth == 8)
                        row[x * 4 + c] = std::uint8_t(std::lround(s * 255.0f));
                    else
                        std::memcpy(row + (x * 4 + c) * 4, &s, 4);
                }
            }
        }
        frames.push_back(std::move(layer));
    }
    return frames;
}

// The settings of one render: a preset, then the Render mode.
struct Setting {
    const char *name;
    int preset;
    int renderMode;
};

// One frame in the middle of its clip, rendered as the effect renders it.
class Scene {
public:
    Scene(const Setting &s, int depth, Alpha alpha) : depth_(depth), bridge_(4) {
        defineDeflickerParameters(store_, false);
        store_.setInt(s.preset, kPreset);
        deflickerParameterChanged(store_, kPreset, true);
        store_.setInt(s.renderMode, kRender);
        deflickerParameterChanged(store_, kRender, true);
        radius_ = store_.getInt(kTimeRadius);
        frames_ = makeClip(bridge_, depth, alpha, 2 * radius_ + 1);
    }

    // The output of the CPU render, or of the GPU render on ctx; `loops` gets the parallel
    // loops the GPU render ran.
    std::shared_ptr<TestHostLayer> render(const std::shared_ptr<Vek::IP::GPGPUContext> &ctx, int *loops = nullptr) {
        std::vector<Vek::Host::FrameRequest> requests;
        const int mode = store_.getInt(kRender);
        const int n = mode == kRenderShowMotion || mode == kRenderShowMask ? 1 : radius_;
        for (int i = -n; i <= n; ++i)
            if (i != 0)
                requests.push_back({0, Rect{0, 0, 0, 0}, double(i)});
        EffectClip clip(bridge_, frames_, std::size_t(radius_), requests);
        auto output = std::make_shared<TestHostLayer>(&bridge_);
        output->allocateRect(Rect{0, 0, kWidth, kHeight}, depth_);

        CountingHost counting(&bridge_);
        Vek::IP::HostWrapper<TestHostBridge> plain(&bridge_);
        Vek::IP::Host &host = ctx ? static_cast<Vek::IP::Host &>(counting) : plain;
        const TestHostLayer *input = frames_[std::size_t(radius_)].get();
        Vek::IP::Layer destination(host, output.get());
        FrameRenderContext context;
        context.source = std::make_shared<Vek::IP::FilterLayerWrapper>(host, input);
        context.input = input;
        context.frameList = &clip;
        context.frameCount = clip.size();
        context.frameUsable = &TestHostLayer::holdsPixels;
        Vek::IP::FilterBase::Ptr root = buildDeflickerGraph(context, host, store_);
        if (ctx)
            Vek::IP::renderToLayerGpu(*root, host, ctx, &destination);
        else
            Vek::IP::renderToLayer(*root, host, &destination);
        if (loops)
            *loops = counting.loops;
        return output;
    }

private:
    int depth_;
    TestHostBridge bridge_;
    Vek::Host::Param::Parameters store_;
    int radius_ = 0;
    std::vector<std::shared_ptr<TestHostLayer>> frames_;
};

// ---- Comparison ---------------------------------------------------------------------------------

float sample(const TestHostLayer &l, int x, int y, int c) {
    const std::uint8_t *row = l.imageData() + std::int64_t(y) * l.rowBytes();
    if (l.depth() == 8)
        return float(row[x * 4 + c]);
    float v;
    std::memcpy(&v, row + (x * 4 + c) * 4, 4);
    return v;
}

struct Difference {
    double largest = 0; // in the layer's own units
    std::string where;
    double psnr = 0;          // dB, over 8-bit levels
    double percentile999 = 0; // 8-bit levels
};

Difference compare(const TestHostLayer &a, const TestHostLayer &b) {
    Difference d;
    const double levels = a.depth() == 8 ? 1.0 : 255.0;
    std::vector<double> errors;
    double squares = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                const float p = sample(a, x, y, c), q = sample(b, x, y, c);
                const double e = std::isnan(p) || std::isnan(q) ? 1e30 : std::fabs(double(p) - double(q));
                if (e > d.largest) {
                    d.largest = e;
                    d.where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                              ": " + std::to_string(p) + " against " + std::to_string(q);
                }
                errors.push_back(e * levels);
                squares += (e * levels) * (e * levels);
            }
    const double mse = squares / double(errors.size());
    d.psnr = mse == 0 ? 1e9 : 10.0 * std::log10(255.0 * 255.0 / mse);
    std::sort(errors.begin(), errors.end());
    d.percentile999 = errors[std::min(errors.size() - 1, std::size_t(0.999 * double(errors.size())))];
    return d;
}

// Largest relative difference, with differences below `floor` taken as none.
double largestRelative(const TestHostLayer &a, const TestHostLayer &b, double floor, std::string &where) {
    double worst = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                const double p = sample(a, x, y, c), q = sample(b, x, y, c);
                const double e = std::fabs(p - q);
                const double r = e <= floor ? 0.0 : e / std::max(std::fabs(p), std::fabs(q));
                if (!(r <= worst)) {
                    worst = r;
                    where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                            ": " + std::to_string(p) + " against " + std::to_string(q);
                }
            }
    return worst;
}

const Setting kDefault{"default", kDefaultPreset, kRenderDeflicker};
const Setting kUnmasked{"unmasked (Rolling Bands 2)", kRollingBands2, kRenderDeflicker};
const Setting kSlowMask{"Slow mask (Extreme Motion)", kExtremeMotion, kRenderDeflicker};
const Setting kMotion{"motion compensation", kMotionPreset, kRenderDeflicker};
const Setting kShowMotion{"Show Motion", kDefaultPreset, kRenderShowMotion};
const Setting kShowMask{"Show Mask", kDefaultPreset, kRenderShowMask};

// ---- Tests --------------------------------------------------------------------------------------

// Without flow the GPU gives the CPU's pixels to a rounding step: 1 level in 8 bits, 1e-4
// in float. Nothing is computed on the CPU.
TEST(DeflickerGpu, PresetsWithoutFlowMatchTheCpuAtEveryPixel) {
    for (const Setting &s : {kDefault, kUnmasked, kSlowMask, kShowMask})
        for (const int depth : {8, 32}) {
            SCOPED_TRACE(testing::Message() << s.name << ", depth " << depth);
            Scene scene(s, depth, depth == 8 ? Alpha::Opaque : Alpha::Sawtooth);
            const auto cpu = scene.render(nullptr);
            int loops = -1;
            const std::uint64_t runs = CL::kernelRunCount();
            const auto gpu = scene.render(shared.ctx, &loops);
            EXPECT_EQ(loops, 0) << "a node computed on the CPU";
            EXPECT_GT(CL::kernelRunCount(), runs);
            const Difference d = compare(*gpu, *cpu);
            EXPECT_LE(d.largest, depth == 8 ? 1.0 : 1e-4) << d.where;
        }
}

// Optical flow and warping on the GPU follow the CPU closely but not to the last bit: the
// pictures agree to 45 dB, and 99.9 % of the samples to 3 levels. Alpha is smooth here: at a
// step of alpha a flow that differs by a few hundredths of a pixel moves samples by several
// levels.
TEST(DeflickerGpu, MotionCompensationAndShowMotionFollowTheCpu) {
    for (const Setting &s : {kMotion, kShowMotion})
        for (const int depth : {8, 32}) {
            SCOPED_TRACE(testing::Message() << s.name << ", depth " << depth);
            Scene scene(s, depth, depth == 8 ? Alpha::Opaque : Alpha::Smooth);
            const auto cpu = scene.render(nullptr);
            int loops = -1;
            const auto gpu = scene.render(shared.ctx, &loops);
            EXPECT_EQ(loops, 0) << "a node computed on the CPU";
            const Difference d = compare(*gpu, *cpu);
            EXPECT_GE(d.psnr, 45.0) << d.where;
            EXPECT_LE(d.percentile999, 3.0) << d.where;
        }
}

// The chains of the graph fuse into fewer kernel runs, and the fused kernels give the
// unfused runs' values.
TEST(DeflickerGpu, FusedChainsEqualTheirUnfusedRun) {
    for (const Setting &s : {kDefault, kUnmasked, kSlowMask}) {
        SCOPED_TRACE(s.name);
        Scene scene(s, 32, Alpha::Sawtooth);
        std::uint64_t before = CL::kernelRunCount();
        const auto unfused = [&] {
            const UnfusedScope scope;
            return scene.render(shared.ctx);
        }();
        const std::uint64_t unfusedRuns = CL::kernelRunCount() - before;
        before = CL::kernelRunCount();
        const auto fused = scene.render(shared.ctx);
        const std::uint64_t fusedRuns = CL::kernelRunCount() - before;
        EXPECT_LT(fusedRuns, unfusedRuns);
        std::string where;
        EXPECT_LE(largestRelative(*fused, *unfused, 1e-7, where), 1e-6) << where;
    }

    // The weighted sum alone, as the builder accumulates it without a mask: the chain's
    // head is then a two-input weighted add that reads four layers.
    SCOPED_TRACE("weighted sum of four frames");
    TestHostBridge bridge(4);
    Vek::IP::HostWrapper<TestHostBridge> host(&bridge);
    const auto frames = makeClip(bridge, 32, Alpha::Sawtooth, 4);
    auto render = [&] {
        NodePtr sum;
        for (int k = 0; k < 4; ++k) {
            auto leaf = std::make_shared<Vek::IP::FilterLayerWrapper>(host, frames[std::size_t(k)].get());
            const float w = temporalWeight(k - 2, 2);
            sum = sum ? DeflickerNodes::filters().temporalAdd(leaf, sum, w)
                      : DeflickerNodes::filters().temporalAdd(leaf, w);
        }
        auto output = std::make_shared<TestHostLayer>(&bridge);
        output->allocateRect(Rect{0, 0, kWidth, kHeight}, 32);
        Vek::IP::Layer destination(host, output.get());
        const std::uint64_t before = CL::kernelRunCount();
        Vek::IP::renderToLayerGpu(*sum, host, shared.ctx, &destination);
        return std::make_pair(output, CL::kernelRunCount() - before);
    };
    const auto unfused = [&] {
        const UnfusedScope scope;
        return render();
    }();
    const auto fused = render();
    EXPECT_EQ(fused.second, 1u);
    EXPECT_EQ(unfused.second, 4u);
    std::string where;
    EXPECT_LE(largestRelative(*fused.first, *unfused.first, 1e-7, where), 1e-6) << where;
}

// A program text that does not compile: with the fallback its node computes on the CPU and
// the picture is the CPU's; without, the render fails with the build log.
TEST(DeflickerGpu, AProgramThatDoesNotCompileFallsBackOrFails) {
    const CorruptScope corrupt("_GAUSS_BUFFER_ARG");
    for (const bool fallBack : {true, false}) {
        SCOPED_TRACE(fallBack ? "with fallback" : "without fallback");
        emptyProgramCaches();
        Scene scene(kDefault, 8, Alpha::Opaque);
        const auto cpu = scene.render(nullptr);
        const auto ctx = newContext(fallBack);
        if (fallBack) {
            int loops = 0;
            const auto gpu = scene.render(ctx, &loops);
            EXPECT_GT(loops, 0) << "the blur should have run on the CPU";
            const Difference d = compare(*gpu, *cpu);
            EXPECT_LE(d.largest, 1.0) << d.where;
        } else {
            try {
                scene.render(ctx);
                ADD_FAILURE() << "the render should have failed";
            } catch (const std::exception &e) {
                EXPECT_NE(std::string(e.what()).find("OpenCL compile error"), std::string::npos) << e.what();
            }
        }
    }
}

} // namespace
