#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CpuFeatures.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/harness/Reference.h"

namespace Vek::Test {

class GuardedImage;

struct SweepOptions {
    std::vector<int> widths;
    std::vector<int> heights;
    std::vector<int> outputMisalignments;
    int coverageVariants;
};

// The inputs of one sweep case, as a reference hook sees them: any pixel of any input.
struct InputView {
    std::vector<const GuardedImage *> images;
    std::vector<IP::FormatSuffix> formats;
    // The band the kernel renders (a tiled kernel's float results depend on where its tiles start).
    IP::Rect band;

    // The decoded pixel at (x, y); zero where the input has no pixel.
    Rgba at(int input, std::int64_t x, std::int64_t y) const;
    // The pixel nearest to (x, y) inside the input's data rectangle (column and row each
    // clamped), decoded; zero for an input without pixels.
    Rgba clamped(int input, std::int64_t x, std::int64_t y) const;
    // That pixel's bytes as stored; nullptr for an input without pixels.
    const std::uint8_t *clampedBytes(int input, std::int64_t x, std::int64_t y) const;
};

// What the sweeps need to know of one kernel family: its images' formats for a layer
// format, how to call its dispatcher, and a scalar model of its pixel operation written
// from the family's formulas. A new family is one of these plus a line in a test table.
struct KernelFamily {
    const char *name;
    int inputCount;
    IP::FormatSuffix (*outputFormat)(IP::FormatSuffix format);
    IP::FormatSuffix (*inputFormat)(IP::FormatSuffix format, int input);
    // Calls the family's dispatcher with its parameters.
    bool (*run)(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
                const IP::Rect &band, Image::Progress &progress, const std::vector<float> &params);
    // One output pixel from the decoded input pixels (zero where an input has none). `fused`
    // says whether the tier rounds a multiply-add once.
    Rgba (*reference)(const Rgba *inputs, const std::vector<float> &params, bool fused);
    // Parameter sets the sweeps run with.
    std::vector<std::vector<float>> paramSets;
    // Optional reference hook that sees every input pixel (a window, a clamped read): writes the
    // expected bytes of output pixel (x, y), in outFormat, to out. Used instead of `reference`.
    void (*referencePixel)(const InputView &inputs, std::int64_t x, std::int64_t y, const std::vector<float> &params,
                           bool fused, IP::FormatSuffix outFormat, std::uint8_t *out) = nullptr;
    // How outputs are compared: 0 bit for bit (any NaN matches any NaN); n > 0 lets a float
    // sample differ by n units in the last place (infinities and NaNs still exact) and an
    // integer sample by 1, for families whose tiers may round differently (exp, division order).
    int ulpBound = 0;
    // A family built per tier: the sweep forces each tier and checks that its code ran. A
    // family built once (false) runs once per case.
    bool tiered = true;
    // The sweep the registry's sweep test runs the family with; nullptr for defaultSweep().
    SweepOptions (*sweep)() = nullptr;
    // The layer formats the registry's sweep test runs the family for; empty for all fifteen.
    // A kernel with one instance for every layer format names one: the others would repeat it.
    std::vector<IP::FormatSuffix> sweptFormats = {};
};

// The full sweep in optimised builds; a reduced one under the sanitizers, still over every
// tier, format and coverage variant.
SweepOptions defaultSweep();

// Runs the family for one layer format over every tier this processor has and every case of
// the sweep; returns the failures found (empty when every band pixel matched the model,
// nothing outside the band changed and the forced tier's own code ran), at most a few dozen
// described. Tiers the processor lacks are named in `skipped`.
std::vector<std::string> sweepFamily(const KernelFamily &family, IP::FormatSuffix format, const SweepOptions &options,
                                     std::vector<std::string> *skipped = nullptr);

// Fills an input image with values of the format: all sample values for integer formats; for
// float formats mostly ordinary values with infinities, NaNs, zeros of both signs and subnormals.
class GuardedImage;
void fillRandom(GuardedImage &image, IP::FormatSuffix format, std::uint32_t seed);

} // namespace Vek::Test
