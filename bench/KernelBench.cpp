/*
 * Times a kernel family over a whole frame, and a memcpy of equal traffic as its yardstick.
 * Registration computes the traffic from the family's formats and hands each benchmark its own
 * arguments. When a benchmark runs, it allocates its images, packs pointers to them into a job on
 * its stack, and has a worker pool call a band function once per index. Each band function works
 * out its own share from index and count, so the bands need no shared state beyond the read-only
 * job. Pools are kept per thread count and reused by later benchmarks.
 */
#include "KernelBench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "core/CpuFeatures.h"
#include "core/FormatTraits.h"
#include "kernels/common/Dispatch.h"
#include "kernels/harness/KernelFamily.h"
#include "threads/WorkerPool.h"

namespace Vek::Bench {

namespace {

using IP::FormatSuffix;
using IP::ImageRef;
using IP::Rect;

// Buffers come from std::aligned_alloc, so they have to be released with std::free and not with
// delete.
struct Free {
    void operator()(std::uint8_t *p) const { std::free(p); }
};
using Memory = std::unique_ptr<std::uint8_t, Free>;

// Image memory filled with ordinary values: floats in [0, 1), integer samples of all values.
Memory allocate(std::size_t bytes, bool floats) {
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes become 128.
    Memory m(static_cast<std::uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
    if (floats) {
        // f[i] = (i mod 997) / 997: one period, then copies of what is there (a division per
        // value would make the set-up of a 4K frame take longer than its runs).
        float *f = reinterpret_cast<float *>(m.get());
        // The minimum keeps the first period inside a buffer of fewer than 997 floats.
        const std::size_t n = bytes / 4, period = std::min<std::size_t>(n, 997);
        for (std::size_t i = 0; i < period; ++i)
            f[i] = float(i) / 997.0f;
        // The filled part doubles each time: 997, 1994, 3988 values and so on, with the last copy
        // cut to what remains. As count is at most done, source and destination never overlap,
        // which memcpy requires.
        for (std::size_t done = period; done < n;) {
            const std::size_t count = std::min(done, n - done);
            std::memcpy(f + done, f, count * 4);
            done += count;
        }
    } else {
        // 131 is odd, so any 256 consecutive bytes take every value once.
        for (std::size_t i = 0; i < bytes; ++i)
            m.get()[i] = std::uint8_t(i * 131 + 7);
    }
    return m;
}

// The map is not locked, so call this from one thread at a time. The returned reference stays
// valid when other pools are added.
Platform::WorkerPool &pool(int threads) {
    static std::map<int, std::unique_ptr<Platform::WorkerPool>> pools;
    auto &p = pools[threads];
    if (!p)
        p = std::make_unique<Platform::WorkerPool>(threads);
    return *p;
}

// Band a of b, as the graph's band runner cuts them.
Rect bandOf(const Rect &r, int a, int b) {
    // Each band ends on the row where the next begins, so no row is lost or done twice: 1080 rows
    // in 7 bands give 0 to 154, 154 to 308 and so on. The 64-bit height keeps the product from
    // overflowing.
    const std::int64_t h = std::int64_t(r.y1) - r.y0;
    return Rect{r.x0, std::int32_t(r.y0 + h * a / b), r.x1, std::int32_t(r.y0 + h * (a + 1) / b)};
}

// pointers refers to the elements of inputs, so inputs must not grow once pointers is filled.
struct KernelJob {
    const BenchFamily *family;
    FormatSuffix format;
    ImageRef out;
    std::vector<ImageRef> inputs;
    std::vector<const ImageRef *> pointers;
    Rect full;
};

struct CopyJob {
    std::uint8_t *dst;
    const std::uint8_t *src;
    std::size_t bytes;
};

// Runs concurrently for different indexes. The job is only read, and each band has its own
// progress object.
void runKernelBand(int index, int count, std::uintptr_t, void *data) {
    const KernelJob &job = *static_cast<const KernelJob *>(data);
    Image::Progress progress;
    job.family->run(job.format, job.out, job.pointers.data(), bandOf(job.full, index, count), progress);
}

void runCopyBand(int index, int count, std::uintptr_t, void *data) {
    const CopyJob &job = *static_cast<const CopyJob *>(data);
    // Cuts fall on multiples of 64 bytes and the last band takes the remainder: 1000 bytes in 3
    // bands give 0 to 320, 320 to 640 and 640 to 1000.
    const std::size_t begin = job.bytes * std::size_t(index) / std::size_t(count) / 64 * 64;
    const std::size_t end =
        index + 1 == count ? job.bytes : job.bytes * std::size_t(index + 1) / std::size_t(count) / 64 * 64;
    std::memcpy(job.dst + begin, job.src + begin, end - begin);
}

bool isFloat(FormatSuffix f) {
    return f == FormatSuffix::F32R0 || f == FormatSuffix::F32R1 || f == FormatSuffix::F32R2 || f == FormatSuffix::F32R3;
}

// Bytes the family reads and writes over a frame of `pixels` pixels.
std::size_t trafficOf(const BenchFamily &family, FormatSuffix format, std::size_t pixels) {
    // With one input and 4-byte pixels on both sides, a 1920 x 1080 frame counts 2073600 * 8 =
    // 16588800 bytes.
    std::size_t bytes = pixels * std::size_t(benchPixelBytes(family.outputFormat(format)));
    for (int i = 0; i < family.inputCount; ++i)
        bytes += pixels * std::size_t(benchPixelBytes(family.inputFormat(format, i)));
    return bytes;
}

// Seconds per frame pixel, shown with an SI prefix (the benchmarks run on real time, so that
// is the time the rate divides).
benchmark::Counter perPixel(const benchmark::State &state, std::size_t pixels) {
    // The rate is pixels over seconds, and the invert flag turns it over: 100 iterations of
    // 2073600 pixels in 0.20736 s show as 1 ns.
    return benchmark::Counter(double(state.iterations()) * double(pixels),
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void kernelBenchmark(benchmark::State &state, BenchFamily family, FormatSuffix format, int width, int height,
                     int threads) {
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    const Rect full{0, 0, width, height};
    // Owns every image until the benchmark returns. Growing the vector moves the owners, not the
    // buffers, so the addresses already stored in the job stay good.
    std::vector<Memory> memory;
    KernelJob job{&family, format, {}, {}, {}, full};
    const FormatSuffix outFormat = family.outputFormat(format);
    memory.push_back(allocate(pixels * std::size_t(benchPixelBytes(outFormat)), isFloat(outFormat)));
    job.out = ImageRef{full, memory.back().get(), std::int64_t(width) * benchPixelBytes(outFormat)};
    for (int i = 0; i < family.inputCount; ++i) {
        const FormatSuffix f = family.inputFormat(format, i);
        memory.push_back(allocate(pixels * std::size_t(benchPixelBytes(f)), isFloat(f)));
        job.inputs.push_back(ImageRef{full, memory.back().get(), std::int64_t(width) * benchPixelBytes(f)});
    }
    // A separate loop, because adding to inputs could move its elements and leave earlier pointers
    // dangling.
    for (const ImageRef &r : job.inputs)
        job.pointers.push_back(&r);
    // One row on this thread first, to learn which build a dispatcher picks.
    Kernels::clearTierRan();
    Image::Progress progress;
    family.run(format, job.out, job.pointers.data(), Rect{0, 0, width, 1}, progress);
    // A value still negative after the clear means no build was recorded, and the benchmark gets
    // no label.
    if (Kernels::lastTierRan() >= 0)
        state.SetLabel(tierName(Tier(Kernels::lastTierRan())));
    Platform::WorkerPool &workers = pool(threads);
    for (auto _ : state)
        workers.run(runKernelBand, &job, threads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(trafficOf(family, format, pixels)));
    state.counters["time_per_pixel"] = perPixel(state, pixels);
}

void memcpyBenchmark(benchmark::State &state, std::size_t traffic, std::size_t pixels, int threads) {
    // Copying n bytes reads n and writes n, so buffers of half the traffic move the full amount:
    // 8294400 bytes each for a traffic of 16588800.
    Memory src = allocate(traffic / 2, false), dst = allocate(traffic / 2, false);
    CopyJob job{dst.get(), src.get(), traffic / 2};
    Platform::WorkerPool &workers = pool(threads);
    for (auto _ : state)
        workers.run(runCopyBand, &job, threads);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(traffic));
    state.counters["time_per_pixel"] = perPixel(state, pixels);
}

} // namespace

// Formats that are neither float nor listed here count as 8 bytes per pixel.
int benchPixelBytes(FormatSuffix format) {
    if (isFloat(format))
        return 16;
    switch (format) {
    case FormatSuffix::U8R0:
    case FormatSuffix::U8R1:
    case FormatSuffix::U8R2:
    case FormatSuffix::U8R3:
        return 4;
    default:
        return 8;
    }
}

// The enum value is the index into the traits table, so the two must keep the same order.
FormatSuffix benchFloatFormat(FormatSuffix format) {
    return Kernels::kFormatTraits[int(format)].floatFormat;
}

void registerKernelBenchmarks(const BenchFamily &family, const std::vector<FormatSuffix> &formats,
                              const std::vector<int> &threads, const std::vector<FrameSize> &sizes) {
    for (FormatSuffix format : formats)
        for (const auto &[width, height] : sizes)
            for (int n : threads) {
                const std::string suffix = std::string("/") + IP::formatSuffixName(format) + "/" +
                                           std::to_string(width) + "x" + std::to_string(height) +
                                           "/threads:" + std::to_string(n);
                const std::size_t pixels = std::size_t(width) * std::size_t(height);
                const std::size_t traffic = trafficOf(family, format, pixels);
                // The arguments are stored by value until the benchmark runs, so the family passed
                // in may be a temporary, as it is in the overload below.
                benchmark::RegisterBenchmark((family.name + suffix).c_str(), kernelBenchmark, family, format, width,
                                             height, n)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark((family.name + " memcpy" + suffix).c_str(), memcpyBenchmark, traffic,
                                             pixels, n)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
            }
}

void registerKernelBenchmarks(const Test::KernelFamily &family, const std::vector<float> &params,
                              const std::vector<IP::FormatSuffix> &formats, const std::vector<int> &threads,
                              const std::vector<FrameSize> &sizes) {
    // The lambda keeps this pointer but its own copy of params, so the registry's family must
    // outlive the benchmark runs while the parameter list need not.
    const Test::KernelFamily *f = &family;
    registerKernelBenchmarks(
        BenchFamily{family.name, family.inputCount, family.outputFormat, family.inputFormat,
                    [f, params](FormatSuffix format, const ImageRef &out, const ImageRef *const *inputs,
                                const Rect &band,
                                Image::Progress &progress) { f->run(format, out, inputs, band, progress, params); }},
        formats, threads, sizes);
}

} // namespace Vek::Bench
