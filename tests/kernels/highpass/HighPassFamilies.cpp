// The four high-pass kernels as sweep families, with scalar models written from their
// per-pixel rules: in0 and in1 in the layer format, in2 four floats in its channel order.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/KernelFamilies.h"
#include "kernels/highpass/HighPass.h"
#include "kernels/highpass/HighPassModel.h"

namespace Vek::Test {

using IP::FormatSuffix;

namespace HighPassModel {

// The factor k of the weight e^(k |d|^2). A larger threshold brings k nearer 0 and the weight
// nearer 1: x = 2 gives -0.5 / 4 = -0.125.
float weightConstant(float x) {
    // A NaN would fail the comparison below and take the 0.001 floor, so it is caught first and
    // acts as an unlimited threshold.
    if (std::isnan(x))
        return -0.0f;
    const float q = x * x;
    // The floor keeps the division finite at x = 0.
    return -0.5f / (q > 0.001f ? q : 0.001f);
}

// The kernels' exponential, in scalar form: n = x / ln 2 rounded half to even, r = x - n ln 2
// with ln 2 in a high part of 15 bits and a low part, e^r = 1 + (r^2 p(r) + r) with the
// degree-5 polynomial summed as (r + r^2 q0) + r^4 (q1 + r^2 q2) (each q linear in r), scaled
// by 2^n with a single rounding. The vector layer's test holds it within 1 ulp of expf; here
// it gives the exact bits.
float exponential(float x) {
    // A NaN would pass through the clamp below, and its conversion to int at the end is undefined.
    if (std::isnan(x))
        return x;
    // The limits lie just past the float range: e^-104 is below half the smallest subnormal and
    // rounds to 0, e^89 overflows to infinity.
    const float a = std::min(std::max(x, -104.0f), 89.0f);
    const float n = std::nearbyint(a * 1.44269502f);
    // n has at most 8 bits here and this part of ln 2 has 15, so the product is exact and the
    // subtraction starts from unrounded bits.
    const float hi = a - n * 0.693145751953125f;
    const float r = hi - n * 1.42860677e-06f;
    const float z = r * r;
    const float q0 = 1.6666665459e-1f * r + 5.0000001201e-1f;
    const float q1 = 8.3334519073e-3f * r + 4.1665795894e-2f;
    const float q2 = 1.9875691500e-4f * r + 1.3981999507e-3f;
    const float small = (r + z * q0) + (z * z) * (q1 + z * q2);
    return std::ldexp(1.0f + small, int(n));
}

// Zero, negative and NaN alphas fail the comparison and leave the colour undivided. An infinite
// alpha gives 0, a tiny subnormal one infinity.
float unpremultiply(float alpha) {
    return alpha > 0.0f ? 1.0f / alpha : 1.0f;
}

// u * c - b, as one rounding where the tier fuses.
static float fusedDetail(float u, float c, float b, bool fused) {
    if (fused)
        return std::fma(u, c, -b);
    // A single expression would let the compiler contract the two operations into one rounding.
    const float product = u * c;
    return product + -b;
}

// Adds the detail's difference from in1 to in0; the alpha of in1 and in2 plays no part.
Rgba plain(const Rgba *in) {
    Rgba r;
    for (int c = 0; c < 3; ++c) {
        // The difference comes first because the order shows in the bits: 1 + (16777218 -
        // 16777216) is 3, while summing from the left gives 4.
        const float d = in[2][c] - in[1][c];
        r[c] = in[0][c] + d;
    }
    r[3] = in[0][3];
    return r;
}

// As plain(), but in2's colour is first multiplied by the reciprocal of its alpha. The sum with
// in0 is a rounding of its own in both modes.
Rgba unpremultiplied(const Rgba *in, bool fused) {
    const float u = unpremultiply(in[2][3]);
    Rgba r;
    for (int c = 0; c < 3; ++c)
        r[c] = in[0][c] + fusedDetail(u, in[2][c], in[1][c], fused);
    r[3] = in[0][3];
    return r;
}

// Adds d to in0 under one weight shared by the three channels, so a large difference in one
// channel also holds back the other two.
Rgba weighted(const Rgba &in0, const float d[3], float k, bool fused) {
    float s;
    if (fused) {
        s = std::fma(d[2], d[2], std::fma(d[1], d[1], d[0] * d[0]));
    } else {
        // Red and green are summed before blue, the order of the fused branch; another order could
        // change the last bit.
        const float r2 = d[0] * d[0], g2 = d[1] * d[1], b2 = d[2] * d[2];
        const float rg = g2 + r2;
        s = b2 + rg;
    }
    float p = s * k;
    // Infinity times -0 is NaN, yet k = -0 means a weight of 1, which p = 0 yields. A NaN already
    // in s is left alone so that it reaches the output.
    if (std::isnan(p) && !std::isnan(s))
        p = 0.0f; // an infinite length against k = 0
    const float w = exponential(p);
    Rgba r;
    for (int c = 0; c < 3; ++c) {
        // Multiplying would turn an infinite d into NaN and a -0 in in0 into +0. A NaN weight
        // fails this test and spreads to the three colours.
        if (w == 0.0f) {
            r[c] = in0[c];
        } else if (fused) {
            r[c] = std::fma(w, d[c], in0[c]);
        } else {
            const float product = w * d[c];
            r[c] = product + in0[c];
        }
    }
    r[3] = in0[3];
    return r;
}

// The detail is used as it stands; its alpha is not read.
Rgba threshold(const Rgba *in, float x, bool fused) {
    float d[3];
    for (int c = 0; c < 3; ++c)
        d[c] = in[2][c] - in[1][c];
    return weighted(in[0], d, weightConstant(x), fused);
}

// Here the length that sets the weight is measured after the division by alpha, so both weight and
// sum see the unpremultiplied detail.
Rgba thresholdUnpremultiplied(const Rgba *in, float x, bool fused) {
    const float u = unpremultiply(in[2][3]);
    float d[3];
    for (int c = 0; c < 3; ++c)
        d[c] = fusedDetail(u, in[2][c], in[1][c], fused);
    return weighted(in[0], d, weightConstant(x), fused);
}

} // namespace HighPassModel

namespace {

FormatSuffix layerFormat(FormatSuffix f) {
    return f;
}
// The detail is in floats whatever the layer's sample type, while in0 and in1 share the output's
// format.
FormatSuffix detailLast(FormatSuffix f, int input) {
    return input == 2 ? refFloatFormat(f) : f;
}

// k = -50: random details give weights from 1 down to exactly 0.
std::vector<std::vector<float>> thresholds() {
    return {{0.1f}};
}

} // namespace

// Plain has no product to fuse and no threshold, so its model ignores both the parameters and the
// fused flag.
const KernelFamily &addHighPassFamily() {
    static const KernelFamily family{
        "AddHighPass",
        3,
        layerFormat,
        detailLast,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress,
           const std::vector<float> &) { return Kernels::addHighPass(f, out, *in[0], *in[1], *in[2], band, progress); },
        [](const Rgba *in, const std::vector<float> &, bool) { return HighPassModel::plain(in); },
        {{}}};
    return family;
}

// The parameters are ignored here too, but the fused flag matters, because the reciprocal is
// multiplied in before in1 is subtracted.
const KernelFamily &addHighPassNFamily() {
    static const KernelFamily family{"AddHighPassN",
                                     3,
                                     layerFormat,
                                     detailLast,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &) {
                                         return Kernels::addHighPassN(f, out, *in[0], *in[1], *in[2], band, progress);
                                     },
                                     [](const Rgba *in, const std::vector<float> &, bool fused) {
                                         return HighPassModel::unpremultiplied(in, fused);
                                     },
                                     {{}}};
    return family;
}

// Kernel and model both take the threshold x itself from p[0], so the parameter list must not be
// empty. The model derives k from x.
const KernelFamily &addHighPassThresholdFamily() {
    static const KernelFamily family{"AddHighPassThreshold",
                                     3,
                                     layerFormat,
                                     detailLast,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &p) {
                                         return Kernels::addHighPassThreshold(f, out, *in[0], *in[1], *in[2], band,
                                                                              progress, p[0]);
                                     },
                                     [](const Rgba *in, const std::vector<float> &p, bool fused) {
                                         return HighPassModel::threshold(in, p[0], fused);
                                     },
                                     thresholds()};
    return family;
}

const KernelFamily &addHighPassThresholdNFamily() {
    static const KernelFamily family{"AddHighPassThresholdN",
                                     3,
                                     layerFormat,
                                     detailLast,
                                     [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in,
                                        const IP::Rect &band, Image::Progress &progress, const std::vector<float> &p) {
                                         return Kernels::addHighPassThresholdN(f, out, *in[0], *in[1], *in[2], band,
                                                                               progress, p[0]);
                                     },
                                     [](const Rgba *in, const std::vector<float> &p, bool fused) {
                                         return HighPassModel::thresholdUnpremultiplied(in, p[0], fused);
                                     },
                                     thresholds()};
    return family;
}

} // namespace Vek::Test
