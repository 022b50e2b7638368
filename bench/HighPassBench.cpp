// AddHighPassN and AddHighPassThresholdN through their dispatchers (the AVX-512 build on a
// machine that has it) at 4K, eight threads, U8 and F32 layers, each next to a memcpy of the
// same bytes in the same run (see KernelBench.h). Both read the frame and the blurred
// average in the layer format and the float detail, and write the layer format. The plain
// form is a single pass over memory; the threshold form adds an exp per pixel. The families
// are the tests' registry's.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/KernelFamilies.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<int> threads = {8};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    Bench::registerKernelBenchmarks(Test::kernelFamily("AddHighPassN"), {}, formats, threads, sizes);
    Bench::registerKernelBenchmarks(Test::kernelFamily("AddHighPassThresholdN"), {0.5f}, formats, threads, sizes);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
