// AddHighPassN and AddHighPassThresholdN through their dispatchers (the AVX-512 build on a
// machine that has it) at 4K, eight threads, U8 and F32 layers, each next to a memcpy of the
// same bytes in the same run (see KernelBench.h). Both read the frame and the blurred
// average in the layer format and the float detail, and write the layer format. The plain
// form is a single pass over memory; the threshold form adds an exp per pixel.

#include <benchmark/benchmark.h>

#include "KernelBench.h"
#include "kernels/highpass/HighPass.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<int> threads = {8};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    const auto layer = [](FormatSuffix f) { return f; };
    // in0 the frame, in1 the blurred average, in2 the float detail.
    const auto inputs = [](FormatSuffix f, int input) { return input == 2 ? Bench::benchFloatFormat(f) : f; };
    Bench::registerKernelBenchmarks(
        Bench::BenchFamily{
            "AddHighPassN", 3, layer, inputs,
            [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
               Image::Progress &progress) { Kernels::addHighPassN(f, out, *in[0], *in[1], *in[2], band, progress); }},
        formats, threads, sizes);
    Bench::registerKernelBenchmarks(
        Bench::BenchFamily{"AddHighPassThresholdN", 3, layer, inputs,
                           [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                              const IP::Rect &band, Image::Progress &progress) {
                               Kernels::addHighPassThresholdN(f, out, *in[0], *in[1], *in[2], band, progress, 0.5f);
                           }},
        formats, threads, sizes);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
