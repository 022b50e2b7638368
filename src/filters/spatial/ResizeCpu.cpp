/*
 * Resamples a four-channel image with a separable cubic filter, each axis having its own scale and
 * weights. resizeCpu() checks the layers and passes plain image references to resizeImage(), which
 * builds a weight table per axis, a window (first input index and phase) for each output column
 * and row, and the range of input columns they touch. The finished job is then shared read-only by
 * the bands; each runs resizeSlice() with scratch memory of its own.
 */
#include "filters/spatial/ResizeCpu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/Exception.h"
#include "core/FormatTraits.h"
#include "core/PixelFormat.h"
#include "graph/BandRunner.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

// B and C are neighbouring floats around 1/3; the bit patterns keep them one step apart, which
// writing 1/3 twice would not.
CubicParams resizeCubic() {
    return {std::bit_cast<float>(0x3EAAAAAAu), std::bit_cast<float>(0x3EAAAAABu)};
}

// Piecewise cubic, zero from distance 2 outwards and for NaN. The half-open ranges give each x one
// branch, and the two polynomials meet at distance 1 with the value B / 6. With B and C near 1/3
// the weights at -1, 0 and 1 are about 1/18, 8/9 and 1/18, which add up to 1.
float cubicWeight(const CubicParams &p, float x) {
    const float B = p.B, C = p.C;
    const float a = std::fabs(x);
    if (x >= -1.0f && x < 1.0f)
        return ((12.0f - 9.0f * B - 6.0f * C) * a * a * a + (-18.0f + 12.0f * B + 6.0f * C) * a * a +
                (6.0f - 2.0f * B)) /
               6.0f;
    if ((x > -2.0f && x < -1.0f) || (x >= 1.0f && x < 2.0f))
        return ((-B - 6.0f * C) * a * a * a + (6.0f * B + 30.0f * C) * a * a + (-12.0f * B - 48.0f * C) * a +
                (8.0f * B + 24.0f * C)) /
               6.0f;
    return 0.0f;
}

ResizeAxis ResizeAxis::make(std::int64_t targetExtent, std::int64_t inputExtent) {
    ResizeAxis a;
    if (targetExtent <= 1 || inputExtent <= 1) {
        // No step to divide by: every output pixel samples one position, the input's centre
        // for a one-pixel target (its only pixel for a one-pixel input).
        a.scale = 0.0f;
        a.origin = inputExtent > 1 ? float(inputExtent - 1) / 2.0f : 0.0f;
    } else {
        // Extents less one make the first and last pixels of both images coincide: 9 input pixels
        // onto 5 give perInput 0.5 and scale 2, so output pixel 4 samples input pixel 8.
        const float perInput = float(targetExtent - 1) / float(inputExtent - 1);
        a.scale = 1.0f / perInput;
    }
    // Shrinking stretches the kernel by the scale so that it averages all the input it passes
    // over; enlarging keeps its natural width. Scale 2 gives windowOffset -4 and 8 taps, scale 0.5
    // gives -2 and 4.
    a.kernelScale = std::max(1.0f, a.scale);
    a.windowOffset = -0.5f * a.kernelScale * 4.0f;
    a.taps = std::max<std::int64_t>(1, std::int64_t(std::ceil(4.0f * a.kernelScale)));
    return a;
}

// Both ranges are half-open, hence h - 1 for the last output pixel. The result is not clamped and
// may reach past the input: with scale 2, origin 0 and 8 taps, outputs 0 to 5 need inputs -4 to
// 12.
void ResizeAxis::inputInterval(std::int64_t l, std::int64_t h, std::int64_t &lo, std::int64_t &hi) const {
    const float w2 = 2.0f * kernelScale;
    lo = std::int64_t(std::floor((float(l) * scale + origin) - w2));
    hi = std::int64_t(std::ceil((float(h - 1) * scale + origin) - w2)) + taps;
}

void ResizeWeightTable::build(const CubicParams &p, const ResizeAxis &axis) {
    taps = axis.taps;
    weights.assign(std::size_t(257 * taps), 0.0f);
    for (int k = 0; k <= 256; ++k) {
        // f is the exact window start minus the first sampled index, from just above -1 up to 0.
        // Phases 0 and 256 both mean a start on an integer and get the same weights.
        const float f = k == 0 ? 0.0f : float(k) / 256.0f - 1.0f;
        float *w = weights.data() + std::size_t(k) * std::size_t(taps);
        std::int64_t n = 0;
        float sum = 0.0f;
        for (std::int64_t j = 0; j < taps; ++j) {
            w[j] = cubicWeight(p, (float(j) + axis.windowOffset - f) / axis.kernelScale);
            // Only trailing zeros are cut off; zeros before the last non-zero weight still count
            // as used.
            if (w[j] != 0.0f)
                n = j + 1;
            sum += w[j];
        }
        // Falls back to copying the first sample, which also keeps the sum below from being zero.
        if (n <= 1) {
            n = 1;
            w[0] = 1.0f;
            sum = 1.0f;
        }
        used[k] = n;
        // Makes the weights add up to 1 so that flat areas keep their value; a kernel stretched by
        // 2 sums to about 2 before this.
        const float g = 1.0f / sum;
        for (std::int64_t j = 0; j < taps; ++j)
            w[j] *= g;
    }
}

// Finds the first input index and the phase for output position m. With scale 0.5, origin 0 and
// offset -2, m = 3 gives d = -0.5, F = -1 and S = 0; g = -0.5 wraps to 0.5, phase 128, for which
// the table uses f = -0.5 again.
ResizeWindow resizeWindow(const ResizeAxis &axis, std::int64_t m) {
    const float d = (float(m) * axis.scale + axis.origin) + axis.windowOffset;
    const float fl = std::floor(d);
    // The integer cast rounds towards zero, so a negative d is first shifted up by its floor.
    const float F = fl < 0.0f ? fl : 0.0f;
    // Truncation acts as a floor once F has moved d to non-negative values; a start less
    // than 1/512 past an integer stays on that integer (phase 0).
    const std::int64_t S = std::int64_t(F) + std::int64_t(d - F + 0.998046875f);
    float g = d - float(S);
    if (g < 0.0f)
        g += 1.0f;
    const int phase = std::clamp(int(double(g * 256.0f) + 0.5), 0, 256);
    return {S, phase};
}

namespace {

// kernel holds raw pointers into the tables and vectors beside it, so the job must stay in place
// and unchanged once they are set.
struct ResizeJob {
    Host *host;
    ResizeWeightTable tx, ty;
    std::vector<ResizeWindow> columns; // per output column of the output's data rectangle
    std::vector<ResizeWindow> rows;    // per output row
    Kernels::ResizeRowsJob kernel;
};

// Output rows of one slice. The ring and the converted input rows come from the host; the
// rows at a slice's top are resampled again even when the slice above also used them.
void resizeSlice(const ResizeJob &job, const Rect &band, const Rect &o) {
    if (!band.hasPixels())
        return;
    const Kernels::ResizeRowsJob &k = job.kernel;
    const std::int64_t ringRows = k.y.taps;
    Memory ring(*job.host, std::size_t(ringRows * k.width * 4) * sizeof(float));
    Memory line(*job.host, std::size_t((k.l1 - k.l0) * 8) * sizeof(float));
    std::vector<std::int64_t> held(static_cast<std::size_t>(ringRows));
    std::vector<const float *> window(static_cast<std::size_t>(ringRows));
    const Kernels::ResizeSliceMemory memory{static_cast<float *>(ring.data()), static_cast<float *>(line.data()),
                                            held.data(), window.data()};
    // The rows table starts at the output's top row, so the band is passed relative to o.y0.
    Kernels::resizeRows(k, std::int64_t(band.y0) - o.y0, std::int64_t(band.y1) - o.y0, memory);
}

float whiteOf(FormatSuffix f) {
    return float(Kernels::kFormatTraits[int(f)].white);
}

} // namespace

void resizeCpu(Host &host, const Layer &input, Layer &output, const ResizeAxis &ax, const ResizeAxis &ay,
               std::int32_t inputOriginX, std::int32_t inputOriginY, const Rect &target, bool flipX, bool flipY) {
    if (!output.data() || !output.dataRect().hasPixels())
        return;
    const FormatSuffix outFormat = requireFormat(output, "ResizeFilter");
    if (output.channels() != 4)
        throw Exception("ResizeFilter", "the output must have four channels");
    // An absent or empty input is no error: it goes on as an empty reference, and resizeImage()
    // clears the output.
    const bool hasInput = input.isValid() && input.data() && input.dataRect().hasPixels();
    if (hasInput && input.channels() != 4)
        throw Exception("ResizeFilter", "the input must have four channels");
    resizeImage(host, hasInput ? imageRefOf(input) : ImageRef{},
                hasInput ? requireFormat(input, "ResizeFilter") : outFormat, imageRefOf(output), outFormat, ax, ay,
                inputOriginX, inputOriginY, target, flipX, flipY);
}

void resizeImage(Host &host, const ImageRef &input, FormatSuffix inFormat, const ImageRef &output,
                 FormatSuffix outFormat, const ResizeAxis &ax, const ResizeAxis &ay, std::int32_t inputOriginX,
                 std::int32_t inputOriginY, const Rect &target, bool flipX, bool flipY) {
    const Rect o = output.bounds, d = input.bounds;
    if (!output.base || !o.hasPixels())
        return;
    const int outPixelBytes = Kernels::kFormatTraits[int(outFormat)].pixelBytes;
    if (!input.base || !d.hasPixels()) {
        // Nothing to resample: the output is transparent black.
        for (std::int64_t y = o.y0; y < o.y1; ++y)
            std::memset(output.pixelAddress(o.x0, y, outPixelBytes), 0, std::size_t(o.width() * outPixelBytes));
        return;
    }
    ResizeJob job;
    job.host = &host;
    Kernels::ResizeRowsJob &k = job.kernel;
    k.inFormat = inFormat;
    k.outFormat = outFormat;
    // Maps the input's white onto the output's; from a white of 255 to one of 1 it would be 1/255.
    k.factor = whiteOf(outFormat) / whiteOf(inFormat);
    // Input bounds relative to the input origin, the coordinates in which window starts are
    // counted.
    k.c0 = std::int64_t(d.x0) - inputOriginX;
    k.c1 = std::int64_t(d.x1) - inputOriginX;
    k.r0 = std::int64_t(d.y0) - inputOriginY;
    k.r1 = std::int64_t(d.y1) - inputOriginY;
    const CubicParams cubic = resizeCubic();
    job.tx.build(cubic, ax);
    job.ty.build(cubic, ay);
    const std::int64_t tw = target.width(), th = target.height();
    for (std::int64_t x = o.x0; x < o.x1; ++x) {
        const std::int64_t i = x - target.x0;
        // Mirrors within the whole target, not the output rectangle, so an output covering only
        // part of the target still gets the right columns.
        job.columns.push_back(resizeWindow(ax, flipX ? tw - 1 - i : i));
    }
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto &c : job.columns) {
        lo = std::min(lo, c.start);
        hi = std::max(hi, c.start + job.tx.used[c.phase]);
    }
    // Windows may lie partly or wholly outside the input; clamping the first and last column keeps
    // at least one. For columns 0 to 5, lo = -2 and hi = 7 give 0 to 5, while lo = 8 and hi = 12
    // give 4 to 5.
    k.l0 = std::clamp(lo, k.c0, k.c1 - 1);
    k.l1 = std::clamp(hi - 1, k.c0, k.c1 - 1) + 1;
    for (std::int64_t y = o.y0; y < o.y1; ++y) {
        const std::int64_t i = y - target.y0;
        job.rows.push_back(resizeWindow(ay, flipY ? th - 1 - i : i));
    }
    k.source =
        input.pixelAddress(inputOriginX + k.l0, inputOriginY + k.r0, Kernels::kFormatTraits[int(inFormat)].pixelBytes);
    k.sourceStride = input.rowStride;
    k.destination = output.pixelAddress(o.x0, o.y0, outPixelBytes);
    k.destinationStride = output.rowStride;
    k.width = o.width();
    // Taken only now that the tables are built and both vectors are full, since further growth
    // could move their storage.
    k.x = {job.tx.weights.data(), job.tx.used, job.tx.taps};
    k.y = {job.ty.weights.data(), job.ty.used, job.ty.taps};
    k.columns = job.columns.data();
    k.rows = job.rows.data();
    // job is captured by reference and lives on this stack frame, so the bands have to finish
    // before the function returns.
    auto body = [&job, o](int index, int count, std::uintptr_t) {
        resizeSlice(job, rowBand(o, std::uint64_t(index), std::uint64_t(count)), o);
    };
    runBands(host, body);
}

} // namespace Vek::IP
