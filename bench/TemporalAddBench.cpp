// TemporalAdd1 and TemporalAdd2 through their dispatchers (the AVX-512 build on a machine
// that has it) at 1080p and 4K, eight threads, each next to a memcpy of the same bytes in the
// same run (see KernelBench.h). The families are the tests' registry's.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/KernelFamilies.h"

namespace {

using Vek::IP::FormatSuffix;

const bool registered = [] {
    using namespace Vek;
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    for (const char *name : {"TemporalAdd1", "TemporalAdd2"})
        Bench::registerKernelBenchmarks(Test::kernelFamily(name), {0.37f}, formats, {8});
    return true;
}();

} // namespace

BENCHMARK_MAIN();
