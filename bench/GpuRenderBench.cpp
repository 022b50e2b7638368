// The graph's GPU render on the machine's OpenCL (PoCL): a two-node test graph (a weighted
// sum of two 1080p float images, then a scale of that) through renderToLayerGpu, reported
// next to the same graph's CPU render on eight host threads ("vs_cpu": GPU time over CPU
// time). The programs are built before the timed loop, so the figure is the render alone:
// uploads, two kernel runs and the download.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "HostBench.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/FilterLayer.h"
#include "graph/GpuStubNodes.h"
#include "graph/RenderCpu.h"
#include "graph/RenderGpu.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::GpuPixel;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8;

FilterBase::Ptr twoNodeGraph(Layer *a, Layer *b) {
    auto sum = std::make_shared<GpuPixel>(
        "Sum", std::vector<FilterBase::Ptr>{std::make_shared<FilterLayer>(a), std::make_shared<FilterLayer>(b)}, 0.5f,
        0.0f);
    return std::make_shared<GpuPixel>("Scale", std::vector<FilterBase::Ptr>{sum}, 1.5f, -0.25f);
}

void BM_TwoNodeGraphGpuVsCpu(benchmark::State &state) {
    Vek::Bench::keepFreedMemory();
    Vek::Test::TestHost th(kThreads);
    Vek::GPGPU::HostWrap<Vek::Test::TestHostBridge> gpuHost(&th.bridge);
    const Rect r{0, 0, kWidth, kHeight};
    auto a = th.makeLayer(r, 32), b = th.makeLayer(r, 32), out = th.makeLayer(r, 32);
    Vek::Bench::fillOrdinary(*a);
    Vek::Bench::fillOrdinary(*b);

    auto ctx = std::make_shared<GPGPUContext>();
    ctx->host = &gpuHost;
    ctx->driver = &Vek::GPGPU::openCLDriver();
    ctx->driverContext = ctx->driver->createContext(&gpuHost, nullptr, nullptr, nullptr, 0, "config=test");
    ctx->fallBack = false;
    renderToLayerGpu(*twoNodeGraph(a.get(), b.get()), th.host, ctx, out.get()); // builds the programs

    using Clock = std::chrono::steady_clock;
    Clock::duration gpu{};
    std::int64_t renders = 0;
    for (auto _ : state) {
        auto graph = twoNodeGraph(a.get(), b.get());
        const auto t0 = Clock::now();
        renderToLayerGpu(*graph, th.host, ctx, out.get());
        gpu += Clock::now() - t0;
        ++renders;
        benchmark::DoNotOptimize(out->data());
    }
    // The CPU reference runs after the timed loop, on the same threads.
    const int rounds = 5;
    Clock::duration cpu{};
    for (int i = 0; i < rounds; ++i) {
        auto graph = twoNodeGraph(a.get(), b.get());
        const auto t0 = Clock::now();
        renderToLayer(*graph, th.host, out.get());
        cpu += Clock::now() - t0;
    }
    const double gpuSeconds = std::chrono::duration<double>(gpu).count() / double(renders);
    const double cpuSeconds = std::chrono::duration<double>(cpu).count() / rounds;
    state.counters["gpu_ms"] = gpuSeconds * 1e3;
    state.counters["cpu_ms"] = cpuSeconds * 1e3;
    state.counters["vs_cpu"] = gpuSeconds / cpuSeconds;
    ctx.reset();
}
BENCHMARK(BM_TwoNodeGraphGpuVsCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
