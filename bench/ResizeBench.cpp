// CPU resize of a 4K frame to 1080p (the first level of the optical-flow pyramid), 8-bit
// and float, over the test host's eight worker threads, next to a memcpy of the 4K input
// over the same threads. Counter ns_px: nanoseconds per output pixel.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "filters/spatial/ResizeFilter.h"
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

void BM_Resize4KTo1080p(benchmark::State &state) {
    const int depth = int(state.range(0));
    auto &t = host();
    auto in = t.makeLayer({0, 0, 3840, 2160}, depth), out = t.makeLayer({0, 0, 1920, 1080}, depth);
    Vek::Test::fillPattern(*in);
    auto node = std::make_shared<ResizeFilter>(std::make_shared<Vek::Test::TestLeaf>(in),
                                               ResizeTarget(Rect{0, 0, 1920, 1080}, false));
    Layer *ins[1] = {in.get()};
    for (auto _ : state)
        node->processCpu(t.host, out.get(), ins);
    state.counters["ns_px"] =
        benchmark::Counter(1920.0 * 1080, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Memcpy4K(benchmark::State &state) {
    const int depth = int(state.range(0));
    auto &t = host();
    const Rect r{0, 0, 3840, 2160};
    auto in = t.makeLayer(r, depth), out = t.makeLayer(r, depth);
    Vek::Test::fillPattern(*in);
    auto body = [&](int i, int n, std::uintptr_t) {
        const Rect b = rowBand(r, std::uint64_t(i), std::uint64_t(n));
        for (std::int64_t y = b.y0; y < b.y1; ++y)
            std::memcpy(out->pixelAddress(0, y), in->pixelAddress(0, y), std::size_t(r.width()) * in->pixelBytes());
    };
    for (auto _ : state)
        runBands(t.host, body);
    state.counters["ns_px"] =
        benchmark::Counter(1920.0 * 1080, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Resize4KTo1080p)->Arg(8)->Arg(32)->ArgName("depth")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy4K)->Arg(8)->Arg(32)->ArgName("depth")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
