// The temporal-average kernels at 4K on the AVX-512 build, eight worker threads, each next to
// a memcpy of the same number of bytes (what the kernel reads plus what it writes, copied as
// half read and half written) in the same run. Every kernel is one pass over memory, so the
// ratio of the two times says how close it comes to the memory bandwidth.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"
#include "threads/WorkerPool.h"

namespace {

using Vek::IP::FormatSuffix;
using Vek::IP::ImageRef;
using Vek::IP::Rect;
namespace K = Vek::Kernels::avx512;

constexpr int kThreads = 8;
constexpr int kWidth = 3840, kHeight = 2160;

struct Buffer {
    explicit Buffer(std::size_t bytes)
        : data(static_cast<std::uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))) {
        float *f = reinterpret_cast<float *>(data.get());
        // Ordinary values in [0, 1) whether read as floats or as integer samples.
        for (std::size_t i = 0; i < bytes / 4; ++i)
            f[i] = float(i % 997) / 997.0f;
    }
    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data;
};

Vek::Platform::WorkerPool &pool() {
    static Vek::Platform::WorkerPool workers(kThreads);
    return workers;
}

Rect bandOf(const Rect &r, int a, int b) {
    const std::int64_t h = std::int64_t(r.y1) - r.y0;
    return Rect{r.x0, std::int32_t(r.y0 + h * a / b), r.x1, std::int32_t(r.y0 + h * (a + 1) / b)};
}

// One family call on one band: the output, the inputs, the band.
using BandCall = std::function<void(const ImageRef &, const std::vector<ImageRef> &, const Rect &)>;

struct Job {
    ImageRef out;
    std::vector<ImageRef> inputs;
    Rect full;
    const BandCall *call;
    std::uint8_t *dst;
    const std::uint8_t *src;
    std::size_t copyBytes;
};

void runKernelBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    (*job.call)(job.out, job.inputs, bandOf(job.full, index, count));
}

void runCopyBand(int index, int count, std::uintptr_t, void *data) {
    const Job &job = *static_cast<const Job *>(data);
    const std::size_t begin = job.copyBytes * std::size_t(index) / std::size_t(count) / 64 * 64;
    const std::size_t end =
        index + 1 == count ? job.copyBytes : job.copyBytes * std::size_t(index + 1) / std::size_t(count) / 64 * 64;
    std::memcpy(job.dst + begin, job.src + begin, end - begin);
}

// One family: its name, the bytes per pixel of its output and inputs for a layer format of
// `layerBytes` bytes per pixel, and its call.
struct Family {
    std::string name;
    int outBytes;
    std::vector<int> inBytes;
    BandCall u8, f32;
};

Vek::Image::Progress &silent() {
    static thread_local Vek::Image::Progress progress;
    return progress;
}

std::vector<Family> families() {
    std::vector<Family> f;
    const auto chainBytes = [](int inputs, bool tail, int layer) {
        std::vector<int> b(std::size_t(inputs), layer);
        if (tail)
            b.back() = 16;
        return b;
    };
    // Chains: the call by entry through the tier's per-format chain entry.
    for (int n = 2; n <= 6; ++n)
        for (bool tail : {false, true}) {
            if ((tail && n < 3) || (!tail && n > 5))
                continue;
            const auto call = [n, tail](FormatSuffix format) {
                return BandCall([n, tail, format](const ImageRef &out, const std::vector<ImageRef> &in, const Rect &band) {
                    const ImageRef *refs[6];
                    for (int i = 0; i < n; ++i)
                        refs[i] = &in[std::size_t(i)];
                    static const float w[5] = {0.3f, 0.2f, 0.15f, 0.1f, 0.05f};
                    K::temporalAddChainEntry(format, out, refs, n, w, tail, band, silent(), nullptr);
                });
            };
            f.push_back({std::string(tail ? "TemporalAddTailChain" : "TemporalAddChain") + std::to_string(n), 16,
                         chainBytes(n, tail, 4), call(FormatSuffix::U8R0), call(FormatSuffix::F32R0)});
        }
    const auto mask = [](bool multiply, FormatSuffix format) {
        return BandCall([multiply, format](const ImageRef &out, const std::vector<ImageRef> &in, const Rect &band) {
            K::temporalAddMaskEntry(format, out, in[0], in[1], in[2], band, silent(), 0.4f, multiply, nullptr);
        });
    };
    f.push_back({"TemporalAddMask", 16, {16, 16, 4}, mask(false, FormatSuffix::U8R0), mask(false, FormatSuffix::F32R0)});
    f.push_back(
        {"TemporalMultAddMask", 16, {4, 16, 4}, mask(true, FormatSuffix::U8R0), mask(true, FormatSuffix::F32R0)});
    const auto subtract = [](FormatSuffix format) {
        return BandCall([format](const ImageRef &out, const std::vector<ImageRef> &in, const Rect &band) {
            K::temporalSubtractEntry(format, out, in[0], in[1], band, silent(), nullptr);
        });
    };
    f.push_back({"TemporalSubtract", 16, {4, 16}, subtract(FormatSuffix::U8R0), subtract(FormatSuffix::F32R0)});
    const auto unmult = [](FormatSuffix format) {
        return BandCall([format](const ImageRef &out, const std::vector<ImageRef> &in, const Rect &band) {
            K::temporalUnmultEntry(format, out, in[0], in[1], band, silent(), nullptr);
        });
    };
    f.push_back({"TemporalUnmult", 4, {4, 16}, unmult(FormatSuffix::U8R0), unmult(FormatSuffix::F32R0)});
    return f;
}

// Bytes per pixel of an image whose size in the U8 layout is `u8Bytes`, for the layer format.
int bytesFor(int u8Bytes, bool f32) {
    return f32 && u8Bytes == 4 ? 16 : u8Bytes;
}

std::size_t trafficPerPixel(const Family &family, bool f32) {
    std::size_t bytes = std::size_t(bytesFor(family.outBytes, f32));
    for (int b : family.inBytes)
        bytes += std::size_t(bytesFor(b, f32));
    return bytes;
}

void kernelBench(benchmark::State &state, const Family &family, bool f32) {
    const std::size_t pixels = std::size_t(kWidth) * kHeight;
    const Rect full{0, 0, kWidth, kHeight};
    std::vector<std::unique_ptr<Buffer>> buffers;
    const auto image = [&](int u8Bytes) {
        const int bytes = bytesFor(u8Bytes, f32);
        buffers.push_back(std::make_unique<Buffer>(pixels * std::size_t(bytes)));
        return ImageRef{full, buffers.back()->data.get(), std::int64_t(kWidth) * bytes};
    };
    Job job{image(family.outBytes), {}, full, f32 ? &family.f32 : &family.u8, nullptr, nullptr, 0};
    for (int b : family.inBytes)
        job.inputs.push_back(image(b));
    for (auto _ : state)
        pool().run(runKernelBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels * trafficPerPixel(family, f32)));
}

void copyBench(benchmark::State &state, const Family &family, bool f32) {
    const std::size_t traffic = std::size_t(kWidth) * kHeight * trafficPerPixel(family, f32);
    Buffer src(traffic / 2), dst(traffic / 2);
    Job job{};
    job.dst = dst.data.get();
    job.src = src.data.get();
    job.copyBytes = traffic / 2;
    for (auto _ : state)
        pool().run(runCopyBand, &job, kThreads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(traffic));
}

const std::vector<Family> &allFamilies() {
    static const std::vector<Family> f = families();
    return f;
}

int registerAll() {
    for (const Family &family : allFamilies())
        for (bool f32 : {false, true}) {
            const std::string suffix = std::string(f32 ? "F32R0" : "U8R0") + "/4K";
            benchmark::RegisterBenchmark((family.name + "/" + suffix).c_str(),
                                         [&family, f32](benchmark::State &s) { kernelBench(s, family, f32); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((family.name + "/" + suffix + "/memcpy").c_str(),
                                         [&family, f32](benchmark::State &s) { copyBench(s, family, f32); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}

const int registered = registerAll();

} // namespace

BENCHMARK_MAIN();
