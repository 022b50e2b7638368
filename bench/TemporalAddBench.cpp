// TemporalAdd1 and TemporalAdd2 through their dispatchers (the AVX-512 build on a machine
// that has it) at 1080p and 4K, eight threads, each next to a memcpy of the same bytes in the
// same run (see KernelBench.h).

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/temporal_add/TemporalAdd.h"

namespace {

using Vek::IP::FormatSuffix;

const bool registered = [] {
    using namespace Vek;
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    Bench::registerKernelBenchmarks(
        Bench::BenchFamily{
            "TemporalAdd1", 1, Bench::benchFloatFormat, [](FormatSuffix f, int) { return f; },
            [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
               Image::Progress &progress) { Kernels::temporalAdd1(f, out, *in[0], band, progress, 0.37f); }},
        formats, {8});
    Bench::registerKernelBenchmarks(
        Bench::BenchFamily{
            "TemporalAdd2", 2, Bench::benchFloatFormat,
            [](FormatSuffix f, int input) { return input == 0 ? f : Bench::benchFloatFormat(f); },
            [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
               Image::Progress &progress) { Kernels::temporalAdd2(f, out, *in[0], *in[1], band, progress, 0.37f); }},
        formats, {8});
    return true;
}();

} // namespace

BENCHMARK_MAIN();
