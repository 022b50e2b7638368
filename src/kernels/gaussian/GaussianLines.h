#pragma once

// The running-sum line filters of the Gaussian blur and high-pass for four-channel pixels,
// built per instruction-set tier. Each line holds whole pixels (four samples of one type);
// every lane of a vector filters one channel of one line, so a wider build filters more
// lines per instruction and never changes a result: each sample goes through the same
// additions and multiplications, in the same order, on every tier.

#include <cstdint>
#include <type_traits>

#include "kernels/common/Exports.h"

namespace Vek::Kernels {

// Sample types of the line filters, chosen per layer by bit depth and white level.
enum class GaussianSample { F32, U16W32768, S16W16384, U16W65535, U8 };

// The one switch from a run-time sample type to a compile-time one, as withFormat is for the
// pixel formats: fn(c) with decltype(c)::value the sample type.
template <class Fn> inline void withGaussianSample(GaussianSample t, Fn &&fn) {
    switch (t) {
    case GaussianSample::F32:
        return fn(std::integral_constant<GaussianSample, GaussianSample::F32>{});
    case GaussianSample::U16W32768:
        return fn(std::integral_constant<GaussianSample, GaussianSample::U16W32768>{});
    case GaussianSample::S16W16384:
        return fn(std::integral_constant<GaussianSample, GaussianSample::S16W16384>{});
    case GaussianSample::U16W65535:
        return fn(std::integral_constant<GaussianSample, GaussianSample::U16W65535>{});
    case GaussianSample::U8:
        return fn(std::integral_constant<GaussianSample, GaussianSample::U8>{});
    }
}

// One axis's window in the form the line filters use (see GaussianCoefficients): half width
// K, the table of 2K + 2 harmonic weights, the two recurrence factors and the weights at
// distance K.
struct GaussianTaps {
    std::int32_t K = 1;
    const float *table = nullptr;
    float recurrence[2] = {0.0f, 0.0f};
    float edge[2] = {0.0f, 0.0f};
};

// Most lines one call filters together.
inline constexpr int kGaussianKernelLines = 16;

// lines lines (at most kGaussianKernelLines) of count pixels at byte stride srcStride;
// outCount results for source positions offset .. offset + outCount - 1 at byte stride
// dstStride. Positions beyond either end read the end pixel. taps null: the line is copied
// (converted). The blur stores src[n]'s filtered line in dst[n] converted from the source's
// units into the destination's; the high-pass (unblurred non-null) stores (unblurred - blur)
// in units of the unblurred white level as floats.
struct GaussianLinesArgs {
    const std::uint8_t *const *src = nullptr;
    GaussianSample srcType = GaussianSample::F32;
    const std::uint8_t *const *unblurred = nullptr;
    GaussianSample unblurredType = GaussianSample::F32;
    std::uint8_t *const *dst = nullptr;
    GaussianSample dstType = GaussianSample::F32;
    int lines = 0;
    std::int64_t count = 0, outCount = 0, srcStride = 0, unblurredStride = 0, dstStride = 0, offset = 0;
    const GaussianTaps *taps = nullptr;
};

#define VEK_GAUSSIAN_ENTRIES(X) X(gaussianLines4, (const GaussianLinesArgs &args), (args))

} // namespace Vek::Kernels

VEK_DECLARE_ENTRIES(VEK_GAUSSIAN_ENTRIES)
