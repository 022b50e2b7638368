// AddHighPassThreshold and AddHighPassThresholdN: the detail d of AddHighPass and AddHighPassN
// weighted by a Gaussian of its length before it is added onto in0:
//   k = -0.5 / max(x * x, 0.001)               (once per call)
//   s = fma(dB, dB, fma(dG, dG, dR * dR));  w = e^(s * k);  out = fma(w, d, in0)
// The alpha is in0's. A weight of 0 leaves in0 unchanged, also where d is infinite. e^ is the
// vector layer's fastExp (within 1 ulp of expf, the same bits in every tier).

#include "kernels/highpass/HighPassFrame.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct AddHighPassThresholdOp {
    float k;
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        using HighPass::minus;
        return HighPass::addWeighted(in0, minus(in2.red, in1.red), minus(in2.green, in1.green),
                                     minus(in2.blue, in1.blue), k);
    }
};

struct AddHighPassThresholdNOp {
    float k;
    Planar operator()(const Planar &in0, const Planar &in1, const Planar &in2) const {
        using HighPass::negated;
        const F4 u = HighPass::unpremultiplyFactor(in2.alpha);
        return HighPass::addWeighted(in0, fmadd(u, in2.red, negated(in1.red)), fmadd(u, in2.green, negated(in1.green)),
                                     fmadd(u, in2.blue, negated(in1.blue)), k);
    }
};

} // namespace

#define VEK_ADD_HIGH_PASS_THRESHOLD(suffix, kind, red, white)                                                          \
    bool addHighPassThresholdKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                         \
                                             const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,   \
                                             Image::Progress &progress, void *, float x, float) {                      \
        const float k = HighPass::weightConstant(x);                                                                   \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassThresholdOp{k}, out, in0, in1, in2, band, progress);    \
    }                                                                                                                  \
    void addHighPassThresholdRow_##suffix(const IP::Rect &band, std::int32_t, const float &k, const RowSpan &out,      \
                                          const RowSpan &in0, const RowSpan &in1, const RowSpan &in2) {                \
        HighPass::row<FormatSuffix::suffix>(AddHighPassThresholdOp{k}, band, out, in0, in1, in2);                      \
    }                                                                                                                  \
    void addHighPassThresholdPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,            \
                                                    const RowSpan &in1, const RowSpan &in2) {                          \
        HighPass::maskedGroup<FormatSuffix::suffix>(AddHighPassThresholdOp{k}, out, in0, in1, in2);                    \
    }                                                                                                                  \
    void addHighPassThresholdPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,          \
                                              RowCursor &in2) {                                                        \
        HighPass::fullGroup<FormatSuffix::suffix>(AddHighPassThresholdOp{k}, out, in0, in1, in2);                      \
    }                                                                                                                  \
    bool addHighPassThresholdNKernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0,                        \
                                              const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,  \
                                              Image::Progress &progress, void *, float x, float) {                     \
        const float k = HighPass::weightConstant(x);                                                                   \
        return HighPass::band<FormatSuffix::suffix>(AddHighPassThresholdNOp{k}, out, in0, in1, in2, band, progress);   \
    }                                                                                                                  \
    void addHighPassThresholdNRow_##suffix(const IP::Rect &band, std::int32_t, const float &k, const RowSpan &out,     \
                                           const RowSpan &in0, const RowSpan &in1, const RowSpan &in2) {               \
        HighPass::row<FormatSuffix::suffix>(AddHighPassThresholdNOp{k}, band, out, in0, in1, in2);                     \
    }                                                                                                                  \
    void addHighPassThresholdNPixels4Masked_##suffix(const float &k, const RowSpan &out, const RowSpan &in0,           \
                                                     const RowSpan &in1, const RowSpan &in2) {                         \
        HighPass::maskedGroup<FormatSuffix::suffix>(AddHighPassThresholdNOp{k}, out, in0, in1, in2);                   \
    }                                                                                                                  \
    void addHighPassThresholdNPixels4_##suffix(const float &k, RowCursor &out, RowCursor &in0, RowCursor &in1,         \
                                               RowCursor &in2) {                                                       \
        HighPass::fullGroup<FormatSuffix::suffix>(AddHighPassThresholdNOp{k}, out, in0, in1, in2);                     \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_ADD_HIGH_PASS_THRESHOLD)
#undef VEK_ADD_HIGH_PASS_THRESHOLD

bool addHighPassThresholdEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                               const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                               Image::Progress &progress, float x, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        return HighPass::band<F>(AddHighPassThresholdOp{HighPass::weightConstant(x)}, out, in0, in1, in2, band,
                                 progress);
    });
}

bool addHighPassThresholdNEntry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                                const IP::ImageRef &in1, const IP::ImageRef &in2, const IP::Rect &band,
                                Image::Progress &progress, float x, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() {
        return HighPass::band<F>(AddHighPassThresholdNOp{HighPass::weightConstant(x)}, out, in0, in1, in2, band,
                                 progress);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
