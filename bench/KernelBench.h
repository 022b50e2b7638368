#pragma once

// A benchmark helper for any kernel family: it registers, for each format, frame size
// (1920 x 1080 and 3840 x 2160 unless told otherwise) and thread count, the family over the
// whole frame cut into one band per thread, and right after it a memcpy that moves the same
// bytes (reads plus writes: half of the family's traffic copied), with the same threads, in
// the same run. Compare a family with its memcpy line by time, bytes_per_second or
// time_per_pixel (per frame pixel, for the memcpy line too). A family run through a
// dispatcher is labelled with the instruction-set build that did the work.

#include <functional>
#include <string>
#include <vector>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"

namespace Vek::Test {
struct KernelFamily;
}

namespace Vek::Bench {

struct BenchFamily {
    std::string name;
    int inputCount;
    std::function<IP::FormatSuffix(IP::FormatSuffix layerFormat)> outputFormat;
    std::function<IP::FormatSuffix(IP::FormatSuffix layerFormat, int input)> inputFormat;
    // Runs the family on one band (usually its dispatcher, or one tier's kernel).
    std::function<void(IP::FormatSuffix layerFormat, const IP::ImageRef &out, const IP::ImageRef *const *inputs,
                       const IP::Rect &band, Image::Progress &progress)>
        run;
};

struct FrameSize {
    int width;
    int height;
};

void registerKernelBenchmarks(const BenchFamily &family, const std::vector<IP::FormatSuffix> &formats,
                              const std::vector<int> &threads,
                              const std::vector<FrameSize> &sizes = {{1920, 1080}, {3840, 2160}});

// A family of the tests' registry (tests/kernels/KernelFamilies.h), run with `params`.
void registerKernelBenchmarks(const Test::KernelFamily &family, const std::vector<float> &params,
                              const std::vector<IP::FormatSuffix> &formats, const std::vector<int> &threads,
                              const std::vector<FrameSize> &sizes = {{1920, 1080}, {3840, 2160}});

// Bytes per pixel of a format (four samples).
int benchPixelBytes(IP::FormatSuffix format);

// The four-float format with the channel order of `format` (the temporal families' sums).
IP::FormatSuffix benchFloatFormat(IP::FormatSuffix format);

} // namespace Vek::Bench
