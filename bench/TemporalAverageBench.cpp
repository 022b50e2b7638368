// The temporal-average kernels through their dispatchers (the AVX-512 build on a machine that
// has it) at 4K, eight threads, U8 and F32 layers, each next to a memcpy of the same bytes in
// the same run (see KernelBench.h): the weighted-add chains of two to five inputs, the tail
// chains of three to six, the masked and multiply-masked adds, subtract and unmultiply. Every
// one is a single pass over memory, so its time over the memcpy's says how close it comes to
// the memory bandwidth.

#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "KernelBench.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"

namespace {

using namespace Vek;
using IP::FormatSuffix;

using Bench::benchFloatFormat;

// A chain of `count` inputs; with `tail` the last one is the float running sum.
Bench::BenchFamily chain(int count, bool tail) {
    return Bench::BenchFamily{
        std::string(tail ? "TemporalAddTailChain" : "TemporalAddChain") + std::to_string(count), count,
        benchFloatFormat,
        [count, tail](FormatSuffix f, int input) { return tail && input == count - 1 ? benchFloatFormat(f) : f; },
        [count, tail](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                      Image::Progress &progress) {
            static const float weights[] = {0.3f, 0.2f, 0.15f, 0.1f, 0.05f};
            Kernels::temporalAddChain(
                f, out, std::span(in, std::size_t(count)), std::span(weights, std::size_t(tail ? count - 1 : count)),
                tail ? Kernels::ChainEnd::RunningSum : Kernels::ChainEnd::Weighted, band, progress);
        }};
}

// Masked add: in0 float (the multiply form: the frame), in1 the float sum, the mask a layer image.
Bench::BenchFamily masked(bool multiply) {
    return Bench::BenchFamily{multiply ? "TemporalMultAddMask" : "TemporalAddMask", 3, benchFloatFormat,
                              [multiply](FormatSuffix f, int input) {
                                  return input == 2 || (input == 0 && multiply) ? f : benchFloatFormat(f);
                              },
                              [multiply](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                         const IP::Rect &band, Image::Progress &progress) {
                                  Kernels::temporalAddMask(f, out, *in[0], *in[1], *in[2], band, progress, 0.4f,
                                                           multiply);
                              }};
}

const bool registered = [] {
    const std::vector<FormatSuffix> formats = {FormatSuffix::U8R0, FormatSuffix::F32R0};
    const std::vector<int> threads = {8};
    const std::vector<Bench::FrameSize> sizes = {{3840, 2160}};
    std::vector<Bench::BenchFamily> families;
    for (int n = 2; n <= 5; ++n)
        families.push_back(chain(n, false));
    for (int n = 3; n <= 6; ++n)
        families.push_back(chain(n, true));
    families.push_back(masked(false));
    families.push_back(masked(true));
    // Subtract and unmultiply: in0 the frame, in1 the float average.
    const auto frameAndSum = [](FormatSuffix f, int input) { return input == 0 ? f : benchFloatFormat(f); };
    families.push_back(Bench::BenchFamily{
        "TemporalSubtract", 2, benchFloatFormat, frameAndSum,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress) { Kernels::temporalSubtract(f, out, *in[0], *in[1], band, progress); }});
    families.push_back(Bench::BenchFamily{
        "TemporalUnmult", 2, [](FormatSuffix f) { return f; }, frameAndSum,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress) { Kernels::temporalUnmult(f, out, *in[0], *in[1], band, progress); }});
    for (const Bench::BenchFamily &family : families)
        Bench::registerKernelBenchmarks(family, formats, threads, sizes);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
