// The GPU layer's host-side work: the host-pixel copy of a 1080p float image on eight host
// threads, reported next to a memcpy of the same bytes on the same threads ("vs_memcpy":
// copy time over memcpy time), and inflating and joining every packed program table once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "HostBench.h"
#include "gpu/GpuHost.h"
#include "gpu/HostPixels.h"
#include "gpu/ProgramSource.h"
#include "gpu/ProgramTables.h"
#include "support/TestHost.h"

namespace {

using Vek::GPGPU::DriverMemoryHead;
using Vek::IP::Rect;

constexpr int kWidth = 1920, kHeight = 1080, kThreads = 8;

struct HostImage {
    DriverMemoryHead head;
    std::vector<float> pixels;
    explicit HostImage(const Rect &r) : pixels(std::size_t(r.width() * r.height() * 4)) {
        head.rect = r;
        head.format.channels = 4;
        head.format.type = 5;
        head.rowBytes = std::int32_t(r.width() * 16);
        head.pixels = pixels.data();
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = float(i % 1021) / 1021.0f;
    }
};

// whole = 1: the full image (one block per band); 0: an inset rectangle (row by row).
void BM_CopyHostPixels(benchmark::State &state) {
    const bool whole = state.range(0) != 0;
    Vek::Test::TestHost th(kThreads);
    Vek::GPGPU::HostWrap<Vek::Test::TestHostBridge> gpuHost(&th.bridge);
    const Rect full{0, 0, kWidth, kHeight};
    HostImage src(full), dst(full);
    const Rect r = whole ? full : Rect{8, 8, kWidth - 8, kHeight - 8};
    const std::size_t bytes = std::size_t(r.width() * r.height() * 16);
    Vek::Bench::HostCopy reference(bytes);

    using Clock = std::chrono::steady_clock;
    Clock::duration copying{};
    std::int64_t copies = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Vek::GPGPU::copyHostPixels(&gpuHost, nullptr, r, r, &src.head, &dst.head);
        copying += Clock::now() - t0;
        ++copies;
        benchmark::DoNotOptimize(dst.pixels.data());
    }
    // The reference runs after the timed loop, on the same threads.
    const int rounds = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
        reference.run(th.host);
    const double memcpySeconds = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
    state.counters["vs_memcpy"] = std::chrono::duration<double>(copying).count() / double(copies) / memcpySeconds;
}
BENCHMARK(BM_CopyHostPixels)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JoinPackedPrograms(benchmark::State &state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto *p = Vek::GPGPU::packedPrograms(); p->name; ++p) {
            Vek::IP::ProgramSource source;
            source.table = p->table;
            const char *text = Vek::IP::joinCompressedTable(source);
            benchmark::DoNotOptimize(text);
            bytes += std::int64_t(std::strlen(text));
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_JoinPackedPrograms)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
