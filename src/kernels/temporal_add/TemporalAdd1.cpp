// TemporalAdd1: starts a weighted temporal accumulation. Each output pixel is the input's
// colour premultiplied by its alpha and the weight, with the weighted alpha, as four floats
// in the input's channel order:
//   t = a * w;  colour = c * t;  alpha = t      (each product rounded on its own)

#include "kernels/temporal_add/TemporalAdd.h"

#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

struct TemporalAdd1Op {
    float w;
    Planar operator()(const Planar &in) const {
        const F4 t = mul(in.alpha, splat(w));
        return Planar{mul(in.red, t), mul(in.green, t), mul(in.blue, t), t};
    }
};

template <FormatSuffix F> constexpr FormatSuffix kOut = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool temporalAdd1Kernel(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                        Image::Progress &progress, float w) {
    const IP::ImageRef *const inputs[] = {&in0};
    return walkBand<kOut<F>, F>(TemporalAdd1Op{w}, out, inputs, band, progress);
}

} // namespace

#define VEK_TEMPORAL_ADD1(suffix, kind, red, white)                                                                    \
    bool temporalAdd1Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,           \
                                     Image::Progress &progress, void *, float w) {                                     \
        return temporalAdd1Kernel<FormatSuffix::suffix>(out, in0, band, progress, w);                                  \
    }                                                                                                                  \
    void temporalAdd1Row_##suffix(const IP::Rect &band, std::int32_t, const float &w, RowCursor &out, RowCursor &in) { \
        walkCursorRow<kOut<FormatSuffix::suffix>, FormatSuffix::suffix>(TemporalAdd1Op{w}, band, out, in);             \
    }                                                                                                                  \
    void temporalAdd1Group4_##suffix(const float &w, RowCursor &out, RowCursor &in) {                                  \
        cursorGroup<kOut<FormatSuffix::suffix>, FormatSuffix::suffix>(TemporalAdd1Op{w}, out, in);                     \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_TEMPORAL_ADD1)
#undef VEK_TEMPORAL_ADD1

bool temporalAdd1Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                       Image::Progress &progress, float w, std::uint64_t *) {
    return tierEntry(format, [&]<FormatSuffix F>() { return temporalAdd1Kernel<F>(out, in0, band, progress, w); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
