// The whole deflicker render of one 1080p frame on the GPU path (OpenCL; on this machine PoCL,
// which runs on the same cores) next to the same frame's CPU render over eight host threads,
// in one run. Default preset ("Rolling Bands (default)", R = 8). GPU cases:
//   first frame, caches empty: a new context with PoCL's binary cache and the program cache
//     emptied before every frame (every program compiled from its text);
//   first frame, caches filled: a new context, the binary caches kept from earlier frames;
//   steady: frames on one context whose programs are built (frames per second).
// Then the Gaussian blur alone over the 1080p frame at sigma 3 and 30, CPU and GPU. The
// caches live in a private temporary folder for the run. Besides wall time, the steady cases
// report the whole process's CPU time per frame ("cpu_ms", every thread: the render's
// workers, PoCL's threads), which a busy machine disturbs less than the wall time.

#include <benchmark/benchmark.h>


#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClipBench.h"
#include "EffectTestHost.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "graph/FilterLayer.h"
#include "graph/HostWrappers.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpu.h"

namespace {

using namespace Vek::Effect;
using Vek::IP::Rect;
using Vek::Bench::neighbourOffsets;
using Vek::Bench::ProcessCpu;
using Vek::Bench::ViewClip;
using Vek::Test::EffectHostBridge;
using Vek::Test::TestHostBridge;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8;
constexpr int kDefaultPreset = 2;

// Frames t = 0 .. count - 1: a texture moving right by two pixels a frame, its brightness
// pulsing globally and in rolling horizontal bands, opaque, 8-bit RGBA.
std::vector<std::shared_ptr<TestHostLayer>> makeClip(TestHostBridge &bridge, int count) {
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    for (int t = 0; t < count; ++t) {
        auto layer = std::make_shared<TestHostLayer>(&bridge);
        layer->allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
        const float gain = 1.0f + 0.04f * std::sin(2.1f * float(t));
        for (int y = 0; y < kHeight; ++y) {
            const float band = 1.0f + 0.03f * std::sin(6.2831853f * (float(y) / 270.0f + 0.37f * float(t)));
            std::uint8_t *row = layer->imageData() + std::int64_t(y) * layer->rowBytes();
            for (int x = 0; x < kWidth; ++x) {
                const float u = float(x - 2 * t), v = float(y);
                for (int c = 0; c < 3; ++c) {
                    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
                    const float s = 0.45f + 0.2f * std::sin(0.031f * u + 0.017f * v + float(c)) * std::cos(0.023f * v) +
                                    0.1f * std::sin(0.11f * u - 0.07f * v) + 0.05f * float(h % 1000u) / 1000.0f;
                    row[x * 4 + c] = std::uint8_t(std::lround(std::fmin(std::fmax(s * gain * band, 0.0f), 1.0f) * 255));
                }
                row[x * 4 + 3] = 255;
            }
        }
        frames.push_back(std::move(layer));
    }
    return frames;
}

// One plug-in object over the test host, its parameters at the default preset, the clip and
// an output image; the GPU host over the same bridge.
struct Setup {
    Setup() : gpuHost(&plugin) {
        plugin.setThreadCount(kThreads);
        plugin.newLayerStyle.filled = false;
        plugin.defineParameters(store);
        store.setInt(kDefaultPreset, kPreset);
        plugin.parameterChanged(store, kPreset);
        radius = store.getInt(kTimeRadius);
        frames = makeClip(plugin, 2 * radius + 1);
        output.allocateRect(Rect{0, 0, kWidth, kHeight}, 8);
    }

    std::shared_ptr<Vek::IP::GPGPUContext> newContext() {
        auto ctx = std::make_shared<Vek::IP::GPGPUContext>();
        ctx->host = &gpuHost;
        ctx->driver = &Vek::GPGPU::openCLDriver();
        // The options the effect's own context acquisition passes, so the path measured is
        // the one a render takes.
        ctx->driverContext =
            ctx->driver->createContext(&gpuHost, nullptr, nullptr, nullptr, 0, "config=test async=1 image=0");
        ctx->fallBack = false;
        return ctx;
    }

    void renderCpu() {
        std::vector<Vek::Host::FrameRequest> requests;
        plugin.framesNeeded(store, requests);
        ViewClip list(plugin, frames, std::size_t(radius), neighbourOffsets(radius));
        plugin.fetchAndRender(store, frames[std::size_t(radius)].get(), &output, nullptr, nullptr, &list);
    }

    // The graph the effect builds, rendered through renderToLayerGpu.
    void renderGpu(const std::shared_ptr<Vek::IP::GPGPUContext> &ctx) {
        ViewClip list(plugin, frames, std::size_t(radius), neighbourOffsets(radius));
        Vek::IP::HostWrapper<EffectHostBridge> host(&plugin);
        const TestHostLayer *input = frames[std::size_t(radius)].get();
        Vek::IP::Layer destination(host, &output);
        FrameRenderContext context;
        context.source = std::make_shared<Vek::IP::FilterLayerWrapper>(host, input);
        context.input = input;
        context.frameList = &list;
        context.frameCount = list.size();
        context.frameUsable = &TestHostLayer::holdsPixels;
        Vek::IP::FilterBase::Ptr root = buildDeflickerGraph(context, host, store);
        Vek::IP::renderToLayerGpu(*root, host, ctx, &destination);
    }

    // The blur of the current frame alone.
    void renderBlur(float sigma, const std::shared_ptr<Vek::IP::GPGPUContext> &ctx) {
        Vek::IP::HostWrapper<EffectHostBridge> host(&plugin);
        Vek::IP::Layer destination(host, &output);
        auto leaf = std::make_shared<Vek::IP::FilterLayerWrapper>(host, frames[std::size_t(radius)].get());
        Vek::IP::FilterBase::Ptr blur = makeBlur(DeflickerNodes::filters(), leaf, sigma);
        if (ctx)
            Vek::IP::renderToLayerGpu(*blur, host, ctx, &destination);
        else
            Vek::IP::renderToLayer(*blur, host, &destination);
    }

    TestPlugin plugin;
    Vek::GPGPU::HostWrap<EffectHostBridge> gpuHost;
    Vek::Host::Param::Parameters store;
    int radius = 0;
    std::vector<std::shared_ptr<TestHostLayer>> frames;
    TestHostLayer output{&plugin};
};

Setup &setup() {
    static Setup s;
    return s;
}

// Empties PoCL's binary cache and the program cache of the private test folder.
void emptyCaches() {
    for (const char *sub : {"pocl", "cache"}) {
        const std::filesystem::path dir = std::filesystem::path(Vek::Test::openClTestRoot()) / sub;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            std::filesystem::remove_all(entry.path());
    }
}

void framesPerSecond(benchmark::State &state) {
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DeflickerCpu(benchmark::State &state) {
    Setup &s = setup();
    for (int i = 0; i < 2; ++i)
        s.renderCpu();
    {
        ProcessCpu cpu(state);
        for (auto _ : state)
            s.renderCpu();
    }
    framesPerSecond(state);
}

void BM_DeflickerGpuFirstFrameCachesEmpty(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        emptyCaches();
        auto ctx = s.newContext();
        state.ResumeTiming();
        s.renderGpu(ctx);
        state.PauseTiming();
        ctx.reset();
        state.ResumeTiming();
    }
}

void BM_DeflickerGpuFirstFrameCachesFilled(benchmark::State &state) {
    Setup &s = setup();
    s.renderGpu(s.newContext()); // fills the caches
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = s.newContext();
        state.ResumeTiming();
        s.renderGpu(ctx);
        state.PauseTiming();
        ctx.reset();
        state.ResumeTiming();
    }
}

void BM_DeflickerGpuSteady(benchmark::State &state) {
    Setup &s = setup();
    auto ctx = s.newContext();
    for (int i = 0; i < 2; ++i)
        s.renderGpu(ctx);
    {
        ProcessCpu cpu(state);
        for (auto _ : state)
            s.renderGpu(ctx);
    }
    framesPerSecond(state);
}

void BM_GaussianCpu(benchmark::State &state) {
    Setup &s = setup();
    const float sigma = float(state.range(0));
    s.renderBlur(sigma, nullptr);
    ProcessCpu cpu(state);
    for (auto _ : state)
        s.renderBlur(sigma, nullptr);
}

void BM_GaussianGpu(benchmark::State &state) {
    Setup &s = setup();
    const float sigma = float(state.range(0));
    auto ctx = s.newContext();
    s.renderBlur(sigma, ctx);
    ProcessCpu cpu(state);
    for (auto _ : state)
        s.renderBlur(sigma, ctx);
}

BENCHMARK(BM_DeflickerCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DeflickerGpuFirstFrameCachesEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DeflickerGpuFirstFrameCachesFilled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DeflickerGpuSteady)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GaussianCpu)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GaussianGpu)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
