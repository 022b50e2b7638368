#pragma once

#include <cstdint>

#include "kernels/common/Exports.h"

namespace Vek::Kernels {

// Where the tap window of one output column (or row) starts, as an input index relative to
// the input's origin, and which of the 257 weight phases it uses.
struct ResizeWindow {
    std::int64_t start;
    int phase;
};

// One axis's weights: `taps` floats per phase, phase-major, and how many leading taps of
// each phase are summed (at least 1, at most `taps`).
struct ResizeTaps {
    const float *weights;
    const std::int64_t *used;
    std::int64_t taps;
};

// One resample, as every slice of it reads it; nothing here is written by the kernels.
// Input indexes are relative to the input's origin; a tap outside [c0, c1) x [r0, r1)
// reads the nearest existing pixel.
struct ResizeRowsJob {
    IP::FormatSuffix inFormat;  // what the input's samples are
    IP::FormatSuffix outFormat; // what the output's samples are
    float factor;               // output white over input white (1 for equal formats)
    const std::uint8_t *source; // the input's pixel at column l0 of row r0
    std::int64_t sourceStride;  // bytes from one input row to the next, signed
    std::int64_t c0, c1, r0, r1;
    std::int64_t l0, l1;       // the input columns the x windows read, inside [c0, c1)
    std::uint8_t *destination; // the output's first pixel of the first row of rows[]
    std::int64_t destinationStride;
    std::int64_t width; // output pixels per row, one window each in columns[]
    ResizeTaps x, y;
    const ResizeWindow *columns;
    const ResizeWindow *rows;
};

// The memory of one slice (the caller's): a ring of y.taps rows of width x 4 floats, two
// input rows as float ((l1 - l0) x 8 floats), and y.taps entries each for which input row a
// ring row holds and for the rows of the current window.
struct ResizeSliceMemory {
    float *ring;
    float *line;
    std::int64_t *held;
    const float **window;
};

// Output rows [first, end) of the job (indexes into rows[]). Each input row a window needs
// is converted to float and resampled along x once into the ring; an output row is then
// the weighted sum of its window's ring rows. Every sum is weight 0 times tap 0, then plus
// weight j times tap j in order, each product and sum rounded on its own, so every build
// gives the same bits. Integer outputs are clamped to the sample type's range, NaN as 0,
// and rounded half to even; float outputs are stored as they are. Always answers true.
#define VEK_RESIZE_ENTRIES(X)                                                                                          \
    X(resizeRows, (const ResizeRowsJob &job, std::int64_t first, std::int64_t end, const ResizeSliceMemory &memory),   \
      (job, first, end, memory))

} // namespace Vek::Kernels

VEK_DECLARE_ENTRIES(VEK_RESIZE_ENTRIES)
