// CPU Gaussian blur at 1080p and 4K, 8-bit and float, over the test host's worker threads
// (through the host's parallel loop, as a render runs it): an x-pass node into an
// intermediate of the input's format, then a y-pass node into the output, as the expand step
// splits every blur node before a CPU render. After each group, a memcpy of the same bytes
// (the two passes read and write four images; the copy moves two images, that is, copies one
// image twice) with the same threads in the same run.
//
// Counter ns_px: nanoseconds per output pixel (both passes; for the copy, per pixel of the
// image). The running-sum blur costs the same per pixel at every sigma: the sweep from sigma 1
// to 100 must come out flat.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "HostBench.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;

const bool memoryKept = Vek::Bench::keepFreedMemory();

Vek::Test::TestHost &host() {
    static Vek::Test::TestHost t(8);
    return t;
}

void setPixelCounter(benchmark::State &state, double pixels) {
    state.counters["ns_px"] =
        benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void gaussianBlur(benchmark::State &state, int w, int h, int depth, float sigma, int threads) {
    auto &t = host();
    t.bridge.setThreadCount(threads);
    const Rect r{0, 0, w, h};
    auto in = t.makeLayer(r, depth), mid = t.makeLayer(r, depth), out = t.makeLayer(r, depth);
    Vek::Bench::fillOrdinary(*in);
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
    setPixelCounter(state, double(w) * h);
}

void sameBytes(benchmark::State &state, int w, int h, int depth, int threads) {
    auto &t = host();
    t.bridge.setThreadCount(threads);
    Vek::Bench::HostCopy copy(std::size_t(w) * std::size_t(h) * std::size_t(depth / 2));
    for (auto _ : state) {
        copy.run(t.host);
        copy.run(t.host);
    }
    setPixelCounter(state, double(w) * h);
}

std::string formatName(int depth) {
    return depth == 8 ? "U8" : "F32";
}

void add(int w, int h, int depth, int sigma, int threads) {
    const std::string name = "Gaussian/" + formatName(depth) + "/" + std::to_string(w) + "x" + std::to_string(h) +
                             "/sigma:" + std::to_string(sigma) + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), gaussianBlur, w, h, depth, float(sigma), threads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void addCopy(int w, int h, int depth, int threads) {
    const std::string name = "memcpy same bytes/" + formatName(depth) + "/" + std::to_string(w) + "x" +
                             std::to_string(h) + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), sameBytes, w, h, depth, threads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
    for (int depth : {8, 32})
        for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
            for (int sigma : {3, 30})
                add(w, h, depth, sigma, 8);
            addCopy(w, h, depth, 8);
        }
    // The cost per pixel over sigma, eight threads and one (the work itself, without the
    // scheduling of a busy machine).
    for (int threads : {8, 1})
        for (int depth : {8, 32}) {
            for (int sigma : {1, 3, 10, 30, 60, 100})
                add(1920, 1080, depth, sigma, threads);
            addCopy(1920, 1080, depth, threads);
        }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
