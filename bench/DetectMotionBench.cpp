// DetectMotion and TemporalMultAddDetectMotion at 4K on the AVX-512 build, eight worker
// threads, next to a memcpy that moves the same number of bytes in the same run (DetectMotion
// reads two images and writes one in the layer format; the multiply-add reads the frame and
// the float sum and writes a float sum).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "kernels/motion/DetectMotion.h"
#include "threads/WorkerPool.h"

namespace {

using Vek::IP::FormatSuffix;
using Vek::IP::ImageRef;
using Vek::IP::Rect;

constexpr int kThreads = 8;
constexpr int kWidth = 3840, kHeight = 2160;

struct Buffer {
    explicit Buffer(std::size_t bytes)
        : data(static_cast<std::uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))) {}
    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data;
};

// A frame and a second image that mostly agrees with it, so masks take many values.
void fill(std::uint8_t *p, std::size_t pixels, bool floats, bool second) {
    for (std::size_t i = 0; i < pixels * 4; ++i) {
        const std::size_t pixel = i / 4;
        const bool moved = second && (pixel % 64) < 8;
        const unsigned v = unsigned((pixel * 7 + i % 4 * 31) % 200 + (moved ? 50 : 0));
        if (floats) {
            const float f = float(v) / 255.0f;
            std::memcpy(p + 4 * i, &f, 4);
        } else {
            p[i] = std::uint8_t(v);
        }
    }
}

Vek::Platform::WorkerPool &pool() {
    static Vek::Platform::WorkerPool workers(kThreads);
    return workers;
}

struct Job {
    ImageRef out, in0, in1;
    Rect full;
    bool multAdd;
    FormatSuffix format;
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
    const Rect band = bandOf(job.full, index, count);
    namespace K = Vek::Kernels::avx512;
    if (job.multAdd) {
        if (job.format == FormatSuffix::U8R0)
            K::temporalMultAddDetectMotionKernel_U8R0(job.out, job.in0, job.in1, band, progress, nullptr, 0.2f, 0.5f);
        else
            K::temporalMultAddDetectMotionKernel_F32R0(job.out, job.in0, job.in1, band, progress, nullptr, 0.2f, 0.5f);
    } else {
        if (job.format == FormatSuffix::U8R0)
            K::detectMotionKernel_U8R0(job.out, job.in0, job.in1, band, progress, nullptr, 0.2f);
        else
            K::detectMotionKernel_F32R0(job.out, job.in0, job.in1, band, progress, nullptr, 0.2f);
    }
}

void runCopyBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    const std::size_t begin = job.copyBytes * std::size_t(index) / std::size_t(count) / 64 * 64;
    const std::size_t end =
        index + 1 == count ? job.copyBytes : job.copyBytes * std::size_t(index + 1) / std::size_t(count) / 64 * 64;
    std::memcpy(job.dst + begin, job.src + begin, end - begin);
}

// Bytes per pixel: frame, second input, output.
std::size_t trafficPerPixel(FormatSuffix f, bool multAdd) {
    const std::size_t frame = f == FormatSuffix::U8R0 ? 4 : 16;
    return multAdd ? frame + 32 : 3 * frame;
}

void runKernel(benchmark::State &state, FormatSuffix f, bool multAdd) {
    const std::size_t pixels = std::size_t(kWidth) * kHeight;
    const std::size_t P = f == FormatSuffix::U8R0 ? 4 : 16, P1 = multAdd ? 16 : P;
    Buffer in0(pixels * P), in1(pixels * P1), out(pixels * P1);
    fill(in0.data.get(), pixels, P == 16, false);
    fill(in1.data.get(), pixels, P1 == 16, true);
    const Rect full{0, 0, kWidth, kHeight};
    Job job{ImageRef{full, out.data.get(), std::int64_t(kWidth * P1)},
            ImageRef{full, in0.data.get(), std::int64_t(kWidth * P)},
            ImageRef{full, in1.data.get(), std::int64_t(kWidth * P1)},
            full,
            multAdd,
            f,
            nullptr,
            nullptr,
            0};
    for (auto _ : state)
        pool().run(runKernelBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels * trafficPerPixel(f, multAdd)));
}

void runCopy(benchmark::State &state, FormatSuffix f, bool multAdd) {
    const std::size_t traffic = std::size_t(kWidth) * kHeight * trafficPerPixel(f, multAdd);
    Buffer src(traffic / 2), dst(traffic / 2);
    std::memset(src.data.get(), 1, traffic / 2);
    Job job{};
    job.dst = dst.data.get();
    job.src = src.data.get();
    job.copyBytes = traffic / 2;
    for (auto _ : state)
        pool().run(runCopyBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(traffic));
}

void BM_MemcpyLikeDetectMotion_U8(benchmark::State &s) {
    runCopy(s, FormatSuffix::U8R0, false);
}
void BM_DetectMotion_U8(benchmark::State &s) {
    runKernel(s, FormatSuffix::U8R0, false);
}
void BM_MemcpyLikeDetectMotion_F32(benchmark::State &s) {
    runCopy(s, FormatSuffix::F32R0, false);
}
void BM_DetectMotion_F32(benchmark::State &s) {
    runKernel(s, FormatSuffix::F32R0, false);
}
void BM_MemcpyLikeMultAdd_U8(benchmark::State &s) {
    runCopy(s, FormatSuffix::U8R0, true);
}
void BM_TemporalMultAddDetectMotion_U8(benchmark::State &s) {
    runKernel(s, FormatSuffix::U8R0, true);
}
void BM_MemcpyLikeMultAdd_F32(benchmark::State &s) {
    runCopy(s, FormatSuffix::F32R0, true);
}
void BM_TemporalMultAddDetectMotion_F32(benchmark::State &s) {
    runKernel(s, FormatSuffix::F32R0, true);
}

#define VEK_4K ->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_MemcpyLikeDetectMotion_U8) VEK_4K;
BENCHMARK(BM_DetectMotion_U8) VEK_4K;
BENCHMARK(BM_MemcpyLikeDetectMotion_F32) VEK_4K;
BENCHMARK(BM_DetectMotion_F32) VEK_4K;
BENCHMARK(BM_MemcpyLikeMultAdd_U8) VEK_4K;
BENCHMARK(BM_TemporalMultAddDetectMotion_U8) VEK_4K;
BENCHMARK(BM_MemcpyLikeMultAdd_F32) VEK_4K;
BENCHMARK(BM_TemporalMultAddDetectMotion_F32) VEK_4K;

} // namespace

BENCHMARK_MAIN();
