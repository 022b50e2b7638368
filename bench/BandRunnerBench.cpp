// The CPU band runner: what fanning a node out over the worker threads costs by itself,
// and a one-node pixel filter rendered through the whole CPU render path.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "core/Progress.h"
#include "graph/Filter.h"
#include "graph/HostProgress.h"
#include "graph/RenderCpu.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::TestHost;

class EmptyBands final : public Filter {
public:
    void processBand(const Rect &band, std::uintptr_t) override { benchmark::DoNotOptimize(band); }
};

// out = (in + 1) / 2 on 8-bit samples, row by row: a stand-in for a light pixel kernel.
class HalveFilter final : public Filter {
public:
    explicit HalveFilter(const FilterBase::Ptr &in) { addInput(in); }
    const char *name() override { return "Halve"; }
    bool supportsInPlace(int) override { return true; }
    void processBand(const Rect &band, std::uintptr_t context) override {
        const Layer &in = *inputLayers[0];
        const Rect d = outputLayer->dataRect();
        const std::size_t n = std::size_t(d.width()) * 4;
        Vek::Image::HostProgress progress(host, context);
        for (std::int64_t y = band.y0; y < band.y1; ++y) {
            const std::uint8_t *s = in.pixelAddress(d.x0, y);
            std::uint8_t *o = outputLayer->pixelAddress(d.x0, y);
            for (std::size_t i = 0; i < n; ++i)
                o[i] = std::uint8_t((s[i] + 1) >> 1);
            if ((y - band.y0) % 32 == 0)
                progress.progress(y - band.y0, band.y1 - band.y0);
        }
    }
};

void BM_BandRunnerOverhead(benchmark::State &state) {
    const int threads = int(state.range(0));
    TestHost t(threads);
    auto out = t.makeLayer({0, 0, 3840, 2160}, 8);
    auto node = std::make_shared<EmptyBands>();
    for (auto _ : state)
        node->processCpu(t.host, out.get(), nullptr);
    state.SetItemsProcessed(state.iterations() * threads);
}
BENCHMARK(BM_BandRunnerOverhead)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void BM_OneNodePixelFilter(benchmark::State &state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    TestHost t(8);
    const Rect r{0, 0, width, height};
    auto in = t.makeLayer(r, 8);
    auto out = t.makeLayer(r, 8);
    std::memset(in->data(), 0x5a, std::size_t(in->rowBytes()) * std::size_t(height));
    for (auto _ : state) {
        // The graph is built afresh for every render, as the effect does.
        auto node = std::make_shared<HalveFilter>(std::make_shared<Vek::Test::TestLeaf>(in));
        renderToLayer(*node, t.host, out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(width) * height * 4);
}
BENCHMARK(BM_OneNodePixelFilter)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
