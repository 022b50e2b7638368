// The motion and affine-similarity families' named routines of every tier this machine runs,
// reached through tables generated from the lists their headers declare them from: the clamped
// loader against the plain loader and the edge rule, the similarity of four pixel pairs against
// the scalar model, and the per-format band routines against the dispatchers.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/affine/AffineSimilarity.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/KernelFamily.h"
#include "kernels/harness/MotionModel.h"
#include "kernels/harness/NamedRoutines.h"
#include "kernels/harness/Reference.h"
#include "kernels/harness/TierApis.h"
#include "kernels/harness/TierScope.h"
#include "kernels/motion/DetectMotion.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;
using Kernels::PlanarPixels4;
using Kernels::RowSpan;

// In the tables, per-format routines are arrays indexed by the format's number, as in
// loadPixels4Clamped[fi], while motionSimilarity4 and affineSimilarityFinalKernel are single
// entries called without an index.
VEK_ROUTINE_TABLE_TYPE(MotionRoutines, VEK_MOTION_ROUTINES)
VEK_ROUTINE_TABLES_BY_TIER(motionRoutines, MotionRoutines, VEK_MOTION_ROUTINES)
VEK_ROUTINE_TABLE_TYPE(AffineRoutines, VEK_AFFINE_SIMILARITY_ROUTINES)
VEK_ROUTINE_TABLES_BY_TIER(affineRoutines, AffineRoutines, VEK_AFFINE_SIMILARITY_ROUTINES)

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The plane order here has to match the channel order of Rgba, because the loader test compares
// lane(got, ch, k) with expected[ch].
float lane(const PlanarPixels4 &p, int channel, int k) {
    const float *planes[4] = {p.red, p.green, p.blue, p.alpha};
    return planes[channel][k];
}

// Inside [begin, end) the clamped loader reads what the plain loader reads; with the check flag
// set, a column before begin reads as the pixel at begin and one at or after end as end - 1,
// and nothing outside the span is read (the row ends at a guard page).
TEST(MotionRoutines, ClampedLoaderRepeatsTheSpansEdgePixels) {
    struct Case {
        int cursor; // pixel the cursor addresses, counted from rowStart
        int begin, end;
        bool checked;
    };
    // With cursor 10 and span [0, 12) the four lanes want columns 10, 11, 12 and 13 and must get
    // 10, 11, 11 and 11. With cursor 1 and span [2, 4) both edges act at once: columns 1 to 4
    // become 2, 2, 3 and 3.
    const Case cases[] = {
        {0, 0, 12, true},  {8, 0, 12, true},  {3, 2, 9, true},  // whole groups inside the span
        {-2, 0, 12, true}, {-4, 0, 12, true},                   // before begin
        {10, 0, 12, true}, {12, 0, 12, true},                   // at and after end
        {1, 2, 4, true},   {5, 3, 4, true},   {-3, 3, 4, true}, // both edges, one-pixel span
        {2, 0, 4, false},                                       // unchecked: four pixels from the cursor
    };
    for (Tier tier : testedTiers()) {
        const MotionRoutines routines = VEK_TIER_ROUTINES(tier, motionRoutines);
        const TierPixelApi &pixels = tierPixelApi(tier);
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const int bytes = refFormat(f).pixelBytes;
            // rowStart is column 4 of a 16-pixel row that ends at the fence.
            GuardedImage image(ImageLayout{Rect{0, 0, 16, 1}, bytes, 0, false, -1});
            // The step 29 is odd, so the byte values repeat only after 256 bytes. With pixels of
            // up to 16 bytes no two bytes of the row are equal, and a load from the wrong column
            // brings in different bytes.
            for (int b = 0; b < 16 * bytes; ++b)
                image.pixel(0, 0)[b] = std::uint8_t(29 * b + 7);
            // Four pixels stay in front of rowStart, which keeps the lowest cursor, -4, inside the
            // image. Column 12 counted from rowStart is already the fence, so for spans ending at
            // 12 a read at or after end faults instead of passing unnoticed.
            std::uint8_t *rowStart = image.pixel(4, 0);
            for (const Case &c : cases) {
                // The span holds the address of this local, so each case gets a cursor of its own.
                // Both loaders are given the same span, and comparing them relies on the first one
                // leaving the cursor where it was.
                std::uint8_t *cursor = rowStart + std::ptrdiff_t(c.cursor) * bytes;
                const RowSpan span{&cursor, rowStart, c.begin, c.end, std::uint8_t(c.checked)};
                const PlanarPixels4 got = routines.loadPixels4Clamped[fi](span);
                // The plain loader does no clamping, so it is called only when the check is off or
                // all four columns lie in the span. Cursor 8 with end 12 qualifies, since 8 + 4 <=
                // 12; cursor 10 does not, as its last two columns would lie beyond the fence.
                const bool whole = !c.checked || (c.cursor >= c.begin && c.cursor + 4 <= c.end);
                const PlanarPixels4 plain = whole ? pixels.loadPixels4[fi](span) : PlanarPixels4{};
                for (int k = 0; k < 4; ++k) {
                    int column = c.cursor + k;
                    // The span is half-open, so the last readable column is end - 1. An unchecked
                    // case keeps its column as it is: cursor 2 with span [0, 4) expects columns 2
                    // to 5, past end.
                    if (c.checked)
                        column = column < c.begin ? c.begin : column >= c.end ? c.end - 1 : column;
                    // The expected value comes from the reference decoder applied to the single
                    // clamped pixel, so it depends on neither of the loaders under test.
                    const Rgba expected = decodePixel(f, rowStart + std::ptrdiff_t(column) * bytes);
                    for (int ch = 0; ch < 4; ++ch) {
                        const std::string where = std::string(IP::formatSuffixName(f)) + " cursor " +
                                                  std::to_string(c.cursor) + " span [" + std::to_string(c.begin) +
                                                  ", " + std::to_string(c.end) + ") lane " + std::to_string(k) +
                                                  " on " + tierName(tier);
                        EXPECT_TRUE(sameFloat(lane(got, ch, k), expected[ch])) << where;
                        if (whole) {
                            // Comparing bits is stricter than ==: it tells -0 from 0, and it lets
                            // a NaN match only a NaN with the same payload.
                            EXPECT_EQ(std::bit_cast<std::uint32_t>(lane(got, ch, k)),
                                      std::bit_cast<std::uint32_t>(lane(plain, ch, k)))
                                << where;
                        }
                    }
                }
            }
        }
    }
}

// The similarity of four pixel pairs, bit for bit the scalar model's: equal pixels, differences
// inside and beyond the limit in each channel, NaN and infinite differences.
TEST(MotionRoutines, SimilarityOfFourPairsMatchesTheModel) {
    struct Pair {
        Rgba a, b;
    };
    // The first four pairs are finite and form one group; the second group puts a NaN and an
    // infinite difference beside finite pairs, so a lane that disturbs its neighbours shows up.
    // Which differences count as beyond the limit depends on the limit used: the 0.8 in red and
    // green of the third pair exceeds 0.1 and 0.37 but not 1.0.
    const Pair pairs[] = {
        {{0.5f, 0.25f, 0.75f, 1.0f}, {0.5f, 0.25f, 0.75f, 1.0f}},
        {{0.5f, 0.25f, 0.75f, 1.0f}, {0.52f, 0.2f, 0.75f, 0.97f}},
        {{0.1f, 0.9f, 0.3f, 0.6f}, {0.9f, 0.1f, 0.3f, 0.6f}},
        {{0.3f, 0.3f, 0.3f, 1.0f}, {0.3f, 0.31f, 0.29f, 1.0f}},
        {{kNaN, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
        {{0.5f, kInf, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
        {{-0.0f, 0.0f, 1e-30f, 1.0f}, {0.0f, -0.0f, -1e-30f, 0.999999f}},
        {{2.0f, -1.0f, 0.125f, 0.5f}, {1.9f, -0.95f, 0.13f, 0.45f}},
    };
    // The loop below takes pairs[g] to pairs[g + 3] at each step, so a count that is not a
    // multiple of four would index past the array.
    static_assert(std::size(pairs) % 4 == 0);
    const float limits[] = {0.1f, 0.37f, 1.0f, 3.0e-5f};
    for (Tier tier : testedTiers()) {
        const MotionRoutines routines = VEK_TIER_ROUTINES(tier, motionRoutines);
        for (float limit : limits) {
            // The routine takes the reciprocal of the limit, about 10 for 0.1, so a difference of
            // 0.05 scales to about 0.5. The model gets this same float, and rounding in the
            // division cannot make the two differ.
            const float k = 1.0f / limit;
            for (std::size_t g = 0; g < std::size(pairs); g += 4) {
                PlanarPixels4 a, b;
                for (int i = 0; i < 4; ++i) {
                    const Pair &p = pairs[g + i];
                    // The pixels are turned from one Rgba per pair into one plane per channel,
                    // with pair g + i in lane i, so result[i] belongs to pairs[g + i].
                    a.red[i] = p.a[0], a.green[i] = p.a[1], a.blue[i] = p.a[2], a.alpha[i] = p.a[3];
                    b.red[i] = p.b[0], b.green[i] = p.b[1], b.blue[i] = p.b[2], b.alpha[i] = p.b[3];
                }
                float result[4];
                routines.motionSimilarity4(k, a, b, result);
                // The comparison is on bits because the pairs include NaN and infinite inputs: a
                // NaN result would fail == even against an identical NaN.
                for (int i = 0; i < 4; ++i)
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(result[i]),
                              std::bit_cast<std::uint32_t>(motionSimilarity(k, pairs[g + i].a, pairs[g + i].b, true)))
                        << "pair " << g + i << " limit " << limit << " on " << tierName(tier);
            }
        }
    }
}

// Each per-format band routine writes what its dispatcher writes with that tier forced, on a
// small image with a band that leaves part of the output untouched.
TEST(NamedBandRoutines, MatchTheDispatcherOnEveryFormat) {
    // The band starts at column 1 and row 2, away from the image's left and top edges, so a
    // routine that starts at the image origin instead of the band's writes pixels that the final
    // comparison covers.
    const Rect bounds{0, 0, 37, 9}, band{1, 2, 35, 8};
    // The formats of the images to allocate, with the inputs in the order in which the kernel
    // takes them.
    struct Images {
        FormatSuffix out;
        std::vector<FormatSuffix> in;
    };
    using Run = std::function<bool(const MotionRoutines &, const AffineRoutines &, int fi, const IP::ImageRef &out,
                                   const std::vector<IP::ImageRef> &in, Image::Progress &)>;
    // Both calls share the Run signature, so the loop below can treat every kernel alike; each
    // lambda ignores the table or format number it has no use for. When perFormat is false the
    // case runs once, with fi equal to 0.
    struct Case {
        const char *name;
        bool perFormat;
        std::function<Images(FormatSuffix)> images;
        Run named, dispatcher;
    };
    const float limit = 0.2f, w = 0.375f, x = 0.7f;
    // Builds the images function for kernels that write the layer format and read only float
    // images. The inner lambda copies the input count, since the outer call has ended by the time
    // it runs.
    const auto layerAndFloat = [](int inputs) {
        return [inputs](FormatSuffix f) { return Images{f, std::vector<FormatSuffix>(inputs, refFloatFormat(f))}; };
    };
    const Case cases[] = {
        {"detectMotion", true,
         [](FormatSuffix f) {
             // Both frames and the output share the format under test.
             return Images{f, {f, f}};
         },
         [&](const MotionRoutines &m, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return m.detectMotionKernel[fi](out, in[0], in[1], band, p, limit); },
         [&](const MotionRoutines &, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) {
             return Kernels::detectMotion(FormatSuffix(fi), out, in[0], in[1], band, p, limit);
         }},
        {"temporalMultAddDetectMotion", true,
         [](FormatSuffix f) {
             // Only the first input is in the format under test; the second input and the output
             // use its float counterpart.
             return Images{refFloatFormat(f), {f, refFloatFormat(f)}};
         },
         [&](const MotionRoutines &m, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) {
             return m.temporalMultAddDetectMotionKernel[fi](out, in[0], in[1], band, p, limit, w);
         },
         [&](const MotionRoutines &, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) {
             return Kernels::temporalMultAddDetectMotion(FormatSuffix(fi), out, in[0], in[1], band, p, limit, w);
         }},
        {"affineSimilarityExp", true, layerAndFloat(1),
         [&](const MotionRoutines &, const AffineRoutines &a, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return a.affineSimilarityExpKernel[fi](out, in[0], band, p, x); },
         [&](const MotionRoutines &, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return Kernels::affineSimilarityExp(FormatSuffix(fi), out, in[0], band, p, x); }},
        {"affineSimilarityExp3", true, layerAndFloat(3),
         [&](const MotionRoutines &, const AffineRoutines &a, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return a.affineSimilarityExp3Kernel[fi](out, in[0], in[1], in[2], band, p, x); },
         [&](const MotionRoutines &, const AffineRoutines &, int fi, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) {
             return Kernels::affineSimilarityExp3(FormatSuffix(fi), out, in[0], in[1], in[2], band, p, x);
         }},
        {"affineSimilarityFinal", false,
         [](FormatSuffix) {
             // This kernel takes no format argument, so the format handed in is ignored and all
             // four images are F32R0.
             return Images{FormatSuffix::F32R0, std::vector<FormatSuffix>(3, FormatSuffix::F32R0)};
         },
         [&](const MotionRoutines &, const AffineRoutines &a, int, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return a.affineSimilarityFinalKernel(out, in[0], in[1], in[2], band, p); },
         [&](const MotionRoutines &, const AffineRoutines &, int, const IP::ImageRef &out, const auto &in,
             Image::Progress &p) { return Kernels::affineSimilarityFinal(out, in[0], in[1], in[2], band, p); }},
    };
    for (Tier tier : testedTiers()) {
        const MotionRoutines motion = VEK_TIER_ROUTINES(tier, motionRoutines);
        const AffineRoutines affine = VEK_TIER_ROUTINES(tier, affineRoutines);
        for (const Case &c : cases)
            for (int fi = 0; fi < (c.perFormat ? IP::kFormatCount : 1); ++fi) {
                const Images formats = c.images(FormatSuffix(fi));
                // Each image sits behind a unique_ptr, so growing the vector does not move the
                // image that a ref was already taken from.
                std::vector<std::unique_ptr<GuardedImage>> inputs;
                std::vector<IP::ImageRef> refs;
                for (std::size_t i = 0; i < formats.in.size(); ++i) {
                    inputs.push_back(std::make_unique<GuardedImage>(
                        ImageLayout{bounds, refFormat(formats.in[i]).pixelBytes, 0, false, -1}));
                    // The seed differs for every format and input, because i stays below 17:
                    // format 2 with input 1 gives 36. It does not depend on the tier, so each tier
                    // is tested on the same pixels.
                    fillRandom(*inputs.back(), formats.in[i], std::uint32_t(17 * fi + i + 1));
                    refs.push_back(inputs.back()->ref());
                }
                const ImageLayout outLayout{bounds, refFormat(formats.out).pixelBytes, 0, false, -1};
                GuardedImage viaName(outLayout), viaDispatcher(outLayout);
                // Both outputs start from the same bytes, so the snapshots also compare the pixels
                // outside the band: a stray write by just one of the two paths shows up as a
                // difference.
                viaName.fill(0xA5);
                viaDispatcher.fill(0xA5);
                Image::Progress progress;
                // The named routine needs no forced tier, because the table it comes from was
                // already fetched for this one.
                EXPECT_TRUE(c.named(motion, affine, fi, viaName.ref(), refs, progress));
                {
                    // The dispatcher chooses a tier itself, so the choice is forced here. The
                    // block ends the scope's lifetime right after the call, before the next case
                    // runs.
                    TierScope scope(tier);
                    EXPECT_TRUE(c.dispatcher(motion, affine, fi, viaDispatcher.ref(), refs, progress));
                }
                EXPECT_EQ(viaName.snapshot(), viaDispatcher.snapshot())
                    << c.name << " " << IP::formatSuffixName(FormatSuffix(fi)) << " on " << tierName(tier);
            }
    }
}

} // namespace
} // namespace Vek::Test
