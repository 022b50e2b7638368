#include "filters/spatial/ResizeCpu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "graph/BandRunner.h"
#include "graph/Exception.h"

namespace Vek::IP {

CubicParams resizeCubic() {
    return {std::bit_cast<float>(0x3EAAAAAAu), std::bit_cast<float>(0x3EAAAAABu)};
}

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
        const float perInput = float(targetExtent - 1) / float(inputExtent - 1);
        a.scale = 1.0f / perInput;
    }
    a.kernelScale = std::max(1.0f, a.scale);
    a.windowOffset = -0.5f * a.kernelScale * 4.0f;
    a.taps = std::max<std::int64_t>(1, std::int64_t(std::ceil(4.0f * a.kernelScale)));
    return a;
}

void ResizeAxis::inputInterval(std::int64_t l, std::int64_t h, std::int64_t &lo, std::int64_t &hi) const {
    const float w2 = 2.0f * kernelScale;
    lo = std::int64_t(std::floor((float(l) * scale + origin) - w2));
    hi = std::int64_t(std::ceil((float(h - 1) * scale + origin) - w2)) + taps;
}

void ResizeWeightTable::build(const CubicParams &p, const ResizeAxis &axis) {
    taps = axis.taps;
    weights.assign(std::size_t(257 * taps), 0.0f);
    for (int k = 0; k <= 256; ++k) {
        const float f = k == 0 ? 0.0f : float(k) / 256.0f - 1.0f;
        float *w = weights.data() + std::size_t(k) * std::size_t(taps);
        std::int64_t n = 0;
        float sum = 0.0f;
        for (std::int64_t j = 0; j < taps; ++j) {
            w[j] = cubicWeight(p, (float(j) + axis.windowOffset - f) / axis.kernelScale);
            if (w[j] != 0.0f)
                n = j + 1;
            sum += w[j];
        }
        if (n <= 1) {
            n = 1;
            w[0] = 1.0f;
            sum = 1.0f;
        }
        used[k] = n;
        const float g = 1.0f / sum;
        for (std::int64_t j = 0; j < taps; ++j)
            w[j] *= g;
    }
}

ResizeWindow resizeWindow(const ResizeAxis &axis, std::int64_t m) {
    const float d = (float(m) * axis.scale + axis.origin) + axis.windowOffset;
    const float fl = std::floor(d);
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

enum class Sample { F32, U16W32768, S16W16384, U16W65535, U8 };

Sample sampleOf(const Layer &layer) {
    switch (layer.bitDepth()) {
    case 32:
        return Sample::F32;
    case 16:
        return layer.whiteLevel() == 32768   ? Sample::U16W32768
               : layer.whiteLevel() == 16384 ? Sample::S16W16384
                                             : Sample::U16W65535;
    case 8:
        return Sample::U8;
    default:
        throw Exception("ResizeFilter", "unsupported bit depth " + std::to_string(layer.bitDepth()));
    }
}

float whiteOf(Sample s) {
    switch (s) {
    case Sample::U16W32768:
        return 32768.0f;
    case Sample::S16W16384:
        return 16384.0f;
    case Sample::U16W65535:
        return 65535.0f;
    case Sample::U8:
        return 255.0f;
    default:
        return 1.0f;
    }
}

template <Sample T> struct Traits;
template <> struct Traits<Sample::F32> {
    using Raw = float;
    static constexpr float lo = 0, hi = 0;
};
template <> struct Traits<Sample::U16W32768> {
    using Raw = std::uint16_t;
    static constexpr float lo = 0, hi = 32768;
};
template <> struct Traits<Sample::S16W16384> {
    using Raw = std::int16_t;
    static constexpr float lo = -32768, hi = 32767;
};
template <> struct Traits<Sample::U16W65535> {
    using Raw = std::uint16_t;
    static constexpr float lo = 0, hi = 65535;
};
template <> struct Traits<Sample::U8> {
    using Raw = std::uint8_t;
    static constexpr float lo = 0, hi = 255;
};

template <Sample T> void loadRow(const std::uint8_t *p, std::int64_t pixels, float *out) {
    using Raw = typename Traits<T>::Raw;
    for (std::int64_t i = 0; i < 4 * pixels; ++i) {
        Raw r;
        std::memcpy(&r, p + i * std::int64_t(sizeof(Raw)), sizeof(Raw));
        out[i] = float(r);
    }
}

// Integers: clamped, rounded to nearest with ties to even (the default rounding mode), NaN
// as 0, so that a constant image stays constant through any number of levels.
template <Sample T> void storeRow(std::uint8_t *p, std::int64_t pixels, const float *in, float factor) {
    using Tr = Traits<T>;
    using Raw = typename Tr::Raw;
    for (std::int64_t i = 0; i < 4 * pixels; ++i) {
        float v = factor == 1.0f ? in[i] : in[i] * factor;
        Raw r;
        if constexpr (T == Sample::F32) {
            r = v;
        } else {
            if (v != v)
                v = 0.0f;
            v = std::min(std::max(v, Tr::lo), Tr::hi);
            r = Raw(std::nearbyint(v));
        }
        std::memcpy(p + i * std::int64_t(sizeof(Raw)), &r, sizeof(Raw));
    }
}

template <class F> void withSample(Sample s, F &&f) {
    switch (s) {
    case Sample::F32:
        return f(std::integral_constant<Sample, Sample::F32>{});
    case Sample::U16W32768:
        return f(std::integral_constant<Sample, Sample::U16W32768>{});
    case Sample::S16W16384:
        return f(std::integral_constant<Sample, Sample::S16W16384>{});
    case Sample::U16W65535:
        return f(std::integral_constant<Sample, Sample::U16W65535>{});
    case Sample::U8:
        return f(std::integral_constant<Sample, Sample::U8>{});
    }
}

struct ResizeJob {
    Host *host;
    const Layer *input;
    Layer *output;
    Sample inType, outType;
    float factor;
    // The input pixels that exist, relative to the input origin.
    std::int64_t c0, c1, r0, r1;
    // The columns the x windows read, clamped into [c0, c1): only these are converted.
    std::int64_t l0, l1;
    std::int32_t originX, originY;
    ResizeWeightTable tx, ty;
    std::vector<ResizeWindow> columns; // per output column of the output's data rectangle
    std::vector<ResizeWindow> rows;    // per output row
};

// One source row resampled along x into `out` (four floats per output column). The row is
// converted to float once; taps outside the input repeat its edge pixels.
void resampleRow(const ResizeJob &job, std::int64_t r, float *line, float *out) {
    const std::int64_t width = job.l1 - job.l0;
    const std::uint8_t *src = job.input->pixelAddress(job.originX + job.l0, job.originY + r);
    withSample(job.inType, [&](auto s) { loadRow<decltype(s)::value>(src, width, line); });
    const std::int64_t taps = job.tx.taps;
    for (std::size_t i = 0; i < job.columns.size(); ++i) {
        const ResizeWindow win = job.columns[i];
        const float *w = job.tx.weights.data() + std::int64_t(win.phase) * taps;
        const std::int64_t n = job.tx.used[win.phase];
        float acc[4];
        const bool inside = win.start >= job.c0 && win.start + n <= job.c1;
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t c = inside ? win.start + j : std::clamp(win.start + j, job.c0, job.c1 - 1);
            const float *px = line + 4 * (c - job.l0);
            for (int ch = 0; ch < 4; ++ch)
                acc[ch] = j == 0 ? w[0] * px[ch] : acc[ch] + w[j] * px[ch];
        }
        std::memcpy(out + 4 * i, acc, sizeof acc);
    }
}

// Output rows of one slice. Each source row the windows need is resampled along x once into
// a ring of y-tap-count rows, where source row r lives in ring row (r - r0) mod taps; the
// windows of a slice cover consecutive rows, so no two rows a window needs share a ring row.
void resizeSlice(const ResizeJob &job, const Rect &band) {
    if (!band.hasPixels())
        return;
    const Rect o = job.output->dataRect();
    const std::int64_t width = o.width();
    const std::int64_t ringRows = job.ty.taps;
    Memory ring(*job.host, std::size_t(ringRows * width * 4) * sizeof(float));
    Memory scratch(*job.host, std::size_t((job.l1 - job.l0) * 4 + width * 4) * sizeof(float));
    auto *ringData = static_cast<float *>(ring.data());
    auto *line = static_cast<float *>(scratch.data());
    float *sum = line + (job.l1 - job.l0) * 4;
    std::vector<std::int64_t> held(std::size_t(ringRows), INT64_MIN);
    std::vector<const float *> taps(std::size_t(ringRows), nullptr);
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        const ResizeWindow win = job.rows[std::size_t(y - o.y0)];
        const float *w = job.ty.weights.data() + std::int64_t(win.phase) * ringRows;
        const std::int64_t n = job.ty.used[win.phase];
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t r = std::clamp(win.start + j, job.r0, job.r1 - 1);
            const std::size_t slot = std::size_t((r - job.r0) % ringRows);
            float *row = ringData + std::int64_t(slot) * width * 4;
            if (held[slot] != r) {
                resampleRow(job, r, line, row);
                held[slot] = r;
            }
            taps[std::size_t(j)] = row;
        }
        for (std::int64_t i = 0; i < 4 * width; ++i) {
            float acc = w[0] * taps[0][i];
            for (std::int64_t j = 1; j < n; ++j)
                acc = acc + w[j] * taps[std::size_t(j)][i];
            sum[i] = acc;
        }
        std::uint8_t *dst = job.output->pixelAddress(o.x0, y);
        withSample(job.outType, [&](auto s) { storeRow<decltype(s)::value>(dst, width, sum, job.factor); });
    }
}

} // namespace

void resizeCpu(Host &host, const Layer &input, Layer &output, const ResizeAxis &ax, const ResizeAxis &ay,
               std::int32_t inputOriginX, std::int32_t inputOriginY, const Rect &target, bool flipX, bool flipY) {
    const Rect o = output.dataRect();
    if (!output.data() || !o.hasPixels())
        return;
    ResizeJob job;
    job.host = &host;
    job.input = &input;
    job.output = &output;
    job.outType = sampleOf(output);
    if (output.channels() != 4)
        throw Exception("ResizeFilter", "the output must have four channels");
    const Rect d = input.dataRect();
    if (!input.isValid() || !input.data() || !d.hasPixels()) {
        // Nothing to resample: the output is transparent black.
        for (std::int64_t y = o.y0; y < o.y1; ++y)
            std::memset(output.pixelAddress(o.x0, y), 0, std::size_t(o.width() * output.pixelBytes()));
        return;
    }
    if (input.channels() != 4)
        throw Exception("ResizeFilter", "the input must have four channels");
    job.inType = sampleOf(input);
    job.factor = whiteOf(job.outType) / whiteOf(job.inType);
    job.originX = inputOriginX;
    job.originY = inputOriginY;
    job.c0 = std::int64_t(d.x0) - inputOriginX;
    job.c1 = std::int64_t(d.x1) - inputOriginX;
    job.r0 = std::int64_t(d.y0) - inputOriginY;
    job.r1 = std::int64_t(d.y1) - inputOriginY;
    const CubicParams cubic = resizeCubic();
    job.tx.build(cubic, ax);
    job.ty.build(cubic, ay);
    const std::int64_t tw = target.width(), th = target.height();
    for (std::int64_t x = o.x0; x < o.x1; ++x) {
        const std::int64_t i = x - target.x0;
        job.columns.push_back(resizeWindow(ax, flipX ? tw - 1 - i : i));
    }
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto &c : job.columns) {
        lo = std::min(lo, c.start);
        hi = std::max(hi, c.start + job.tx.used[c.phase]);
    }
    job.l0 = std::clamp(lo, job.c0, job.c1 - 1);
    job.l1 = std::clamp(hi - 1, job.c0, job.c1 - 1) + 1;
    for (std::int64_t y = o.y0; y < o.y1; ++y) {
        const std::int64_t i = y - target.y0;
        job.rows.push_back(resizeWindow(ay, flipY ? th - 1 - i : i));
    }
    auto body = [&job, o](int index, int count, std::uintptr_t) {
        resizeSlice(job, rowBand(o, std::uint64_t(index), std::uint64_t(count)));
    };
    runBands(host, body);
}

} // namespace Vek::IP
