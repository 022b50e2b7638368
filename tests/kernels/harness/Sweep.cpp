#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "kernels/common/Dispatch.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/KernelFamily.h"
#include "kernels/harness/TierScope.h"

namespace Vek::Test {

using IP::FormatSuffix;
using IP::Rect;

SweepOptions defaultSweep() {
#if defined(__SANITIZE_ADDRESS__)
    return SweepOptions{{0, 1, 3, 5, 6, 9, 13, 21}, {1, 2, 33}, {0, 4, 8, 12}, 4};
#else
    return SweepOptions{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 37, 64}, {0, 1, 2, 33, 70}, {0, 4, 8, 12}, 4};
#endif
}

namespace {
// A small, fast generator (xorshift32): the sweeps fill many small images, also in debug builds.
struct Random {
    std::uint32_t state;
    std::uint32_t operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float((*this)() >> 8) * (1.0f / 16777216.0f); }
};
} // namespace

void fillRandom(GuardedImage &image, FormatSuffix format, std::uint32_t seed) {
    Random rng{seed * 2654435761u + 1u};
    const IP::Rect &b = image.layout().bounds;
    const RefFormat f = refFormat(format);
    static constexpr float kSpecial[] = {std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         0.0f,
                                         -0.0f,
                                         std::numeric_limits<float>::denorm_min(),
                                         1e30f,
                                         -1e-30f};
    for (std::int64_t y = b.y0; y < b.y1; ++y) {
        std::uint8_t *p = image.pixel(b.x0, y);
        const std::int64_t samples = (std::int64_t(b.x1) - b.x0) * 4;
        if (f.kind != RefFormat::Float) {
            for (std::int64_t i = 0; i < samples * f.pixelBytes / 4; ++i)
                p[i] = std::uint8_t(rng() >> 24);
            continue;
        }
        for (std::int64_t i = 0; i < samples; ++i) {
            const std::uint32_t pick = rng() % 64;
            float v;
            if (pick < 8)
                v = kSpecial[pick];
            else if (pick < 10)
                v = std::bit_cast<float>(rng());
            else
                v = rng.uniform(-1.5f, 2.5f);
            std::memcpy(p + 4 * i, &v, 4);
        }
    }
}

namespace {
std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
} // namespace

Rgba InputView::at(int input, std::int64_t x, std::int64_t y) const {
    const GuardedImage &image = *images[std::size_t(input)];
    return image.contains(x, y) ? decodePixel(formats[std::size_t(input)], image.pixel(x, y)) : Rgba{0, 0, 0, 0};
}

const std::uint8_t *InputView::clampedBytes(int input, std::int64_t x, std::int64_t y) const {
    const GuardedImage &image = *images[std::size_t(input)];
    const IP::Rect &b = image.layout().bounds;
    if (b.x1 <= b.x0 || b.y1 <= b.y0)
        return nullptr;
    return image.pixel(clampTo(x, b.x0, std::int64_t(b.x1) - 1), clampTo(y, b.y0, std::int64_t(b.y1) - 1));
}

Rgba InputView::clamped(int input, std::int64_t x, std::int64_t y) const {
    const std::uint8_t *p = clampedBytes(input, x, y);
    return p ? decodePixel(formats[std::size_t(input)], p) : Rgba{0, 0, 0, 0};
}

namespace {

// Distance in units in the last place between two finite floats of any sign.
std::int64_t ulpDistance(float a, float b) {
    const auto ordered = [](float f) {
        const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
        return (u & 0x80000000u) ? -std::int64_t(u & 0x7FFFFFFFu) : std::int64_t(u);
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// Bounds of input `input` for coverage variant `variant` around the band.
Rect inputBounds(int variant, int input, const Rect &band) {
    switch (variant) {
    case 0: // covers the band with room around it
        return Rect{band.x0 - 2, band.y0 - 1, band.x1 + 3, band.y1 + 1};
    case 1: // exactly the band: any read past a row end or past the last row hits the fence
        return band;
    case 2: // starts and ends inside the band, on different sides for each input
        return input % 2 == 0 ? Rect{band.x0 + 1, band.y0 + 1, band.x1 - 2, band.y1 - 1}
                              : Rect{band.x0 + 2, band.y0 - 1, band.x1 + 5, band.y1 - 2};
    default: // the first input has no pixels at all, the others a quarter of the band
        return input == 0
                   ? Rect::empty()
                   : Rect{band.x0 + (band.x1 - band.x0) / 2, band.y0 + (band.y1 - band.y0) / 2, band.x1, band.y1};
    }
}

struct Case {
    Tier tier;
    int width, height, misalign, variant;
    const std::vector<float> *params;
};

std::string describe(const KernelFamily &family, FormatSuffix format, const Case &c) {
    std::ostringstream s;
    s << family.name << " " << IP::formatSuffixName(format) << " tier " << tierName(c.tier) << " width " << c.width
      << " height " << c.height << " output misalignment " << c.misalign << " coverage " << c.variant;
    return s.str();
}

void runCase(const KernelFamily &family, FormatSuffix format, const Case &c, std::vector<std::string> &failures) {
    const Rect band{3, -2, 3 + c.width, -2 + c.height};
    const FormatSuffix outFormat = family.outputFormat(format);
    const RefFormat outRef = refFormat(outFormat);

    // The output surrounds the band by one pixel (rows above and below, columns left and
    // right), so a write beyond the band lands in a pixel that must keep its canary.
    ImageLayout outLayout{Rect{band.x0 - 1, band.y0 - 1, band.x1 + 2, band.y1 + 1}, outRef.pixelBytes, 16,
                          c.misalign == 4, c.misalign};
    GuardedImage out(outLayout);
    out.fill(0xA5);

    std::vector<std::unique_ptr<GuardedImage>> inputs;
    std::vector<IP::ImageRef> refs;
    for (int i = 0; i < family.inputCount; ++i) {
        const FormatSuffix f = family.inputFormat(format, i);
        ImageLayout l{inputBounds(c.variant, i, band), refFormat(f).pixelBytes, (c.variant == 0) ? 8 : 0,
                      ((c.variant + i) % 2) == 1,
                      // Odd base addresses where the band has room around it; elsewhere the data
                      // ends (or starts) right at the fence.
                      c.variant == 0 ? 1 + 6 * i : -1};
        inputs.push_back(std::make_unique<GuardedImage>(l));
        fillRandom(*inputs.back(), f, std::uint32_t(1000 * c.width + 10 * c.height + i + 7 * c.variant));
        refs.push_back(inputs.back()->ref());
    }
    std::vector<const IP::ImageRef *> refPointers;
    for (auto &r : refs)
        refPointers.push_back(&r);

    const std::vector<std::uint8_t> before = out.snapshot();
    Image::Progress progress;
    int ran;
    {
        TierScope scope(c.tier);
        family.run(format, out.ref(), refPointers.data(), band, progress, *c.params);
        ran = Kernels::lastTierRan();
    }
    // An empty band may return before any tier is chosen; otherwise the forced tier must be
    // the one whose code ran.
    if (family.tiered && ran != int(c.tier) && (c.width > 0 && c.height > 0)) {
        failures.push_back(describe(family, format, c) + ": the code of tier " +
                           (ran < 0 ? std::string("(none reported)") : tierName(Tier(ran))) + " ran");
        return;
    }
    const std::vector<std::uint8_t> after = out.snapshot();

    // Expected bytes: the model at every band pixel, the snapshot everywhere else.
    std::vector<std::uint8_t> expected = before;
    // What each byte of the region is: 0 outside the band, else the start of a sample (1
    // float, 2 8-bit, 3 16-bit) or a later byte of one (4).
    std::vector<std::uint8_t> sampleAt(expected.size(), 0);
    const bool fused = tierFuses(c.tier);
    InputView view;
    view.band = band;
    for (int i = 0; i < family.inputCount; ++i) {
        view.images.push_back(inputs[std::size_t(i)].get());
        view.formats.push_back(family.inputFormat(format, i));
    }
    const int sampleBytes = outRef.pixelBytes / 4;
    const std::uint8_t sampleKind = outRef.kind == RefFormat::Float ? 1 : outRef.kind == RefFormat::Unsigned8 ? 2 : 3;
    for (std::int64_t y = band.y0; y < band.y1; ++y)
        for (std::int64_t x = band.x0; x < band.x1; ++x) {
            const std::size_t offset = std::size_t(out.pixel(x, y) - out.regionBegin());
            if (family.referencePixel) {
                family.referencePixel(view, x, y, *c.params, fused, outFormat, expected.data() + offset);
            } else {
                Rgba in[8];
                for (int i = 0; i < family.inputCount; ++i)
                    in[i] = view.at(i, x, y);
                encodePixel(outFormat, family.reference(in, *c.params, fused), expected.data() + offset);
            }
            for (int b = 0; b < outRef.pixelBytes; ++b)
                sampleAt[offset + std::size_t(b)] = b % sampleBytes == 0 ? sampleKind : 4;
        }

    if (std::memcmp(expected.data(), after.data(), expected.size()) == 0)
        return;
    // Differences: allowed only where both are NaN floats (their payloads may differ), or
    // within the family's bound.
    int reported = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        bool ok;
        switch (sampleAt[i]) {
        case 1: {
            float e, a;
            std::memcpy(&e, expected.data() + i, 4);
            std::memcpy(&a, after.data() + i, 4);
            ok = sameFloat(e, a) || (family.ulpBound > 0 && std::isfinite(e) && std::isfinite(a) &&
                                     ulpDistance(e, a) <= family.ulpBound);
            i += 3;
            break;
        }
        case 3: {
            std::uint16_t e, a;
            std::memcpy(&e, expected.data() + i, 2);
            std::memcpy(&a, after.data() + i, 2);
            // Signed and unsigned 16-bit samples alike: stores never leave [0, white].
            ok = e == a || (family.ulpBound > 0 && (e + 1 == a || a + 1 == e));
            i += 1;
            break;
        }
        case 2:
            ok = expected[i] == after[i] ||
                 (family.ulpBound > 0 && (expected[i] + 1 == after[i] || after[i] + 1 == expected[i]));
            break;
        default:
            ok = expected[i] == after[i];
        }
        if (!ok && reported++ < 3) {
            std::ostringstream s;
            s << describe(family, format, c) << ": byte " << i << " of the output region differs";
            const std::int64_t rel = std::int64_t(out.regionBegin() + i - out.ref().base);
            s << " (offset from base " << rel << "): expected " << int(expected[i]) << ", found " << int(after[i])
              << ", before " << int(before[i]);
            failures.push_back(s.str());
        }
    }
}

} // namespace

std::vector<std::string> sweepFamily(const KernelFamily &family, FormatSuffix format, const SweepOptions &options,
                                     std::vector<std::string> *skipped) {
    std::vector<std::string> failures;
    for (int t = 0; t < kTierCount; ++t) {
        const Tier tier = Tier(t);
        // A family built once runs once, under the portable label.
        if (!family.tiered && tier != Tier::Portable)
            continue;
        if (const char *why = tierUnavailableReason(tier)) {
            if (skipped)
                skipped->push_back(std::string("the ") + tierName(tier) + " tier is not checked: " + why);
            continue;
        }
        for (const auto &params : family.paramSets)
            for (int w : options.widths)
                for (int h : options.heights)
                    for (int m : options.outputMisalignments)
                        for (int v = 0; v < options.coverageVariants; ++v) {
                            runCase(family, format, Case{tier, w, h, m, v, &params}, failures);
                            if (failures.size() > 30)
                                return failures;
                        }
    }
    return failures;
}

} // namespace Vek::Test
