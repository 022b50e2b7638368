// The warp kernel through its dispatcher (the AVX-512 build on a machine that has it) at
// 1080p and 4K, 8-bit and float frames, eight threads and one, each next to a memcpy of the
// same bytes in the same run (see KernelBench.h). The field holds offsets in [0, 1) on both
// axes, a small sub-pixel motion, so every output pixel blends four distinct taps. The family
// is the tests' registry's.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/KernelFamilies.h"

namespace {

using Vek::IP::FormatSuffix;

const bool registered = [] {
    using namespace Vek;
    Bench::registerKernelBenchmarks(Test::kernelFamily("Warp"), {}, {FormatSuffix::U8R0, FormatSuffix::F32R0}, {8, 1});
    return true;
}();

} // namespace

BENCHMARK_MAIN();
