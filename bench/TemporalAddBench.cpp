// TemporalAdd2 at 1080p and 4K on the AVX-512 build, eight worker threads, next to a plain
// memcpy that moves the same number of bytes (the memory-bandwidth limit the kernel should
// approach). The kernel reads the frame and the float accumulator and writes the float
// output; the memcpy copies half that many bytes, so it reads and writes the same total.
// Compare the two runs of a size by their times (or their bytes_per_second).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "kernels/temporal_add/TemporalAdd.h"
#include "threads/WorkerPool.h"

namespace {

using Vek::IP::FormatSuffix;
using Vek::IP::ImageRef;
using Vek::IP::Rect;

constexpr int kThreads = 8;

struct Buffer {
    explicit Buffer(std::size_t bytes)
        : data(static_cast<std::uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))) {
        for (std::size_t i = 0; i < bytes; ++i)
            data.get()[i] = std::uint8_t(i * 131 + 7);
    }
    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data;
};

// Accumulator floats in [0, 1) so that the arithmetic runs on ordinary values.
void fillFloats(std::uint8_t *p, std::size_t count) {
    float *f = reinterpret_cast<float *>(p);
    for (std::size_t i = 0; i < count; ++i)
        f[i] = float(i % 997) / 997.0f;
}

Vek::Platform::WorkerPool &pool() {
    static Vek::Platform::WorkerPool workers(kThreads);
    return workers;
}

struct Job {
    ImageRef out, frame, acc;
    Rect full;
    bool (*kernel)(const ImageRef &, const ImageRef &, const ImageRef &, const Rect &, Vek::Image::Progress &, void *,
                   float);
    // memcpy baseline
    std::uint8_t *dst;
    const std::uint8_t *src;
    std::size_t copyBytes;
};

// Band a of b, as the graph's band runner cuts them.
Rect bandOf(const Rect &r, int a, int b) {
    const std::int64_t h = std::int64_t(r.y1) - r.y0;
    return Rect{r.x0, std::int32_t(r.y0 + h * a / b), r.x1, std::int32_t(r.y0 + h * (a + 1) / b)};
}

void runKernelBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    Vek::Image::Progress progress;
    job.kernel(job.out, job.frame, job.acc, bandOf(job.full, index, count), progress, nullptr, 0.37f);
}

void runCopyBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    const std::size_t begin = job.copyBytes * std::size_t(index) / std::size_t(count) / 64 * 64;
    const std::size_t end =
        index + 1 == count ? job.copyBytes : job.copyBytes * std::size_t(index + 1) / std::size_t(count) / 64 * 64;
    std::memcpy(job.dst + begin, job.src + begin, end - begin);
}

template <FormatSuffix F> struct Setup {
    static constexpr int frameBytes = F == FormatSuffix::U8R0 ? 4 : 16;
    static constexpr auto kernel = F == FormatSuffix::U8R0 ? &Vek::Kernels::avx512::temporalAdd2Kernel_U8R0
                                                           : &Vek::Kernels::avx512::temporalAdd2Kernel_F32R0;
};

template <FormatSuffix F> void BM_TemporalAdd2(benchmark::State &state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::size_t pixels = std::size_t(width) * height;
    Buffer frame(pixels * Setup<F>::frameBytes), acc(pixels * 16), out(pixels * 16);
    fillFloats(acc.data.get(), pixels * 4);
    if constexpr (F == FormatSuffix::F32R0)
        fillFloats(frame.data.get(), pixels * 4);
    const Rect full{0, 0, width, height};
    Job job{ImageRef{full, out.data.get(), std::int64_t(width) * 16},
            ImageRef{full, frame.data.get(), std::int64_t(width) * Setup<F>::frameBytes},
            ImageRef{full, acc.data.get(), std::int64_t(width) * 16},
            full,
            Setup<F>::kernel,
            nullptr,
            nullptr,
            0};
    for (auto _ : state)
        pool().run(runKernelBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels) * (Setup<F>::frameBytes + 32));
}

template <FormatSuffix F> void BM_MemcpySameBytes(benchmark::State &state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::size_t pixels = std::size_t(width) * height;
    const std::size_t traffic = pixels * (Setup<F>::frameBytes + 32);
    Buffer src(traffic / 2), dst(traffic / 2);
    Job job{};
    job.dst = dst.data.get();
    job.src = src.data.get();
    job.copyBytes = traffic / 2;
    for (auto _ : state)
        pool().run(runCopyBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(traffic));
}

#define VEK_SIZES ->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_TemporalAdd2<FormatSuffix::U8R0>) VEK_SIZES;
BENCHMARK(BM_MemcpySameBytes<FormatSuffix::U8R0>) VEK_SIZES;
BENCHMARK(BM_TemporalAdd2<FormatSuffix::F32R0>) VEK_SIZES;
BENCHMARK(BM_MemcpySameBytes<FormatSuffix::F32R0>) VEK_SIZES;

} // namespace

BENCHMARK_MAIN();
