// The OpenCL driver on the machine's OpenCL device: a 1080p 8-bit RGBA frame uploaded, run
// through a trivial kernel and read back, in the synchronous and the asynchronous queue mode,
// reported next to a single-threaded memcpy of the same bytes ("vs_memcpy": round-trip time
// over memcpy time); and a program build from source next to a build that the binary cache
// answers. Every cache and settings folder points into a private temporary folder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/opencl/OpenCLApi.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

using Vek::GPGPU::openCLDriver;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// Set before the ICD loader or PoCL read the environment; removed at exit.
struct Folders {
    Folders() {
        path = (std::filesystem::temp_directory_path() / "quellix-opencl-bench-XXXXXX").string();
        if (mkdtemp(path.data()) == nullptr)
            std::abort();
        for (const char *sub : {"pocl", "config", "cache"})
            std::filesystem::create_directory(std::filesystem::path(path) / sub);
        setenv("POCL_CACHE_DIR", (path + "/pocl").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path + "/cache").c_str(), 1);
    }
    ~Folders() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};
const Folders folders;

class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

const char *kTrivial = "__kernel void kmain(write_only image2d_t dst, int4 dstBounds, read_only image2d_t src,\n"
                       "                    int4 srcBounds, float gain) {\n"
                       "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                       "    if (p.x >= dstBounds.z - dstBounds.x || p.y >= dstBounds.w - dstBounds.y) return;\n"
                       "    write_imagef(dst, p, read_imagef(src, p) * gain);\n"
                       "}\n";

constexpr int kWidth = 1920, kHeight = 1080;

// async = 0 or 1: the queue mode.
void BM_UploadRunDownload(benchmark::State &state) {
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0,
                              state.range(0) != 0 ? "config=test async=1" : "config=test");
    void *program = d.buildProgram(&host, c, kTrivial, nullptr, nullptr, nullptr);
    const Rect rect{0, 0, kWidth, kHeight};
    PixelFormat f;
    f.flags = 0;
    const std::size_t bytes = std::size_t(kWidth) * kHeight * 4;
    std::vector<std::uint8_t> in(bytes), out(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        in[i] = static_cast<std::uint8_t>(i * 13);
    void *source = d.createHostMemory(&host, c, rect, f, in.data(), kWidth * 4);
    void *target = d.createHostMemory(&host, c, rect, f, out.data(), kWidth * 4);
    const KernelArgument args[] = {{"gain", 1, {{1.0f}}}, KernelArgument{}};

    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        void *up = d.createImage(&host, c, rect, f, 2);
        void *down = d.createImage(&host, c, rect, f, 2);
        d.copy(&host, c, rect, rect, source, up);
        void *inputs[] = {up};
        d.runProgram(&host, c, program, rect, down, inputs, 1, args, nullptr);
        d.copy(&host, c, rect, rect, down, target);
        d.memoryFlag(&host, c, down, Vek::GPGPU::MemoryFlag::WaitForObject, 0, nullptr);
        d.freeMemory(&host, c, up);
        d.freeMemory(&host, c, down);
        spent += Clock::now() - t0;
        benchmark::DoNotOptimize(out.data());
    }
    // The same bytes moved twice by memcpy, after the timed loop.
    const int rounds = 20;
    std::vector<std::uint8_t> scratch(bytes);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(scratch.data(), in.data(), bytes);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), scratch.data(), bytes);
        benchmark::ClobberMemory();
    }
    const double memcpySeconds = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
    state.SetBytesProcessed(state.iterations() * std::int64_t(2 * bytes));
    state.counters["vs_memcpy"] =
        std::chrono::duration<double>(spent).count() / double(state.iterations()) / memcpySeconds;
    d.freeMemory(&host, c, source);
    d.freeMemory(&host, c, target);
    d.freeProgram(&host, c, program);
    d.flush(&host, c);
    d.destroyContext(&host, c);
}
BENCHMARK(BM_UploadRunDownload)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// cached = 0: every build compiles a text never seen before (by the driver's cache or
// PoCL's); 1: every build is answered by the driver's binary cache.
void BM_BuildProgram(benchmark::State &state) {
    const bool cached = state.range(0) != 0;
    HeapHost host;
    const auto &d = openCLDriver();
    void *c = d.createContext(&host, nullptr, nullptr, nullptr, 0, cached ? "config=test" : "config=test cache=no");
    static int fresh = 0;
    const std::string warm = std::string(kTrivial) + "// warm\n";
    if (cached)
        d.freeProgram(&host, c, d.buildProgram(&host, c, warm.c_str(), nullptr, nullptr, nullptr));
    const auto builds = Vek::GPGPU::OpenCL::buildCount();
    for (auto _ : state) {
        const std::string text = cached ? warm : std::string(kTrivial) + "// " + std::to_string(++fresh) + "\n";
        void *program = d.buildProgram(&host, c, text.c_str(), nullptr, nullptr, nullptr);
        d.freeProgram(&host, c, program);
    }
    state.counters["compiles"] = double(Vek::GPGPU::OpenCL::buildCount() - builds) / double(state.iterations());
    d.destroyContext(&host, c);
}
BENCHMARK(BM_BuildProgram)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
