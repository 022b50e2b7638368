// Dense optical flow through the CPU renderer at 1080p and 4K, "Best" (preset 0) and
// "Fast" (preset 2), eight worker threads through the host's parallel loop, 8-bit frames.
// Next to it, for scale, the warp of the same frame by a flow field (the rest of the
// alignment), also eight threads, and a memcpy of the bytes the flow node reads and writes
// once (two 8-bit frames in, a float flow out: a copy of half of them) over the same threads.
// Every render makes its planes afresh, as a frame's render does; each benchmark renders
// once before it measures, so that the figures are those of a frame in the middle of a clip.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "HostBench.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/WarpFilter.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

const bool memoryKept = Vek::Bench::keepFreedMemory();

void paint(Layer &layer, double dx) {
    const Rect r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y)
        for (std::int64_t x = r.x0; x < r.x1; ++x) {
            const double sx = double(x) + dx, sy = double(y);
            const double t = 0.5 + 0.2 * std::sin(0.031 * sx + 0.017 * sy) + 0.15 * std::sin(0.11 * sx - 0.07 * sy) +
                             0.1 * std::cos(0.23 * sx + 0.19 * sy);
            std::uint8_t *p = layer.pixelAddress(x, y);
            p[0] = p[1] = p[2] = std::uint8_t(std::lround(t * 255.0));
            p[3] = 255;
        }
}

struct Frames {
    TestHost host{8};
    std::shared_ptr<Layer> a, b, out;
    Frames(int w, int h) {
        host.bridge.setThreadCount(8);
        const Rect r{0, 0, w, h};
        a = host.makeLayer(r, 8);
        b = host.makeLayer(r, 8);
        out = host.makeLayer(r, 32);
        paint(*a, 0.0);
        paint(*b, 3.5);
    }
};

void BM_DIS(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1)), preset = int(state.range(2));
    Frames f(w, h);
    auto render = [&] {
        auto dis = std::make_shared<DISFilter>(std::make_shared<TestLeaf>(f.a), std::make_shared<TestLeaf>(f.b),
                                               DISParams(preset, 0));
        renderToLayer(*dis, f.host.host, f.out.get());
    };
    render();
    for (auto _ : state) {
        render();
        benchmark::ClobberMemory();
    }
    state.SetLabel(preset == 0 ? "Best" : "Fast");
}
BENCHMARK(BM_DIS)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 2})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Warp(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    Frames f(w, h);
    auto field = f.host.makeLayer(Rect{0, 0, w, h}, 32);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            float *p = reinterpret_cast<float *>(field->pixelAddress(x, y));
            p[0] = 3.25f, p[1] = -1.5f, p[2] = p[3] = 0.0f;
        }
    auto warped = f.host.makeLayer(Rect{0, 0, w, h}, 8);
    auto render = [&] {
        auto warp = std::make_shared<WarpFilter>(std::make_shared<TestLeaf>(f.b), std::make_shared<TestLeaf>(field));
        renderToLayer(*warp, f.host.host, warped.get());
    };
    render();
    for (auto _ : state) {
        render();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Warp)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFlowBytes(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    TestHost host(8);
    host.bridge.setThreadCount(8);
    Vek::Bench::HostCopy copy(std::size_t(w) * std::size_t(h) * (4 + 4 + 16) / 2);
    for (auto _ : state)
        copy.run(host.host);
}
BENCHMARK(BM_MemcpyFlowBytes)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
