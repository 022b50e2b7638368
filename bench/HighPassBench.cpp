// AddHighPassN and AddHighPassThresholdN at 4K on the AVX-512 build, eight worker threads,
// next to a plain memcpy that moves the same number of bytes in the same run. The kernels
// read in0, in1 (layer format) and the float detail and write the output; the memcpy copies
// half that many bytes, so it reads and writes the same total. Compare a kernel's time with
// the memcpy of its format.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "kernels/highpass/HighPass.h"
#include "threads/WorkerPool.h"

namespace {

using Vek::IP::FormatSuffix;
using Vek::IP::ImageRef;
using Vek::IP::Rect;

constexpr int kThreads = 8;
constexpr int kWidth = 3840, kHeight = 2160;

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

// Floats in [0, 1) with alpha-like values, so the arithmetic runs on ordinary numbers.
void fillFloats(std::uint8_t *p, std::size_t count) {
    float *f = reinterpret_cast<float *>(p);
    for (std::size_t i = 0; i < count; ++i)
        f[i] = float(i % 997) / 997.0f + 0.001f;
}

Vek::Platform::WorkerPool &pool() {
    static Vek::Platform::WorkerPool workers(kThreads);
    return workers;
}

using Kernel = bool (*)(const ImageRef &, const ImageRef &, const ImageRef &, const ImageRef &, const Rect &,
                        Vek::Image::Progress &, void *, float, float);

struct Job {
    ImageRef out, in0, in1, in2;
    Rect full;
    Kernel kernel;
    float x;
    std::uint8_t *dst;
    const std::uint8_t *src;
    std::size_t copyBytes;
};

Rect bandOf(const Rect &r, int a, int b) {
    const std::int64_t h = std::int64_t(r.y1) - r.y0;
    return Rect{r.x0, std::int32_t(r.y0 + h * a / b), r.x1, std::int32_t(r.y0 + h * (a + 1) / b)};
}

void runKernelBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    Vek::Image::Progress progress;
    job.kernel(job.out, job.in0, job.in1, job.in2, bandOf(job.full, index, count), progress, nullptr, job.x, 1.0f);
}

void runCopyBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    const std::size_t begin = job.copyBytes * std::size_t(index) / std::size_t(count) / 64 * 64;
    const std::size_t end =
        index + 1 == count ? job.copyBytes : job.copyBytes * std::size_t(index + 1) / std::size_t(count) / 64 * 64;
    std::memcpy(job.dst + begin, job.src + begin, end - begin);
}

template <FormatSuffix F> constexpr int kPixelBytes = F == FormatSuffix::U8R0 ? 4 : 16;
// in0, in1 and out in the layer format, the detail in four floats.
template <FormatSuffix F> constexpr std::size_t kTraffic = std::size_t(kWidth) * kHeight *(3 * kPixelBytes<F> + 16);

template <FormatSuffix F> void runKernel(benchmark::State &state, Kernel kernel, float x) {
    const std::size_t pixels = std::size_t(kWidth) * kHeight;
    constexpr int P = kPixelBytes<F>;
    Buffer in0(pixels * P), in1(pixels * P), in2(pixels * 16), out(pixels * P);
    fillFloats(in2.data.get(), pixels * 4);
    if constexpr (F == FormatSuffix::F32R0) {
        fillFloats(in0.data.get(), pixels * 4);
        fillFloats(in1.data.get(), pixels * 4);
    }
    const Rect full{0, 0, kWidth, kHeight};
    const std::int64_t stride = std::int64_t(kWidth) * P;
    Job job{ImageRef{full, out.data.get(), stride},
            ImageRef{full, in0.data.get(), stride},
            ImageRef{full, in1.data.get(), stride},
            ImageRef{full, in2.data.get(), std::int64_t(kWidth) * 16},
            full,
            kernel,
            x,
            nullptr,
            nullptr,
            0};
    for (auto _ : state)
        pool().run(runKernelBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTraffic<F>));
}

template <FormatSuffix F> void BM_AddHighPassN(benchmark::State &state) {
    runKernel<F>(state,
                 F == FormatSuffix::U8R0 ? &Vek::Kernels::avx512::addHighPassNKernel_U8R0
                                         : &Vek::Kernels::avx512::addHighPassNKernel_F32R0,
                 1.0f);
}

template <FormatSuffix F> void BM_AddHighPassThresholdN(benchmark::State &state) {
    runKernel<F>(state,
                 F == FormatSuffix::U8R0 ? &Vek::Kernels::avx512::addHighPassThresholdNKernel_U8R0
                                         : &Vek::Kernels::avx512::addHighPassThresholdNKernel_F32R0,
                 0.5f);
}

template <FormatSuffix F> void BM_MemcpySameBytes(benchmark::State &state) {
    Buffer src(kTraffic<F> / 2), dst(kTraffic<F> / 2);
    Job job{};
    job.dst = dst.data.get();
    job.src = src.data.get();
    job.copyBytes = kTraffic<F> / 2;
    for (auto _ : state)
        pool().run(runCopyBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTraffic<F>));
}

#define VEK_4K ->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_MemcpySameBytes<FormatSuffix::U8R0>) VEK_4K;
BENCHMARK(BM_AddHighPassN<FormatSuffix::U8R0>) VEK_4K;
BENCHMARK(BM_AddHighPassThresholdN<FormatSuffix::U8R0>) VEK_4K;
BENCHMARK(BM_MemcpySameBytes<FormatSuffix::F32R0>) VEK_4K;
BENCHMARK(BM_AddHighPassN<FormatSuffix::F32R0>) VEK_4K;
BENCHMARK(BM_AddHighPassThresholdN<FormatSuffix::F32R0>) VEK_4K;

} // namespace

BENCHMARK_MAIN();
