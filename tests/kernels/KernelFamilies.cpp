#include "kernels/KernelFamilies.h"

#include <cmath>

#include "kernels/temporal_add/TemporalAdd.h"
#include "kernels/walk/WalkCopy.h"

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

std::vector<std::vector<float>> weights() {
#if defined(__SANITIZE_ADDRESS__)
    return {{0.3711f}};
#else
    return {{0.3711f}, {-2.5f}};
#endif
}

} // namespace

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

const std::vector<const KernelFamily *> &kernelFamilies() {
    static const std::vector<const KernelFamily *> families = {
        &temporalAdd1Family(),
        &temporalAdd2Family(),
        &walkCopyFamily(),
    };
    return families;
}

} // namespace Vek::Test
