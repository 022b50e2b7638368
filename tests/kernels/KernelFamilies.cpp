/*
 * Describes each kernel under test as a table entry: how to call it, which formats it takes and
 * gives, which parameter sets to run, and a plain scalar model of its result. Kernels whose output
 * pixel depends on the same pixel of the inputs have a model over decoded pixels; those that read
 * a neighbourhood or raw bytes leave it null and set referencePixel instead. Models follow the
 * kernel's order of operations and, where it matters, whether the tier fuses multiply-adds,
 * because rounding depends on both. Entries are function-local statics built on first use, so the
 * pointers gathered in kernelFamilies stay valid for lookups by name.
 */
#include "kernels/KernelFamilies.h"
#include "kernels/temporal/TemporalAverageFamilies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/affine/AffineSimilarity.h"
#include "kernels/extend/ExtendKernel.h"
#include "kernels/guided/GuidedCorrelation.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/MotionModel.h"
#include "kernels/motion/DetectMotion.h"
#include "kernels/neighbourhood/BoxMean.h"
#include "kernels/temporal_add/TemporalAdd.h"
#include "kernels/walk/WalkCopy.h"
#include "kernels/warp/Warp.h"

namespace Vek::Test {

using IP::FormatSuffix;

namespace {

FormatSuffix sameFormat(FormatSuffix f) {
    return f;
}
FormatSuffix sameFormatInput(FormatSuffix f, int) {
    return f;
}
FormatSuffix floatOutput(FormatSuffix f) {
    return refFloatFormat(f);
}
// Input 0 is the frame in the layer format; input 1 (TemporalAdd2) the float accumulator.
FormatSuffix frameThenAccumulator(FormatSuffix f, int input) {
    return input == 0 ? f : refFloatFormat(f);
}

// Each inner vector is one parameter set, read by the temporal add families as p[0]. The negative
// weight makes t change sign: an alpha of 0.5 with -2.5 gives -1.25. Address-sanitized builds run
// the first set alone.
std::vector<std::vector<float>> weights() {
#if defined(__SANITIZE_ADDRESS__)
    return {{0.3711f}};
#else
    return {{0.3711f}, {-2.5f}};
#endif
}

// ---- Guided correlation and affine similarity (motion masks) ----------------------------

// The affine similarity sum of one pixel, channels in R, G, B, A order; `fused` as the tier
// rounds its multiply-adds.
float affineSumModel(const Rgba &p, const Rgba &q, const Rgba &t, bool fused) {
    float s = 0.0f;
    for (int c = 0; c < 4; ++c) {
        // The comparison decides what NaN does: a NaN in p selects q, while a NaN in q is itself
        // selected. Swapping the operands would change that.
        const float larger = p[c] > q[c] ? p[c] : q[c];
        // A zero divisor becomes 1, so a channel that is zero in p or q does not turn the quotient
        // into infinity or NaN.
        const float np = p[c] == 0.0f ? 1.0f : p[c];
        const float nq = q[c] == 0.0f ? 1.0f : q[c];
        // Two divisions in this order; dividing once by np * nq would round differently. With p =
        // q = 0.5 and t = 0.25 this is 0.0625 / 0.5 / 0.5 = 0.25, so m becomes 0.75 and the
        // channel adds 0.5 * 0.75 = 0.375.
        const float r = (t[c] * t[c] / np) / nq;
        // The sign comes from t alone, even where p and q have opposite signs and the quotient is
        // negative.
        const float signedR = t[c] < 0.0f ? -std::fabs(r) : std::fabs(r);
        const float d = 1.0f - signedR;
        // A negative t makes d exceed 1 and is cut back to 1, so it counts the same as no
        // correlation. A NaN d fails the comparison and passes through.
        const float m = 1.0f < d ? 1.0f : d;
        // The first channel starts the sum instead of being added to 0.0f, since adding would turn
        // a negative zero into a positive one.
        if (c == 0) {
            s = larger * m;
        } else if (fused) {
            s = std::fma(larger, m, s);
        } else {
            const float product = larger * m;
            s = product + s;
        }
    }
    return s;
}

// Gives exp(-|v| / x^2): 1 at v = 0 and falling towards 0 as |v| grows, so with x = 0.37 a v of
// 0.1369 gives about 0.368. The reciprocal is formed first and then multiplied, which can round
// differently from one division. x must not be zero, or v = 0 would yield NaN.
float affineWeightModel(float v, float x) {
    const float k = -1.0f / (x * x);
    return std::exp(std::fabs(v) * k);
}

FormatSuffix floatInput(FormatSuffix f, int) {
    return refFloatFormat(f);
}
// Ignores the layer format, to match affineSimilarityFinal, whose call takes no format at all.
FormatSuffix alwaysF32R0(FormatSuffix) {
    return FormatSuffix::F32R0;
}
FormatSuffix alwaysF32R0Input(FormatSuffix, int) {
    return FormatSuffix::F32R0;
}

// The scales spread the weights: at 0.001 the factor k is about a million in size, so v = 1
// underflows to 0, while at 1 and 0.37 ordinary values give weights well inside 0 to 1.
std::vector<std::vector<float>> similarityScales() {
    return {{1.0f}, {0.001f}, {0.37f}};
}

// The motion-mask families' sweep: a shorter size list than the default one, with its
// misalignments and coverage cases, the same in every build.
SweepOptions motionMaskSweep() {
    return SweepOptions{{0, 1, 3, 5, 6, 9, 13, 21}, {1, 2, 33}, {0, 4, 8, 12}, 4};
}

} // namespace

// Starts an accumulation: the output is the frame scaled by its own alpha times the weight, with
// that product kept as alpha. With one input, frameThenAccumulator is asked for index 0 and
// returns the layer format. The tier's fusing does not matter, because no product is added to
// anything.
const KernelFamily &temporalAdd1Family() {
    static const KernelFamily family{"TemporalAdd1", 1, floatOutput, frameThenAccumulator,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &p) {
                                         return Kernels::temporalAdd1(f, out, *in[0], band, progress, p[0]);
                                     },
                                     // t = a * w; colour = c * t; alpha = t, each product rounded once.
                                     [](const Rgba *in, const std::vector<float> &p, bool) {
                                         const float t = in[0][3] * p[0];
                                         return Rgba{in[0][0] * t, in[0][1] * t, in[0][2] * t, t};
                                     },
                                     weights()};
    return family;
}

// Continues an accumulation by adding the weighted frame, input 0, to the running float sum, input
// 1. For alpha 0.5 and weight -2.5, t is -1.25, so a colour of 0.4 over a sum of 1 gives 0.5.
const KernelFamily &temporalAdd2Family() {
    static const KernelFamily family{"TemporalAdd2", 2, floatOutput, frameThenAccumulator,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &p) {
                                         return Kernels::temporalAdd2(f, out, *in[0], *in[1], band, progress, p[0]);
                                     },
                                     // t = a * w; colour = fma(c, t, s) (multiply, then add, where the tier does not
                                     // fuse); alpha = t + s.
                                     [](const Rgba *in, const std::vector<float> &p, bool fused) {
                                         const float t = in[0][3] * p[0];
                                         Rgba r;
                                         for (int c = 0; c < 3; ++c) {
                                             // A fused tier rounds once, after the addition; the
                                             // other path rounds the product first. The two can
                                             // differ in the last bit, so the model has to take
                                             // the same path as the tier being tested.
                                             if (fused) {
                                                 r[c] = std::fma(in[0][c], t, in[1][c]);
                                             } else {
                                                 const float product = in[0][c] * t;
                                                 r[c] = product + in[1][c];
                                             }
                                         }
                                         r[3] = t + in[1][3];
                                         return r;
                                     },
                                     weights()};
    return family;
}

// Copies input 0 unchanged, so the model is the input pixel itself. The {{}} at the end is one
// parameter set without values, not a list without sets; other kernels here that take no
// parameters do the same.
const KernelFamily &walkCopyFamily() {
    static const KernelFamily family{"WalkCopy",
                                     1,
                                     sameFormat,
                                     sameFormatInput,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                                         return Kernels::walkCopy(f, out, *in[0], band, progress);
                                     },
                                     [](const Rgba *in, const std::vector<float> &, bool) { return in[0]; },
                                     {{}}};
    return family;
}

// Multiplies two inputs channel by channel, which equals guidedCorrelation with its second and
// fourth inputs at zero. The inputs keep the layer format while the product is stored as float.
// The entry is built in a lambda so that the sweep can be set after the positional fields, before
// the static becomes const.
const KernelFamily &guidedCorrelation2Family() {
    static const KernelFamily family = [] {
        KernelFamily f{
            "GuidedCorrelation2",
            2,
            floatOutput,
            sameFormatInput,
            [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
               Image::Progress &progress, const std::vector<float> &) {
                return Kernels::guidedCorrelation2(f, out, *in[0], *in[1], band, progress);
            },
            [](const Rgba *in, const std::vector<float> &, bool) {
                return Rgba{in[0][0] * in[1][0], in[0][1] * in[1][1], in[0][2] * in[1][2], in[0][3] * in[1][3]};
            },
            {{}}};
        f.sweep = motionMaskSweep;
        return f;
    }();
    return family;
}

// Multiplies the difference of inputs 0 and 1 by the difference of inputs 2 and 3. Samples of
// 0.75, 0.25, 0.5 and 1 give 0.5 * -0.5 = -0.25, so results can be negative, which the float
// output holds. The input order matters: swapping a single pair flips the sign.
const KernelFamily &guidedCorrelationFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"GuidedCorrelation",
                       4,
                       floatOutput,
                       sameFormatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &) {
                           return Kernels::guidedCorrelation(f, out, *in[0], *in[1], *in[2], *in[3], band, progress);
                       },
                       [](const Rgba *in, const std::vector<float> &, bool) {
                           Rgba r;
                           for (int c = 0; c < 4; ++c)
                               r[c] = (in[0][c] - in[1][c]) * (in[2][c] - in[3][c]);
                           return r;
                       },
                       {{}}};
        f.sweep = motionMaskSweep;
        return f;
    }();
    return family;
}

// One instance for every layer format: four-channel float, positions 0..3 as R, G, B, A. The
// call ignores the layer format, so the sweep runs it once, as F32R0.
const KernelFamily &affineSimilarityFinalFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"AffineSimilarityFinal",
                       3,
                       alwaysF32R0,
                       alwaysF32R0Input,
                       [](FormatSuffix, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &) {
                           return Kernels::affineSimilarityFinal(out, *in[0], *in[1], *in[2], band, progress);
                       },
                       [](const Rgba *in, const std::vector<float> &, bool fused) {
                           // Inputs 0 and 1 supply the divisors and the larger value, input 2 the
                           // signed numerator. The four-channel sum is repeated in every output
                           // channel, so a later step can read it from any of them.
                           const float s = affineSumModel(in[0], in[1], in[2], fused);
                           return Rgba{s, s, s, s};
                       },
                       {{}}};
        f.sweep = motionMaskSweep;
        f.sweptFormats = {FormatSuffix::F32R0};
        return f;
    }();
    return family;
}

// Turns a similarity sum into a weight, reading channel 0 of its float input alone;
// affineSimilarityFinal writes its sum there. For finite input and a nonzero scale the weight lies
// between 0 and 1, and it is written to all channels in the layer format.
const KernelFamily &affineSimilarityExpFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"AffineSimilarityExp",
                       1,
                       sameFormat,
                       floatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &p) {
                           return Kernels::affineSimilarityExp(f, out, *in[0], band, progress, p[0]);
                       },
                       [](const Rgba *in, const std::vector<float> &p, bool) {
                           const float w = affineWeightModel(in[0][0], p[0]);
                           return Rgba{w, w, w, w};
                       },
                       similarityScales()};
        f.sweep = motionMaskSweep;
        return f;
    }();
    return family;
}

// Does the work of affineSimilarityFinal and affineSimilarityExp in one pass, with the inputs in
// the same order as the former. The layer format applies to the output; the three inputs are
// float. Unlike the one-input form, the model needs the fused flag, because the sum of the
// channels happens here.
const KernelFamily &affineSimilarityExp3Family() {
    static const KernelFamily family = [] {
        KernelFamily f{"AffineSimilarityExp3",
                       3,
                       sameFormat,
                       floatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &p) {
                           return Kernels::affineSimilarityExp3(f, out, *in[0], *in[1], *in[2], band, progress, p[0]);
                       },
                       [](const Rgba *in, const std::vector<float> &p, bool fused) {
                           const float w = affineWeightModel(affineSumModel(in[0], in[1], in[2], fused), p[0]);
                           return Rgba{w, w, w, w};
                       },
                       similarityScales()};
        f.sweep = motionMaskSweep;
        return f;
    }();
    return family;
}

namespace {

// The window sum of one channel of an input around (x, y), reads clamped, in the walk's
// order: each window row left to right, then the row sums top to bottom.
float windowSum5(const InputView &in, int input, int channel, std::int64_t x, std::int64_t y) {
    float total = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        // A row starts from its leftmost sample and then takes offsets -1 to 2, five samples in
        // all. Float addition is not associative, so summing by columns or from the centre could
        // give other last bits.
        float row = in.clamped(input, x - 2, y + dy)[std::size_t(channel)];
        for (int dx = -1; dx <= 2; ++dx)
            row += in.clamped(input, x + dx, y + dy)[std::size_t(channel)];
        // The first row is assigned, not added to zero, which keeps the sign of a window made of
        // negative zeros.
        total = dy == -2 ? row : total + row;
    }
    return total;
}

// Sums the differences input 0 minus input 1 over the window, each rounded before it is added.
// Subtracting two separate window sums would round differently. The order of additions is that of
// windowSum5.
float windowDifferenceSum5(const InputView &in, int channel, std::int64_t x, std::int64_t y) {
    const auto q = [&](std::int64_t u, std::int64_t v) {
        return in.clamped(0, u, v)[std::size_t(channel)] - in.clamped(1, u, v)[std::size_t(channel)];
    };
    float total = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        float row = q(x - 2, y + dy);
        for (int dx = -1; dx <= 2; ++dx)
            row += q(x + dx, y + dy);
        total = dy == -2 ? row : total + row;
    }
    return total;
}

// 1/25 has no exact float value, so multiplying by this constant can differ in the last bit from
// dividing by 25. The models multiply for that reason.
constexpr float kOneOver25 = 1.0f / 25.0f;

} // namespace

// Averages the 25 samples around each pixel. The per-pixel model is null because it would see one
// pixel per input; referencePixel gets a view that can read neighbours, clamped at the edges. The
// sum is scaled once at the end with nothing added, so the fused flag is unused.
const KernelFamily &boxMean5Family() {
    static const KernelFamily family = [] {
        KernelFamily f{"BoxMean5",
                       1,
                       sameFormat,
                       sameFormatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                          const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                           return Kernels::boxMean5(f, out, *in[0], band, progress);
                       },
                       nullptr,
                       {{}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &, bool,
                              FormatSuffix outFormat, std::uint8_t *out) {
            Rgba r;
            for (int c = 0; c < 4; ++c)
                r[std::size_t(c)] = windowSum5(in, 0, c, x, y) * kOneOver25;
            encodePixel(outFormat, r, out);
        };
        return f;
    }();
    return family;
}

// Adds the mean of input 0 minus input 1 over the window to input 1's own centre sample. If input
// 0 is 0.6 and input 1 is 0.5 throughout, the sum is about 2.5, its mean 0.1 and the result 0.6.
const KernelFamily &boxMeanDifference5Family() {
    static const KernelFamily family = [] {
        KernelFamily f{"BoxMeanDifference5",
                       2,
                       sameFormat,
                       sameFormatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                          const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                           return Kernels::boxMeanDifference5(f, out, *in[0], *in[1], band, progress);
                       },
                       nullptr,
                       {{}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &,
                              bool fused, FormatSuffix outFormat, std::uint8_t *out) {
            Rgba r;
            for (int c = 0; c < 4; ++c) {
                const float sum = windowDifferenceSum5(in, c, x, y);
                const float centre = in.clamped(1, x, y)[std::size_t(c)];
                // Scaling the sum and adding the centre is a multiply-add, so the result depends
                // on whether the tier rounds the product before adding.
                if (fused) {
                    r[std::size_t(c)] = std::fma(sum, kOneOver25, centre);
                } else {
                    const float product = sum * kOneOver25;
                    r[std::size_t(c)] = product + centre;
                }
            }
            encodePixel(outFormat, r, out);
        };
        return f;
    }();
    return family;
}

// The edge extension, built once (not per tier): every band pixel is the input pixel nearest
// to it, its bytes as stored; an input without pixels gives zero bytes.
const KernelFamily &extendFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"Extend",
                       1,
                       sameFormat,
                       sameFormatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                          const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                           return IP::extendKernelFor(f)(out, *in[0], band, progress);
                       },
                       nullptr,
                       {{}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &, bool,
                              FormatSuffix outFormat, std::uint8_t *out) {
            const int bytes = refFormat(outFormat).pixelBytes;
            // Working on stored bytes avoids a decode and encode round trip, which could alter
            // values such as NaN payloads. A null pointer here stands for an input that has no
            // pixel to clamp to.
            if (const std::uint8_t *p = in.clampedBytes(0, x, y))
                std::memcpy(out, p, std::size_t(bytes));
            else
                std::memset(out, 0, std::size_t(bytes));
        };
        f.tiered = false;
        return f;
    }();
    return family;
}

// ---- Motion detection -------------------------------------------------------------------------

namespace {

// The motion model's output pixel (x, y): the mask of the pixel's tile column from the tile's
// first row through y, then the output for its last value.
void motionReferencePixel(const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &p, bool fused,
                          FormatSuffix outFormat, bool multAdd, std::uint8_t *out) {
    // The second parameter is read for the multiply-add kernel alone: the parameter set of
    // detectMotion holds a single value, so p[1] would be past its end.
    const MotionModel m{in.formats[0], multAdd, p[0], multAdd ? p[1] : 0.0f, in.band};
    float column[32];
    motionMaskColumn(m, in, x, y, fused, column);
    // Tiles are counted from the band's first row, not the image's. With the band starting at 4,
    // row 40 is entry 36 % 32 = 4 of the tile that begins at row 36. The same pixel can therefore
    // get another mask in another band, and the model needs in.band.
    encodePixel(outFormat, motionOutput(m, in, x, y, column[(y - in.band.y0) % 32], fused), out);
}

// Each output pixel costs the model up to 37 row sums of its tile column: a lighter sweep than
// the default one, still with bands wider and taller than a 32 x 32 tile.
SweepOptions motionDetectionSweep() {
#if defined(__SANITIZE_ADDRESS__)
    return SweepOptions{{1, 6, 37}, {1, 33}, {0, 4}, 4};
#else
    return SweepOptions{{0, 1, 3, 6, 13, 37}, {1, 2, 33}, {0, 4, 12}, 4};
#endif
}

} // namespace

// A limit of 2 keeps the similarity of unrelated random inputs off its bounds, so masks take
// many values between 0 and 1.
const KernelFamily &detectMotionFamily() {
    // Compares two images in the layer format and writes the motion output in that same format.
    // Its model shares motionReferencePixel with temporalMultAddDetectMotionFamily and passes
    // false, which sets the model's weight to zero.
    static const KernelFamily family = [] {
        KernelFamily f{"DetectMotion",
                       2,
                       sameFormat,
                       sameFormatInput,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &p) {
                           return Kernels::detectMotion(f, out, *in[0], *in[1], band, progress, p[0]);
                       },
                       nullptr,
                       {{2.0f}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &p,
                              bool fused, FormatSuffix outFormat,
                              std::uint8_t *out) { motionReferencePixel(in, x, y, p, fused, outFormat, false, out); };
        f.sweep = motionDetectionSweep;
        return f;
    }();
    return family;
}

// Input 0 the frame in the layer format, input 1 the float running sum; parameters limit, w.
const KernelFamily &temporalMultAddDetectMotionFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"TemporalMultAddDetectMotion",
                       2,
                       floatOutput,
                       frameThenAccumulator,
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
                          Image::Progress &progress, const std::vector<float> &p) {
                           // The order in the parameter set is fixed: p[0] is the limit and p[1]
                           // the weight, and motionReferencePixel reads them in the same places.
                           return Kernels::temporalMultAddDetectMotion(f, out, *in[0], *in[1], band, progress, p[0],
                                                                       p[1]);
                       },
                       nullptr,
                       {{2.0f, 0.375f}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &p,
                              bool fused, FormatSuffix outFormat,
                              std::uint8_t *out) { motionReferencePixel(in, x, y, p, fused, outFormat, true, out); };
        f.sweep = motionDetectionSweep;
        return f;
    }();
    return family;
}

// ---- Warp ----------------------------------------------------------------------------------

// One stored sample of the image as a number in its own units.
float rawSample(const RefFormat &f, const std::uint8_t *p, int c) {
    // Values stay in stored units, so an 8-bit 200 becomes 200.0f and not a fraction of 255. Each
    // 8-bit or 16-bit integer fits a float exactly. Wider samples go through memcpy because p is a
    // byte pointer with no promise of alignment.
    switch (f.kind) {
    case RefFormat::Float: {
        float v;
        std::memcpy(&v, p + 4 * c, 4);
        return v;
    }
    case RefFormat::Unsigned8:
        return float(p[c]);
    case RefFormat::Unsigned16: {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        return float(v);
    }
    case RefFormat::Signed16: {
        std::int16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        return float(v);
    }
    }
    return 0.0f;
}

// The bilinear warp of input 0 by the offsets in input 1 (float), from its formulas: the
// position x + u (NaN as 0) kept within two pixels of the image, std::floor, taps clamped
// into the image, ((p00 w00 + p10 w10) + p01 w01) + p11 w11 per channel in stored units,
// integer results truncated toward zero.
const KernelFamily &warpFamily() {
    static const KernelFamily family = [] {
        KernelFamily f{"Warp",
                       2,
                       sameFormat,
                       [](FormatSuffix f, int input) { return input == 0 ? f : refFloatFormat(f); },
                       [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                          const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                           return Kernels::warp(f, out, *in[0], *in[1], band, progress);
                       },
                       nullptr,
                       {{}}};
        f.referencePixel = [](const InputView &in, std::int64_t x, std::int64_t y, const std::vector<float> &, bool,
                              FormatSuffix outFormat, std::uint8_t *out) {
            const RefFormat rf = refFormat(outFormat);
            // An image without pixels gives zero bytes and returns early, since the taps below
            // would be null and rawSample reads through them.
            if (!in.clampedBytes(0, x, y)) {
                std::memset(out, 0, std::size_t(rf.pixelBytes));
                return;
            }
            float u = 0.0f, v = 0.0f;
            // The offset is taken at the output position, clamped to the nearest offset pixel. Its
            // first two floats are u and v. An offset image without pixels leaves both at zero,
            // which makes the warp a plain clamped copy.
            if (const std::uint8_t *o = in.clampedBytes(1, x, y)) {
                std::memcpy(&u, o, 4);
                std::memcpy(&v, o + 4, 4);
            }
            const IP::Rect b = in.images[0]->layout().bounds;
            const auto position = [](std::int64_t at, float offset, std::int64_t first, std::int64_t last) {
                const float p = float(at) + (std::isnan(offset) ? 0.0f : offset);
                // For an image spanning 0 to 9 the position stays within -2 to 10. At either limit
                // both taps clamp to the same edge pixel, so going further would change nothing.
                // An infinite offset ends at a limit, and NaN was replaced before the clamp, which
                // would let it through; both keep the integer conversion below in range.
                return std::clamp(p, float(first - 2), float(last + 1));
            };
            const float sx = position(x, u, b.x0, std::int64_t(b.x1) - 1);
            const float sy = position(y, v, b.y0, std::int64_t(b.y1) - 1);
            // Floor, not truncation: -0.25 becomes -1 with a fraction of 0.75, while truncation
            // would give 0 and a negative fraction.
            const float flx = std::floor(sx), fly = std::floor(sy);
            const float fx = sx - flx, fy = sy - fly;
            const std::int64_t ix = std::int64_t(flx), iy = std::int64_t(fly);
            const std::uint8_t *p00 = in.clampedBytes(0, ix, iy), *p10 = in.clampedBytes(0, ix + 1, iy);
            const std::uint8_t *p01 = in.clampedBytes(0, ix, iy + 1), *p11 = in.clampedBytes(0, ix + 1, iy + 1);
            // The four weights add up to 1 apart from rounding. With fx = 0.25 and fy = 0.5 they
            // are 0.375 and 0.125 for the upper row and the same for the lower.
            const float w00 = (1.0f - fx) * (1.0f - fy), w10 = (1.0f - fy) * fx;
            const float w01 = (1.0f - fx) * fy, w11 = fy * fx;
            for (int c = 0; c < 4; ++c) {
                // With those weights, taps of 10, 20, 30 and 40 give 3.75 + 2.5 + 11.25 + 5 =
                // 22.5, which an 8-bit output stores as 22. The grouping fixes the rounding of the
                // float result.
                const float r = ((rawSample(rf, p00, c) * w00 + rawSample(rf, p10, c) * w10) + rawSample(rf, p01, c) * w01) +
                                rawSample(rf, p11, c) * w11;
                if (rf.kind == RefFormat::Float) {
                    std::memcpy(out + 4 * c, &r, 4);
                } else if (rf.kind == RefFormat::Unsigned8) {
                    out[c] = std::uint8_t(std::int32_t(r));
                } else {
                    // One path serves both 16-bit kinds. A signed result of -22.5 truncates to
                    // -22, and narrowing to 16 unsigned bits keeps its two's complement pattern,
                    // 65514. Converting a negative float straight to an unsigned type would be
                    // undefined.
                    const std::uint16_t s = std::uint16_t(std::int32_t(r));
                    std::memcpy(out + 2 * c, &s, 2);
                }
            }
        };
        return f;
    }();
    return family;
}

// The list that name lookup searches, so a family has to be added here or to
// temporalAverageFamilies to be found. Both vectors are built once, on the first call, and hold
// pointers to the accessors' statics without owning them.
const std::vector<const KernelFamily *> &kernelFamilies() {
    static const std::vector<const KernelFamily *> families = {
        &temporalAdd1Family(),
        &temporalAdd2Family(),
        &walkCopyFamily(),
        &guidedCorrelation2Family(),
        &guidedCorrelationFamily(),
        &affineSimilarityFinalFamily(),
        &affineSimilarityExpFamily(),
        &affineSimilarityExp3Family(),
        &addHighPassFamily(),
        &addHighPassNFamily(),
        &addHighPassThresholdFamily(),
        &addHighPassThresholdNFamily(),

        &boxMean5Family(),
        &boxMeanDifference5Family(),
        &extendFamily(),
        &warpFamily(),
        &detectMotionFamily(),
        &temporalMultAddDetectMotionFamily(),
    };
    static const std::vector<const KernelFamily *> all = [] {
        // Starts from a copy of the list above, then appends the temporal average families, so
        // their entries come last.
        std::vector<const KernelFamily *> v = families;
        for (const KernelFamily *f : temporalAverageFamilies())
            v.push_back(f);
        return v;
    }();
    return all;
}

// Exact, case-sensitive match by linear search; if two families shared a name, the earlier one
// would be returned. The reference points at a static and can be kept.
const KernelFamily &kernelFamily(std::string_view name) {
    for (const KernelFamily *f : kernelFamilies())
        if (name == f->name)
            return *f;
    // An unknown name throws, so a misspelt one cannot pass as a family with nothing to test. The
    // view is copied into a string because the message is built by concatenation.
    throw std::out_of_range("no kernel family " + std::string(name));
}

} // namespace Vek::Test
