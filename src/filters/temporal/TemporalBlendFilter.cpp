/*
 * Computes a weighted float blend of three layers on the CPU and describes the same node for the
 * GPU. For a band, processBand takes the layer format from input 0, derives the float format from
 * it, checks the images against both and passes them to temporalBlendPixels. That picks the
 * template instance for the format, which walks the output row by row. Each image is first clipped
 * to a per-row span, so the pixel loop needs only a column test to tell whether an input has a
 * pixel there.
 */
#include "filters/temporal/TemporalBlendFilter.h"

#include <cstring>

#include "core/Exception.h"
#include "core/FormatTraits.h"
#include "filters/temporal/TemporalCommon.h"
#include "kernels/common/WithFormat.h"

namespace Vek::IP {

namespace {

const char *const kWhere = "TemporalBlendFilter";

// A sample as float: 8-bit and white-65535 samples are divided (a true division, unlike the
// other temporal kernels' multiplication by a rounded reciprocal), the power-of-two white
// levels multiplied, float samples taken as stored.
template <FormatSuffix F> float convert(const std::uint8_t *sample) {
    // The traits are compile-time constants, so each instance keeps one branch and the pixel loop
    // makes no format decision per sample.
    constexpr Kernels::FormatTraits t = Kernels::kFormatTraits[int(F)];
    if constexpr (t.kind == Kernels::SampleKind::F32) {
        // Copied with memcpy because the byte pointer need not be aligned for a float; the 16-bit
        // branches do the same.
        float v;
        std::memcpy(&v, sample, 4);
        return v;
    } else if constexpr (t.kind == Kernels::SampleKind::U8) {
        return float(*sample) / 255.0f;
    } else if constexpr (t.kind == Kernels::SampleKind::S16) {
        // Signed samples have 16384 as 1.0, so -32768 gives -2.0 and 32767 just under 2.0; nothing
        // is clamped.
        std::int16_t v;
        std::memcpy(&v, sample, 2);
        return float(v) * 0x1p-14f;
    } else {
        std::uint16_t v;
        std::memcpy(&v, sample, 2);
        // With white at 32768 the scaling is exact: 32768 gives 1.0 and 16384 gives 0.5. Samples
        // above white stay above 1.0.
        return t.white == 32768 ? float(v) * 0x1p-15f : float(v) / 65535.0f;
    }
}

// The columns [lo, hi) of band row y that an image holds, and the address of its pixel at lo.
struct Span {
    // The defaults form an empty span: no column passes lo <= x < hi, so pixelAt answers null
    // without touching the address.
    std::int64_t lo = 0, hi = 0;
    const std::uint8_t *at = nullptr;
};

// Intersects the band with the image's bounds on one row. A band of columns 0 to 100 over an image
// holding 40 to 200 gives lo 40 and hi 100, with the address taken at column 40. A missing base, a
// row outside the image or no common column gives the empty span.
Span spanOf(const ImageRef &image, const Rect &band, std::int64_t y, int pixelBytes) {
    Span s;
    const Rect &b = image.bounds;
    if (!image.base || y < b.y0 || y >= b.y1)
        return s;
    s.lo = std::max<std::int64_t>(band.x0, b.x0);
    s.hi = std::min<std::int64_t>(band.x1, b.x1);
    if (s.hi <= s.lo)
        return Span{};
    s.at = image.pixelAddress(s.lo, y, pixelBytes);
    return s;
}

// The pixel at column x, or null where the image has none.
const std::uint8_t *pixelAt(const Span &s, std::int64_t x, int pixelBytes) {
    // The address belongs to column lo, not to column 0 or the band's left edge, hence the
    // subtraction.
    return x >= s.lo && x < s.hi ? s.at + (x - s.lo) * pixelBytes : nullptr;
}

template <FormatSuffix F>
void blendPixels(const ImageRef &out, const ImageRef &in0, const ImageRef &in1, const ImageRef &in2, const Rect &band,
                 float w, Vek::Image::Progress &progress) {
    constexpr Kernels::FormatTraits t = Kernels::kFormatTraits[int(F)];
    constexpr int P = t.pixelBytes, S = t.sampleBytes, A = t.alphaPos;
    if (band.x1 <= band.x0 || band.y1 <= band.y0)
        return;
    const std::int64_t height = std::int64_t(band.y1) - band.y0;
    for (std::int64_t r = 0; r < height; ++r) {
        const std::int64_t y = band.y0 + r;
        // The output and input 1 have 16-byte pixels (four floats), while inputs 0 and 2 use the
        // layer format's pixel size; mixing these up would step through the wrong memory.
        const Span o = spanOf(out, band, y, 16), s0 = spanOf(in0, band, y, P), s1 = spanOf(in1, band, y, 16),
                   s2 = spanOf(in2, band, y, P);
        for (std::int64_t x = o.lo; x < o.hi; ++x) {
            const std::uint8_t *p0 = pixelAt(s0, x, P), *p1 = pixelAt(s1, x, 16), *p2 = pixelAt(s2, x, P);
            // Where input 1 has no pixel, the zeros also make its alpha zero, which cancels the
            // base colour too.
            float blend[4] = {0, 0, 0, 0};
            if (p1)
                std::memcpy(blend, p1, 16);
            const float a = blend[A];
            const float k = (p2 ? convert<F>(p2 + A * S) : 0.0f) * w;
            // For base 0.5, alpha 0.5, blend colour 0.4 and k 0.25: p is 0.25, d is 0.15, e is
            // 0.0375 and the result 0.2875. With k at 0 the result is p, the base scaled by alpha.
            float result[4];
            for (int c = 0; c < 4; ++c) {
                if (c == A)
                    continue;
                // Multiply, subtract, multiply, add: each rounded on its own.
                const float p = (p0 ? convert<F>(p0 + c * S) : 0.0f) * a;
                const float d = blend[c] - p;
                const float e = d * k;
                result[c] = e + p;
            }
            result[A] = a;
            // Written only after the pixel's inputs have been read into locals, so the output may
            // share input 1's memory.
            std::memcpy(const_cast<std::uint8_t *>(pixelAt(o, x, 16)), result, 16);
        }
        if ((r & 31) == 0)
            progress.progress(r, height);
    }
}

} // namespace

void temporalBlendPixels(FormatSuffix format, const ImageRef &out, const ImageRef &in0, const ImageRef &in1,
                         const ImageRef &in2, const Rect &band, float w, Vek::Image::Progress &progress) {
    Kernels::withFormat(format, [&]<FormatSuffix F>() { blendPixels<F>(out, in0, in1, in2, band, w, progress); });
}

TemporalBlendFilter::TemporalBlendFilter(const FilterBase::Ptr &base, const FilterBase::Ptr &blend,
                                         const FilterBase::Ptr &strength, float w)
    : w_(w) {
    // Checked before the first input is added, because the later methods address the inputs by
    // fixed position: base 0, blend 1, strength 2.
    if (!base || !blend || !strength)
        throw Exception(kWhere, "all three inputs are required");
    addInput(base);
    addInput(blend);
    addInput(strength);
}

TemporalBlendFilter::~TemporalBlendFilter() = default;

// The weight is the only state compared here besides the type; a failed cast leaves o null and
// answers false before o->w_ is read.
bool TemporalBlendFilter::equals(FilterBase &other) {
    auto *o = dynamic_cast<TemporalBlendFilter *>(&other);
    return sameType(other) && o && o->w_ == w_;
}

int TemporalBlendFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

PixelFormat TemporalBlendFilter::outputFormat(const PixelFormat &format) {
    return temporalFloatFormat(format);
}

bool TemporalBlendFilter::supportsInPlace(int) {
    return true;
}

int TemporalBlendFilter::imageAccess(int image) {
    // Must agree with inputFormat and outputFormat: the output and input 1 are float, inputs 0 and
    // 2 stay in the layer format.
    return image == ImageAccess::kOutputImage || image == 1 ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

ProgramSource TemporalBlendFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return temporalProgramSource(ctx.get(), "TemporalBlend");
}

void TemporalBlendFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    arguments.push_back(floatKernelArgument("w", w_));
}

const char *TemporalBlendFilter::name() {
    return "TemporalBlend";
}

PixelFormat TemporalBlendFilter::inputFormat(const PixelFormat &format, int input) {
    return input == 1 ? temporalFloatFormat(format) : format;
}

void TemporalBlendFilter::processBand(const Rect &band, std::uintptr_t context) {
    BandArguments a = bandArguments(band, context, kWhere, InputRule::AnyFormat);
    // Input 0 decides the format for the whole band. Without input layers this throws, and
    // temporalImage then refuses an image with pixels in any format but the expected one.
    const FormatSuffix format = temporalDecidingFormat(inputLayers ? inputLayers[0] : nullptr, kWhere);
    const FormatSuffix floats = temporalFloatSuffix(format);
    temporalBlendPixels(format, temporalImage(a.output, floats, kWhere), temporalImage(a.inputs.at(0), format, kWhere),
                        temporalImage(a.inputs.at(1), floats, kWhere), temporalImage(a.inputs.at(2), format, kWhere),
                        a.band, w_, a.progress);
}

} // namespace Vek::IP
