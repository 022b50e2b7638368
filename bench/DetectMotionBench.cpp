// DetectMotion and TemporalMultAddDetectMotion through their dispatchers (the AVX-512 build on
// a machine that has it; VEK_MAX_TIER=avx2 for the AVX2 build) at 4K, U8 and F32 layers, on
// eight threads and on one (which a machine that others load too disturbs less), each next to
// a memcpy of the same bytes in the same run (see KernelBench.h). DetectMotion reads two layer
// images and writes one; the multiply-add reads the frame and the float sum and writes a float
// sum. The families are the tests' registry's.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/KernelFamilies.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    Bench::registerKernelBenchmarks(Test::kernelFamily("DetectMotion"), {0.2f}, formats, {1, 8}, sizes);
    Bench::registerKernelBenchmarks(Test::kernelFamily("TemporalMultAddDetectMotion"), {0.2f, 0.5f}, formats, {1, 8},
                                    sizes);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
