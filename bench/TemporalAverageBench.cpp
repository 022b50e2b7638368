// The temporal-average kernels through their dispatchers (the AVX-512 build on a machine that
// has it) at 4K, eight threads, U8 and F32 layers, each next to a memcpy of the same bytes in
// the same run (see KernelBench.h): the weighted-add chains of two to five inputs, the tail
// chains of three to six, the masked and multiply-masked adds, subtract and unmultiply. Every
// one is a single pass over memory, so its time over the memcpy's says how close it comes to
// the memory bandwidth. The families are the tests' registry's.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/temporal/TemporalAverageFamilies.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<int> threads = {8};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    // A chain takes the first weights, as many as it has; the masked adds the first.
    const std::vector<float> weights = {0.3f, 0.2f, 0.15f, 0.1f, 0.05f};
    for (const Test::KernelFamily *family : Test::temporalAverageFamilies())
        Bench::registerKernelBenchmarks(*family, weights, formats, threads, sizes);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
