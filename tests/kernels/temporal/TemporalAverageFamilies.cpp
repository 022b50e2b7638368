#include "kernels/temporal/TemporalAverageFamilies.h"

#include <cmath>

#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"

namespace Vek::Test {

using IP::FormatSuffix;

namespace {

// c * t + s, once rounded where the tier fuses, else the rounded product then the sum.
float multiplyAdd(float c, float t, float s, bool fused) {
    if (fused)
        return std::fma(c, t, s);
    const float product = c * t;
    return product + s;
}

// Negative, zero, huge and ordinary weights; each chain takes the first as many as it has.
std::vector<std::vector<float>> chainWeights() {
    return {{0.3711f, -2.5f, 1e30f, 0.0f, -0.0f}};
}

template <int Inputs, bool Tail> FormatSuffix chainInput(FormatSuffix f, int input) {
    return Tail && input == Inputs - 1 ? refFloatFormat(f) : f;
}

FormatSuffix floatOutput(FormatSuffix f) {
    return refFloatFormat(f);
}
FormatSuffix layerOutput(FormatSuffix f) {
    return f;
}

template <int Inputs, bool Tail>
bool runChain(FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
              Image::Progress &progress, const std::vector<float> &p) {
    constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    return Kernels::temporalAddChain(
        f, out, std::span<const IP::ImageRef *const>(in, Inputs), std::span<const float>(p.data(), weighted),
        Tail ? Kernels::ChainEnd::RunningSum : Kernels::ChainEnd::Weighted, band, progress);
}

// Weight k belongs to the k-th weighted input counted backwards; a plain chain starts from
// its last input's plain product, a tail chain from its running sum. Alpha sums in the
// same order, never fused.
template <int Inputs, bool Tail> Rgba chainModel(const Rgba *in, const std::vector<float> &w, bool fused) {
    constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    Rgba r;
    if (Tail) {
        r = in[Inputs - 1];
    } else {
        const float t = in[Inputs - 1][3] * w[0];
        r = Rgba{in[Inputs - 1][0] * t, in[Inputs - 1][1] * t, in[Inputs - 1][2] * t, t};
    }
    for (int i = Inputs - 2; i >= 0; --i) {
        const float t = in[i][3] * w[weighted - 1 - i];
        for (int c = 0; c < 3; ++c)
            r[c] = multiplyAdd(in[i][c], t, r[c], fused);
        r[3] = r[3] + t;
    }
    return r;
}

// These families have up to seven images: the registry sweeps them with temporalAverageSweep.
KernelFamily withLighterSweep(KernelFamily family) {
    family.sweep = temporalAverageSweep;
    return family;
}

template <int Inputs, bool Tail> const KernelFamily &chainFamily(const char *name) {
    static const KernelFamily family = withLighterSweep({name,
                                     Inputs,
                                     floatOutput,
                                     chainInput<Inputs, Tail>,
                                     runChain<Inputs, Tail>,
                                     chainModel<Inputs, Tail>,
                                     chainWeights()});
    return family;
}

// Input 0 float (AddMask) or a frame (MultAddMask), input 1 the float accumulator, input 2
// the mask in the layer format.
FormatSuffix addMaskInput(FormatSuffix f, int input) {
    return input == 2 ? f : refFloatFormat(f);
}
FormatSuffix multAddMaskInput(FormatSuffix f, int input) {
    return input == 1 ? refFloatFormat(f) : f;
}
// Input 0 the frame, input 1 the float average.
FormatSuffix frameThenAverage(FormatSuffix f, int input) {
    return input == 0 ? f : refFloatFormat(f);
}

std::vector<std::vector<float>> maskWeights() {
    return {{0.3711f}, {-2.5f}};
}

} // namespace

const KernelFamily &temporalChainFamily(int inputs, bool tail) {
    if (tail) {
        switch (inputs) {
        case 3:
            return chainFamily<3, true>("TemporalAddTailChain3");
        case 4:
            return chainFamily<4, true>("TemporalAddTailChain4");
        case 5:
            return chainFamily<5, true>("TemporalAddTailChain5");
        default:
            return chainFamily<6, true>("TemporalAddTailChain6");
        }
    }
    switch (inputs) {
    case 2:
        return chainFamily<2, false>("TemporalAddChain2");
    case 3:
        return chainFamily<3, false>("TemporalAddChain3");
    case 4:
        return chainFamily<4, false>("TemporalAddChain4");
    default:
        return chainFamily<5, false>("TemporalAddChain5");
    }
}

const KernelFamily &temporalAddMaskFamily() {
    static const KernelFamily family = withLighterSweep({
        "TemporalAddMask", 3, floatOutput, addMaskInput,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress, const std::vector<float> &p) {
            return Kernels::temporalAddMask(f, out, *in[0], *in[1], *in[2], band, progress, p[0], false);
        },
        // out = fma(in0, w, m * in1) on all four channels, m the mask's alpha.
        [](const Rgba *in, const std::vector<float> &p, bool fused) {
            const float m = in[2][3];
            Rgba r;
            for (int c = 0; c < 4; ++c)
                r[c] = multiplyAdd(in[0][c], p[0], m * in[1][c], fused);
            return r;
        },
        maskWeights()});
    return family;
}

const KernelFamily &temporalMultAddMaskFamily() {
    static const KernelFamily family = withLighterSweep({
        "TemporalMultAddMask", 3, floatOutput, multAddMaskInput,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress, const std::vector<float> &p) {
            return Kernels::temporalAddMask(f, out, *in[0], *in[1], *in[2], band, progress, p[0], true);
        },
        // t = a0 * w; colour = fma(c0, t, in1.c * m); alpha = in1.a * m + t, not fused.
        [](const Rgba *in, const std::vector<float> &p, bool fused) {
            const float m = in[2][3];
            const float t = in[0][3] * p[0];
            Rgba r;
            for (int c = 0; c < 3; ++c)
                r[c] = multiplyAdd(in[0][c], t, in[1][c] * m, fused);
            const float q = in[1][3] * m;
            r[3] = q + t;
            return r;
        },
        maskWeights()});
    return family;
}

const KernelFamily &temporalSubtractFamily() {
    static const KernelFamily family = withLighterSweep({
        "TemporalSubtract", 2, floatOutput, frameThenAverage,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress, const std::vector<float> &) {
            return Kernels::temporalSubtract(f, out, *in[0], *in[1], band, progress);
        },
        // t = in0.a * in1.a; colour = fma(-in0.c, t, in1.c); alpha = in1.a.
        [](const Rgba *in, const std::vector<float> &, bool fused) {
            const float t = in[0][3] * in[1][3];
            Rgba r;
            for (int c = 0; c < 3; ++c)
                r[c] = multiplyAdd(-in[0][c], t, in[1][c], fused);
            r[3] = in[1][3];
            return r;
        },
        {{}}});
    return family;
}

const KernelFamily &temporalUnmultFamily() {
    static const KernelFamily family = withLighterSweep({
        "TemporalUnmult", 2, layerOutput, frameThenAverage,
        [](FormatSuffix f, const IP::ImageRef &out, const IP::ImageRef *const *in, const IP::Rect &band,
           Image::Progress &progress, const std::vector<float> &) {
            return Kernels::temporalUnmult(f, out, *in[0], *in[1], band, progress);
        },
        // r = 1 / a where a > 0 else 1; colour = in1.c * r; alpha = in0's.
        [](const Rgba *in, const std::vector<float> &, bool) {
            const float a = in[1][3];
            const float r = a > 0.0f ? 1.0f / a : 1.0f;
            return Rgba{in[1][0] * r, in[1][1] * r, in[1][2] * r, in[0][3]};
        },
        {{}}});
    return family;
}

std::vector<const KernelFamily *> temporalAverageFamilies() {
    std::vector<const KernelFamily *> families;
    for (int n = 2; n <= 5; ++n)
        families.push_back(&temporalChainFamily(n, false));
    for (int n = 3; n <= 6; ++n)
        families.push_back(&temporalChainFamily(n, true));
    families.push_back(&temporalAddMaskFamily());
    families.push_back(&temporalMultAddMaskFamily());
    families.push_back(&temporalSubtractFamily());
    families.push_back(&temporalUnmultFamily());
    return families;
}

SweepOptions temporalAverageSweep() {
#if defined(__SANITIZE_ADDRESS__)
    return SweepOptions{{1, 5, 6, 13}, {1, 33}, {0, 4}, 4};
#else
    return SweepOptions{{0, 1, 3, 5, 6, 9, 37}, {1, 2, 33}, {0, 4, 12}, 4};
#endif
}

} // namespace Vek::Test
