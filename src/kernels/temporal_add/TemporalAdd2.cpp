// TemporalAdd2: adds one weighted frame onto a float accumulator of the same channel order:
//   t = a * w;  colour = fma(c, t, s);  alpha = t + s_alpha
// The colour step is one fused rounding (a rounded multiply and add in the SSE builds).

#include "kernels/temporal_add/TemporalAdd.h"

#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Weights one group of frame pixels and adds it to the accumulator. w is the only state, so the
// same op serves the band, row and group routines below.
struct TemporalAdd2Op {
    float w;
    Planar operator()(const Planar &frame, const Planar &acc) const {
        // The weight goes through alpha first, so a pixel with zero alpha adds nothing to a finite
        // accumulator. With alpha 0.5 and w 0.25, t is 0.125; red 0.8 over an accumulated 0.3 then
        // gives 0.4, and alpha 0.5 becomes 0.625.
        const F4 t = mul(frame.alpha, splat(w));
        return Planar{fmadd(frame.red, t, acc.red), fmadd(frame.green, t, acc.green), fmadd(frame.blue, t, acc.blue),
                      add(t, acc.alpha)};
    }
};

// Output and accumulator share this float format, so one call's output has the right format to be
// in1 of the next.
template <FormatSuffix F> constexpr FormatSuffix kAcc = Format<F>::traits.floatFormat;

template <FormatSuffix F>
bool temporalAdd2Kernel(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1, const IP::Rect &band,
                        Image::Progress &progress, float w) {
    // The order must match both the input formats given to walkBand and the op's parameters: frame
    // first, accumulator second. Swapped, the float accumulator would be read as F.
    const IP::ImageRef *const inputs[] = {&in0, &in1};
    return walkBand<kAcc<F>, F, kAcc<F>>(TemporalAdd2Op{w}, out, inputs, band, progress);
}

} // namespace

// Stamps out the named routines of one format: a whole band, one row, and one group through
// cursors or through spans. They all build the same op with the same format order, output then
// frame then accumulator, so a change to the arithmetic belongs in TemporalAdd2Op.
#define VEK_TEMPORAL_ADD2(suffix, kind, red, white)                                                                    \
    bool temporalAdd2Kernel_##suffix(const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,        \
                                     const IP::Rect &band, Image::Progress &progress, void *, float w) {               \
        return temporalAdd2Kernel<FormatSuffix::suffix>(out, in0, in1, band, progress, w);                             \
    }                                                                                                                  \
    void temporalAdd2Row_##suffix(const IP::Rect &band, std::int32_t, const float &w, RowCursor &out, RowCursor &in0,  \
                                  RowCursor &in1) {                                                                    \
        constexpr FormatSuffix acc = kAcc<FormatSuffix::suffix>;                                                       \
        walkCursorRow<acc, FormatSuffix::suffix, acc>(TemporalAdd2Op{w}, band, out, in0, in1);                         \
    }                                                                                                                  \
    void temporalAdd2Group4_##suffix(const float &w, RowCursor &out, RowCursor &in0, RowCursor &in1) {                 \
        constexpr FormatSuffix acc = kAcc<FormatSuffix::suffix>;                                                       \
        cursorGroup<acc, FormatSuffix::suffix, acc>(TemporalAdd2Op{w}, out, in0, in1);                                 \
    }                                                                                                                  \
    void temporalAdd2Group4Checked_##suffix(const float &w, const RowSpan &out, const RowSpan &in0,                    \
                                            const RowSpan &in1) {                                                      \
        constexpr FormatSuffix acc = kAcc<FormatSuffix::suffix>;                                                       \
        spanGroup<acc, FormatSuffix::suffix, acc>(TemporalAdd2Op{w}, out, in0, in1);                                   \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_TEMPORAL_ADD2)
#undef VEK_TEMPORAL_ADD2

bool temporalAdd2Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                       const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress, float w,
                       std::uint64_t *) {
    // The lambda takes F as a template argument, which turns the runtime format into a
    // compile-time one. It captures by reference, so it must run before this function returns.
    return tierEntry(format, [&]<FormatSuffix F>() { return temporalAdd2Kernel<F>(out, in0, in1, band, progress, w); });
}

} // namespace Vek::Kernels::VEK_TIER_NS
