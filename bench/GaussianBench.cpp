// CPU Gaussian blur at 1080p and 4K, 8-bit and float, over the test host's eight worker
// threads, as a CPU render runs it: an x-pass node into an intermediate of the input's
// format, then a y-pass node into the output. Next to it a memcpy of one image over the same
// threads (and on one thread, for the work per pixel). Counter ns_px: nanoseconds per output pixel (both passes). The
// sigma sweep shows that the time per pixel does not grow with sigma.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "filters/spatial/GaussianBlurFilter.h"
#include "graph/BandRunner.h"
#include "graph/StubNodes.h"
#include "support/PixelTools.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;

Vek::Test::TestHost &host() {
    static Vek::Test::TestHost t(8);
    return t;
}

void BM_GaussianBlur(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    const float sigma = float(state.range(3));
    auto &t = host();
    t.bridge.setThreadCount(int(state.range(4)));
    const Rect r{0, 0, w, h};
    auto in = t.makeLayer(r, depth), mid = t.makeLayer(r, depth), out = t.makeLayer(r, depth);
    Vek::Test::fillPattern(*in);
    auto leaf = std::make_shared<Vek::Test::TestLeaf>(in);
    auto bx = std::make_shared<GaussianBlurFilter>(leaf, GaussianParams(sigma, 0, 0), 0, 0);
    auto by = std::make_shared<GaussianBlurFilter>(leaf, GaussianParams(0, sigma, 0), 0, 0);
    bx->passMode = 1;
    by->passMode = 2;
    Layer *ins[1] = {in.get()}, *mids[1] = {mid.get()};
    for (auto _ : state) {
        bx->processCpu(t.host, mid.get(), ins);
        by->processCpu(t.host, out.get(), mids);
    }
    state.counters["ns_px"] =
        benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    auto &t = host();
    t.bridge.setThreadCount(8);
    const Rect r{0, 0, w, h};
    auto in = t.makeLayer(r, depth), out = t.makeLayer(r, depth);
    Vek::Test::fillPattern(*in);
    auto body = [&](int i, int n, std::uintptr_t) {
        const Rect b = rowBand(r, std::uint64_t(i), std::uint64_t(n));
        for (std::int64_t y = b.y0; y < b.y1; ++y)
            std::memcpy(out->pixelAddress(0, y), in->pixelAddress(0, y), std::size_t(w) * in->pixelBytes());
    };
    for (auto _ : state)
        runBands(t.host, body);
    state.counters["ns_px"] =
        benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void gaussianArgs(benchmark::internal::Benchmark *b) {
    for (int depth : {8, 32})
        for (auto size : {std::pair{1920, 1080}, std::pair{3840, 2160}})
            for (int sigma : {3, 30})
                b->Args({size.first, size.second, depth, sigma, 8});
    for (int sigma : {1, 10, 100}) // flat cost per pixel over sigma
        b->Args({1920, 1080, 32, sigma, 8});
    // One thread: the work per pixel without the scheduling of a busy machine.
    for (int depth : {8, 32})
        for (int sigma : {3, 30, 100})
            b->Args({1920, 1080, depth, sigma, 1});
}

void memcpyArgs(benchmark::internal::Benchmark *b) {
    for (int depth : {8, 32})
        for (auto size : {std::pair{1920, 1080}, std::pair{3840, 2160}})
            b->Args({size.first, size.second, depth});
}

BENCHMARK(BM_GaussianBlur)
    ->Apply(gaussianArgs)
    ->ArgNames({"w", "h", "depth", "sigma", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Apply(memcpyArgs)->ArgNames({"w", "h", "depth"})->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
