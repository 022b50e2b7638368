// CPU resize of a 4K frame to 1080p (the first level of the optical-flow pyramid), 8-bit
// and float, over the test host's worker threads (through the host's parallel loop), eight
// and one. After each, a memcpy of the same bytes (the resize reads the 4K input and writes
// the 1080p output; the copy moves half of that, reads plus writes) with the same threads in
// the same run. Counter ns_px: nanoseconds per output pixel.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "HostBench.h"
#include "filters/spatial/ResizeFilter.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;

const bool memoryKept = Vek::Bench::keepFreedMemory();

Vek::Test::TestHost &host() {
    static Vek::Test::TestHost t(8);
    return t;
}

constexpr double kOutputPixels = 1920.0 * 1080.0;

void setPixelCounter(benchmark::State &state) {
    state.counters["ns_px"] =
        benchmark::Counter(kOutputPixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void resize4KTo1080p(benchmark::State &state, int depth, int threads) {
    auto &t = host();
    t.bridge.setThreadCount(threads);
    auto in = t.makeLayer({0, 0, 3840, 2160}, depth), out = t.makeLayer({0, 0, 1920, 1080}, depth);
    Vek::Bench::fillOrdinary(*in);
    auto node = std::make_shared<ResizeFilter>(std::make_shared<Vek::Test::TestLeaf>(in),
                                               ResizeTarget(Rect{0, 0, 1920, 1080}, false));
    Layer *ins[1] = {in.get()};
    for (auto _ : state)
        node->processCpu(t.host, out.get(), ins);
    setPixelCounter(state);
}

void sameBytes(benchmark::State &state, int depth, int threads) {
    auto &t = host();
    t.bridge.setThreadCount(threads);
    const std::size_t traffic = std::size_t(3840 * 2160 + 1920 * 1080) * std::size_t(depth / 2);
    Vek::Bench::HostCopy copy(traffic / 2);
    for (auto _ : state)
        copy.run(t.host);
    setPixelCounter(state);
}

const bool registered = [] {
    for (int threads : {8, 1})
        for (int depth : {8, 32}) {
            const std::string suffix =
                std::string(depth == 8 ? "U8" : "F32") + "/3840x2160 to 1920x1080/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("Resize/" + suffix).c_str(), resize4KTo1080p, depth, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("memcpy same bytes/" + suffix).c_str(), sameBytes, depth, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
