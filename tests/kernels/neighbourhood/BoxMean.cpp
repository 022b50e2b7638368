/*
 * Builds two 5 x 5 window kernels for one tier by handing a small op to walkNeighbourhood. The
 * op's quantities function turns input pixels into the four values to be summed, and its finish
 * function turns the window sums into output pixels. Each entry goes through tierEntry, which
 * supplies the format as the template argument F, used for the output and all inputs alike.
 */
#include "kernels/neighbourhood/BoxMean.h"

#include "kernels/common/Neighbourhood.h"
#include "kernels/common/TierEntry.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

constexpr float kOneOver25 = 1.0f / 25.0f;

struct BoxMeanOp {
    static constexpr int kQuantities = 4;
    void quantities(F4 (&q)[4], const Planar &in) const {
        q[0] = in.red;
        q[1] = in.green;
        q[2] = in.blue;
        q[3] = in.alpha;
    }
    Planar finish(const F4 (&sums)[4], const Planar &) const {
        const F4 s = splat(kOneOver25);
        return Planar{mul(sums[0], s), mul(sums[1], s), mul(sums[2], s), mul(sums[3], s)};
    }
};

struct BoxMeanDifferenceOp {
    static constexpr int kQuantities = 4;
    void quantities(F4 (&q)[4], const Planar &a, const Planar &b) const {
        q[0] = sub(a.red, b.red);
        q[1] = sub(a.green, b.green);
        q[2] = sub(a.blue, b.blue);
        q[3] = sub(a.alpha, b.alpha);
    }
    // If in0 exceeds in1 by 0.5 across the window, the sum is 12.5, a 25th of it is 0.5, and the
    // result is b + 0.5.
    Planar finish(const F4 (&sums)[4], const Planar &, const Planar &b) const {
        const F4 s = splat(kOneOver25);
        return Planar{fmadd(sums[0], s, b.red), fmadd(sums[1], s, b.green), fmadd(sums[2], s, b.blue),
                      fmadd(sums[3], s, b.alpha)};
    }
};

} // namespace

bool boxMean5Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,
                   Image::Progress &progress) {
    const IP::ImageRef *const inputs[] = {&in};
    return tierEntry(format, [&]<FormatSuffix F>() {
        // A reach of 2 on each side of the centre gives 2 + 1 + 2 = 5 pixels.
        return walkNeighbourhood<F, F>(BoxMeanOp{}, 2, out, inputs, band, progress);
    });
}

bool boxMeanDifference5Entry(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0,
                             const IP::ImageRef &in1, const IP::Rect &band, Image::Progress &progress) {
    // The order matters: in0 arrives in the op as a and in1 as b.
    const IP::ImageRef *const inputs[] = {&in0, &in1};
    return tierEntry(format, [&]<FormatSuffix F>() {
        return walkNeighbourhood<F, F, F>(BoxMeanDifferenceOp{}, 2, out, inputs, band, progress);
    });
}

} // namespace Vek::Kernels::VEK_TIER_NS
