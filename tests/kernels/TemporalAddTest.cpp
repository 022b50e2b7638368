// TemporalAdd1 and TemporalAdd2: worked numeric cases on every tier, the progress reports
// and cancel of the band walk, and the named row and group operations.

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "kernels/KernelFamilies.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/NamedRoutines.h"
#include "kernels/harness/ProgressRecorder.h"
#include "kernels/harness/TierScope.h"
#include "kernels/temporal_add/TemporalAdd.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each value keeps its low 8 bits, and the result is as long as the list. The cases pass four
// values, one per byte of a U8 pixel, and the test later takes the pixel size from this length.
std::vector<std::uint8_t> bytes8(std::initializer_list<int> v) {
    std::vector<std::uint8_t> b;
    for (int x : v)
        b.push_back(std::uint8_t(x));
    return b;
}
// The buffer is fixed at 8 bytes, so a list may hold at most four samples; a shorter one leaves
// zero bytes at the end. The cast to 16 bits serves signed and unsigned formats alike: -16384 is
// stored as 0xC000 and 65535 as 0xFFFF.
std::vector<std::uint8_t> samples16(std::initializer_list<int> v) {
    std::vector<std::uint8_t> b(8);
    int i = 0;
    for (int x : v) {
        const std::uint16_t s = std::uint16_t(x);
        std::memcpy(b.data() + 2 * i++, &s, 2);
    }
    return b;
}
// Needs exactly four values, because 16 bytes are copied whatever the length of the list.
std::vector<std::uint8_t> floats(std::initializer_list<float> v) {
    std::vector<std::uint8_t> b(16);
    std::memcpy(b.data(), std::data(v), 16);
    return b;
}

// One worked case: a single pixel, its weight and the four floats the family must store for it.
// The expected values are literals, so they don't depend on any reference code that could share a
// mistake with the kernels.
struct Vector {
    const KernelFamily *family;
    FormatSuffix format;
    std::vector<std::uint8_t> frame;       // one pixel, memory order
    // Left empty in the TemporalAdd1 cases; it is read only when the family takes a second input.
    std::vector<std::uint8_t> accumulator; // TemporalAdd2: four floats, memory order
    float w;
    float fused[4];    // output floats in memory order
    // Differs from fused in one case only, where rounding the product before the add changes the
    // last digits: 0.271176457 against 0.271176487.
    float separate[4]; // the same where the tier multiplies and adds separately
};

// Every pixel of a 7 x 3 band (unchecked and bounded groups alike) is the same pixel.
TEST(TemporalAdd, WorkedValuesOnEveryTier) {
    // The expected floats follow from k = alpha * w: a colour becomes colour * k plus the
    // accumulator's float, and alpha becomes k plus the accumulator's float. TemporalAdd1 has no
    // accumulator term. In the F32R0 case {1, 2, 3, 0.5} with w = 2, k is 1, so over 0.25 the
    // colours give 1.25, 2.25, 3.25 and alpha gives 1.25. An infinite colour under zero alpha is
    // inf * 0, hence NaN. In the U8R1 and F32R3 cases alpha is the first sample in memory, in the
    // others the last.
    const std::vector<Vector> vectors = {
        {&temporalAdd2Family(),
         FormatSuffix::U8R1,
         bytes8({255, 255, 128, 0}),
         floats({0.25f, 0.5f, 0.0f, 1.0f}),
         0.5f,
         {0.75f, 1.0f, 0.250980407f, 1.0f},
         {0.75f, 1.0f, 0.250980407f, 1.0f}},
        // The fused colour step rounds once: 0.211764723 * 0.100000001 + 0.25.
        {&temporalAdd2Family(),
         FormatSuffix::U8R0,
         bytes8({54, 0, 0, 255}),
         floats({0.25f, 0.0f, 0.0f, 0.0f}),
         0.1f,
         {0.271176487f, 0.0f, 0.0f, 0.1f},
         {0.271176457f, 0.0f, 0.0f, 0.1f}},
        {&temporalAdd2Family(),
         FormatSuffix::S16W16384R0,
         samples16({-16384, 0, 16384, 16384}),
         floats({0.5f, 0.5f, 0.5f, 0.5f}),
         1.0f,
         {-0.5f, 0.5f, 1.5f, 1.5f},
         {-0.5f, 0.5f, 1.5f, 1.5f}},
        {&temporalAdd2Family(),
         FormatSuffix::F32R0,
         floats({1, 2, 3, 0.5f}),
         floats({0.25f, 0.25f, 0.25f, 0.25f}),
         2.0f,
         {1.25f, 2.25f, 3.25f, 1.25f},
         {1.25f, 2.25f, 3.25f, 1.25f}},
        {&temporalAdd2Family(),
         FormatSuffix::F32R0,
         floats({kInf, 0.5f, 0.5f, 0.0f}),
         floats({0.1f, 0.2f, 0.3f, 0.4f}),
         1.0f,
         {kNaN, 0.2f, 0.3f, 0.4f},
         {kNaN, 0.2f, 0.3f, 0.4f}},
        // Alpha first (A, B, G, R): the weighted alpha goes to the first float.
        {&temporalAdd2Family(),
         FormatSuffix::F32R3,
         floats({0.5f, 1, 2, 3}),
         floats({1, 1, 1, 1}),
         2.0f,
         {2, 2, 3, 4},
         {2, 2, 3, 4}},
        {&temporalAdd1Family(),
         FormatSuffix::U8R1,
         bytes8({255, 255, 255, 255}),
         {},
         0.5f,
         {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f, 0.5f, 0.5f, 0.5f}},
        {&temporalAdd1Family(), FormatSuffix::U8R1, bytes8({0, 200, 100, 50}), {}, 0.7f, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {&temporalAdd1Family(),
         FormatSuffix::S16W16384R0,
         samples16({-16384, 0, 16384, 16384}),
         {},
         1.0f,
         {-1, 0, 1, 1},
         {-1, 0, 1, 1}},
        {&temporalAdd1Family(),
         FormatSuffix::S16W16384R2,
         samples16({8192, 0, 4096, -16384}),
         {},
         1.0f,
         {-0.5f, -0.0f, -0.25f, -1},
         {-0.5f, -0.0f, -0.25f, -1}},
        {&temporalAdd1Family(), FormatSuffix::F32R0, floats({1, 2, 3, 0.5f}), {}, 2.0f, {1, 2, 3, 1}, {1, 2, 3, 1}},
        {&temporalAdd1Family(),
         FormatSuffix::F32R0,
         floats({kInf, 1, 1, 0}),
         {},
         1.0f,
         {kNaN, 0, 0, 0},
         {kNaN, 0, 0, 0}},
        {&temporalAdd1Family(),
         FormatSuffix::U16W32768R2,
         samples16({65535, 32768, 0, 32768}),
         {},
         1.0f,
         {1.999969482421875f, 1.0f, 0.0f, 1.0f},
         {1.999969482421875f, 1.0f, 0.0f, 1.0f}},
    };
    // Seven columns are one whole group of four pixels and a second group with only three pixels
    // inside the band.
    const Rect band{0, 0, 7, 3};
    for (Tier tier : testedTiers())
        for (const Vector &v : vectors) {
            const KernelFamily &family = *v.family;
            // Held by pointer so that the images stay where they are while the vector grows.
            std::vector<std::unique_ptr<GuardedImage>> images;
            std::vector<IP::ImageRef> refs;
            for (int i = 0; i < family.inputCount; ++i) {
                const auto &pixel = i == 0 ? v.frame : v.accumulator;
                images.push_back(std::make_unique<GuardedImage>(ImageLayout{band, int(pixel.size()), 0, false, -1}));
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 7; ++x)
                        std::memcpy(images.back()->pixel(x, y), pixel.data(), pixel.size());
                refs.push_back(images.back()->ref());
            }
            // Taken only after the loop, since a push_back into refs may move its elements and
            // leave earlier pointers dangling. A family with one input gets a null second entry.
            const IP::ImageRef *inputs[] = {&refs[0], refs.size() > 1 ? &refs[1] : nullptr};
            GuardedImage out(ImageLayout{band, 16, 0, false, -1});
            Image::Progress progress;
            {
                TierScope scope(tier);
                family.run(v.format, out.ref(), inputs, band, progress, {v.w});
            }
            // The tier decides which column applies: one rounding for a fused multiply-add, two
            // for a separate multiply and add.
            const float *expected = tierFuses(tier) ? v.fused : v.separate;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 7; ++x) {
                    float got[4];
                    std::memcpy(got, out.pixel(x, y), 16);
                    // Compared through sameFloat because some cases expect NaN, which == would
                    // reject even when the result is right.
                    for (int m = 0; m < 4; ++m)
                        EXPECT_TRUE(sameFloat(got[m], expected[m]))
                            << family.name << " " << IP::formatSuffixName(v.format) << " on " << tierName(tier)
                            << " float " << m << ": " << got[m] << " expected " << expected[m];
                }
        }
}

// Band with `height` rows of TemporalAdd2 (U8R0) over fully covering inputs.
struct ProgressFixture {
    // The band starts at y = 10, not 0, so a report that gave the y coordinate instead of the
    // row's index within the band would show up in the recorded calls. The 9 columns are two whole
    // groups and one pixel over.
    explicit ProgressFixture(int height)
        : band{0, 10, 9, 10 + height}, frame(ImageLayout{band, 4, 0, false, -1}),
          accumulator(ImageLayout{band, 16, 0, false, -1}), out(ImageLayout{band, 16, 0, false, -1}) {
        fillRandom(frame, FormatSuffix::U8R0, 1);
        fillRandom(accumulator, FormatSuffix::F32R0, 2);
        // A marker byte that rowUntouched looks for later, so it must be set before the run.
        out.fill(0xA5);
    }
    // The refs and the pointer array live only for this call. An exception thrown by the progress
    // object passes through to the caller, which the cancel test relies on.
    bool run(Image::Progress &progress) {
        const IP::ImageRef f = frame.ref(), a = accumulator.ref();
        const IP::ImageRef *inputs[] = {&f, &a};
        return temporalAdd2Family().run(FormatSuffix::U8R0, out.ref(), inputs, band, progress, {0.5f});
    }
    // Takes y in image coordinates, so row r of the band is 10 + r. One changed byte among the
    // row's 144 (9 pixels of 16 bytes) is enough to count it as written.
    bool rowUntouched(int y) {
        for (int b = 0; b < 9 * 16; ++b)
            if (out.pixel(0, y)[b] != 0xA5)
                return false;
        return true;
    }
    // Must stay declared before the images: members are initialised in declaration order, and the
    // image layouts read band.
    Rect band;
    GuardedImage frame, accumulator, out;
};

TEST(TemporalAdd, ReportsProgressEvery32Rows) {
    using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Each pair is the index of a row within the band and the band's height. Rows 0, 32, 64 and so
    // on report, and there is no closing report: height 32 ends at row 31 and gives only {0, 32},
    // while height 33 has a row 32 and adds {32, 33}.
    const std::pair<int, Calls> cases[] = {
        {1, {{0, 1}}}, {31, {{0, 31}}}, {32, {{0, 32}}}, {33, {{0, 33}, {32, 33}}}, {70, {{0, 70}, {32, 70}, {64, 70}}},
    };
    for (Tier tier : testedTiers())
        for (const auto &[height, calls] : cases) {
            ProgressFixture fixture(height);
            ProgressRecorder recorder;
            TierScope scope(tier);
            EXPECT_TRUE(fixture.run(recorder));
            EXPECT_EQ(recorder.calls, calls) << "height " << height << " on " << tierName(tier);
        }
}

TEST(TemporalAdd, EmptyBandReportsNothingAndWritesNothing) {
    // The bands are, in order, without width, without height, inverted in x (4 to 2) and the empty
    // rectangle. Each must count as a completed run, so the call still returns true.
    for (Tier tier : testedTiers())
        for (const Rect band : {Rect{0, 0, 0, 5}, Rect{0, 0, 5, 0}, Rect{4, 0, 2, 5}, Rect::empty()}) {
            GuardedImage frame(ImageLayout{Rect{0, 0, 5, 5}, 4, 0, false, -1});
            GuardedImage out(ImageLayout{Rect{0, 0, 5, 5}, 16, 0, false, -1});
            out.fill(0xA5);
            const auto before = out.snapshot();
            ProgressRecorder recorder;
            const IP::ImageRef f = frame.ref();
            const IP::ImageRef *inputs[] = {&f};
            TierScope scope(tier);
            EXPECT_TRUE(temporalAdd1Family().run(FormatSuffix::U8R0, out.ref(), inputs, band, recorder, {1.0f}));
            EXPECT_TRUE(recorder.calls.empty());
            EXPECT_EQ(out.snapshot(), before);
        }
}

TEST(TemporalAdd, CancelLeavesTheRowsAfterTheReportUntouched) {
    for (Tier tier : testedTiers()) {
        ProgressFixture fixture(70);
        // Interrupts at the second report, which is the one for row 32.
        ProgressRecorder recorder(2);
        TierScope scope(tier);
        EXPECT_THROW(fixture.run(recorder), Interrupted);
        ASSERT_EQ(recorder.calls.size(), 2u);
        // Row 32 itself is expected to be written, because a row is reported after it is stored.
        // So rows 0 to 32 have changed and rows 33 to 69 still hold the marker.
        for (int r = 0; r < 70; ++r)
            EXPECT_EQ(fixture.rowUntouched(10 + r), r > 32) << "row " << r << " on " << tierName(tier);
    }
}

// Bands and bounds at the ends of the coordinate range: all size arithmetic is 64-bit, so
// nothing wraps (the sanitizer build traps any signed overflow).
TEST(TemporalAdd, ExtremeCoordinates) {
    struct Case {
        Rect band, input;
    };
    // Each input leaves part of its band uncovered. The first lacks the band's two left columns
    // and its top row; the second lacks the two left columns and the bottom row, and also runs
    // past the band's right edge.
    const Case cases[] = {
        {Rect{INT_MAX - 10, INT_MAX - 4, INT_MAX, INT_MAX}, Rect{INT_MAX - 8, INT_MAX - 3, INT_MAX, INT_MAX}},
        {Rect{INT_MIN, INT_MIN, INT_MIN + 10, INT_MIN + 3}, Rect{INT_MIN + 2, INT_MIN, INT_MIN + 20, INT_MIN + 2}},
    };
    for (Tier tier : testedTiers())
        for (const Case &c : cases) {
            GuardedImage frame(ImageLayout{c.input, 4, 0, false, -1});
            GuardedImage out(ImageLayout{c.band, 16, 0, true, -1});
            frame.fill(255);
            const IP::ImageRef f = frame.ref();
            const IP::ImageRef *inputs[] = {&f};
            Image::Progress progress;
            TierScope scope(tier);
            temporalAdd1Family().run(FormatSuffix::U8R0, out.ref(), inputs, c.band, progress, {1.0f});
            for (std::int64_t y = c.band.y0; y < c.band.y1; ++y)
                for (std::int64_t x = c.band.x0; x < c.band.x1; ++x) {
                    float got[4];
                    std::memcpy(got, out.pixel(x, y), 16);
                    // Covered pixels have all samples at 255, which is 1.0, and weight 1, so all
                    // four floats are 1. Band pixels outside the input count as transparent black
                    // and give 0.
                    const float expected = frame.contains(x, y) ? 1.0f : 0.0f;
                    for (float g : got)
                        EXPECT_EQ(g, expected) << "(" << x << ", " << y << ") on " << tierName(tier);
                }
        }
}

// The accumulator may be the output itself (in-place rendering): every group reads all its
// inputs before it writes, so the result equals that of a separate output.
TEST(TemporalAdd, InPlaceAccumulatorMatchesSeparateOutput) {
    // Thirteen columns are three whole groups and one pixel over, so both the full and the partial
    // group are tried in place.
    const Rect band{0, 0, 13, 4};
    for (Tier tier : testedTiers())
        for (const FormatSuffix f : {FormatSuffix::U8R0, FormatSuffix::S16W16384R3, FormatSuffix::F32R1}) {
            GuardedImage frame(ImageLayout{band, refFormat(f).pixelBytes, 0, false, -1});
            GuardedImage accumulator(ImageLayout{band, 16, 0, false, 4});
            GuardedImage separate(ImageLayout{band, 16, 0, false, 4});
            fillRandom(frame, f, 5);
            fillRandom(accumulator, refFloatFormat(f), 6);
            const IP::ImageRef fr = frame.ref(), ar = accumulator.ref();
            const IP::ImageRef *inputs[] = {&fr, &ar};
            Image::Progress progress;
            TierScope scope(tier);
            // The separate output has to come first: the in-place run below overwrites the
            // accumulator that both runs read.
            temporalAdd2Family().run(f, separate.ref(), inputs, band, progress, {0.625f});
            temporalAdd2Family().run(f, accumulator.ref(), inputs, band, progress, {0.625f});
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 13; ++x)
                    for (int m = 0; m < 4; ++m) {
                        float a, b;
                        std::memcpy(&a, accumulator.pixel(x, y) + 4 * m, 4);
                        std::memcpy(&b, separate.pixel(x, y) + 4 * m, 4);
                        EXPECT_TRUE(sameFloat(a, b)) << IP::formatSuffixName(f) << " on " << tierName(tier);
                    }
        }
}

// A band that reaches past the output's own bounds writes only the pixels the output holds
// (the output ends at a guard page).
TEST(TemporalAdd, BandBeyondTheOutputWritesOnlyTheOutput) {
    const Rect band{0, 0, 9, 5};
    // The output holds columns 1 to 6 and rows 0 to 3, so the band passes it on the left, on the
    // right and at the bottom. Its left edge also falls inside the band's first group of four.
    const Rect outBounds{1, 0, 7, 4};
    for (Tier tier : testedTiers()) {
        GuardedImage frame(ImageLayout{band, 4, 0, false, -1});
        GuardedImage out(ImageLayout{outBounds, 16, 0, false, -1});
        frame.fill(255);
        // A pixel the kernel wrongly skipped keeps this pattern, which doesn't read as 1.0.
        out.fill(0xA5);
        const IP::ImageRef f = frame.ref();
        const IP::ImageRef *inputs[] = {&f};
        Image::Progress progress;
        TierScope scope(tier);
        temporalAdd1Family().run(FormatSuffix::U8R0, out.ref(), inputs, band, progress, {1.0f});
        for (int y = outBounds.y0; y < outBounds.y1; ++y)
            for (int x = outBounds.x0; x < outBounds.x1; ++x) {
                float got[4];
                std::memcpy(got, out.pixel(x, y), 16);
                for (float g : got)
                    EXPECT_EQ(g, 1.0f) << "(" << x << ", " << y << ") on " << tierName(tier);
            }
    }
}

// Each tier's named routines, from the list the family header declares them from: one line
// for TemporalAdd1, one for TemporalAdd2.
VEK_NAMED_ROUTINES_BY_TIER(temporalAddRoutines, VEK_TEMPORAL_ADD_KERNELS)

using TemporalAddRoutines = decltype(temporalAddRoutines_portable());

// The return type is that of the portable list, so the lists of the other tiers must fit it.
// Element 0 holds the TemporalAdd1 routines and element 1 those of TemporalAdd2.
TemporalAddRoutines temporalAddRoutines(Tier tier) {
    return VEK_TIER_ROUTINES(tier, temporalAddRoutines);
}

// One band row of 11 pixels of the frame (and, for TemporalAdd2, the accumulator): the band
// routine, the row routine, and two whole groups then the checked group on the last three
// pixels, each store what the registry's family stores through the dispatcher.
template <int Inputs, class Line> void checkNamedTemporalAdd(const Line &line, Tier tier) {
    const KernelFamily &family = kernelFamily("TemporalAdd" + std::to_string(Inputs));
    const Rect band{0, 0, 11, 1};
    const float w = 0.3711f;
    // The same number selects the format and the entry of line, so the routine table must be in
    // the order of the FormatSuffix values.
    for (int fi = 0; fi < IP::kFormatCount; ++fi) {
        const FormatSuffix f = FormatSuffix(fi);
        GuardedImage frame(ImageLayout{band, refFormat(f).pixelBytes, 0, false, 0});
        GuardedImage accumulator(ImageLayout{band, 16, 0, false, 0});
        fillRandom(frame, f, 3);
        fillRandom(accumulator, refFloatFormat(f), 4);
        // Both images are built even when Inputs is 1; the index sequence below then passes only
        // the frame to the named routines.
        GuardedImage *const images[] = {&frame, &accumulator};
        const IP::ImageRef refs[] = {frame.ref(), accumulator.ref()};
        const IP::ImageRef *inputs[] = {&refs[0], &refs[1]};
        const auto outputImage = [&] { return GuardedImage(ImageLayout{band, 16, 0, false, 0}); };
        GuardedImage viaEntry = outputImage(), viaBand = outputImage(), viaRow = outputImage(),
                     viaGroups = outputImage();
        Image::Progress progress;
        {
            // Only the registry's entry needs the tier in scope, since it goes through the
            // dispatcher. The named routines are called directly from the tier's own table.
            TierScope scope(tier);
            family.run(f, viaEntry.ref(), inputs, band, progress, {w});
        }
        const auto &[bandFn, rowFn, groupFn, checkedFn] = line[std::size_t(fi)];
        // Called on the spot to turn Inputs into the indices I, so that each refs[I] or rowIn[I]
        // expands to one argument per input and one body fits both signatures.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            bandFn(viaBand.ref(), refs[I]..., band, progress, w);
            std::uint8_t *o = viaRow.pixel(0, 0);
            std::uint8_t *c[] = {images[I]->pixel(0, 0)...};
            // A cursor holds the address of a moving pointer and the start of its row. The row
            // routine advances o through that address, so o and c must outlive the call.
            Kernels::RowCursor rowOut{&o, o}, rowIn[] = {Kernels::RowCursor{&c[I], c[I]}...};
            rowFn(band, 0, w, rowOut, rowIn[I]...);
            // The pointer moves by whole groups: 11 pixels round up to 12, which puts it one pixel
            // past the end of the row although only 11 pixels are stored.
            EXPECT_EQ(o, viaRow.pixel(12, 0)); // three groups taken
            std::uint8_t *g = viaGroups.pixel(0, 0);
            std::uint8_t *gi[] = {images[I]->pixel(0, 0)...};
            Kernels::RowCursor groupOut{&g, g}, groupIn[] = {Kernels::RowCursor{&gi[I], gi[I]}...};
            for (int group = 0; group < 2; ++group) {
                groupFn(w, groupOut, groupIn[I]...);
                // The group routine is driven by the caller, so the test moves the pointers
                // itself: four output pixels of 16 bytes here, and below four pixels of each input
                // at that input's own pixel size.
                g += 64;
                ((gi[I] += 4 * (I == 0 ? refFormat(f).pixelBytes : 16)), ...);
            }
            // The pointers now stand at pixel 8, so this group covers pixels 8 to 11 and the last
            // of them lies outside the row. The span carries the row's start and its limits 0 and
            // 11, which the plain cursor lacks.
            checkedFn(w, Kernels::RowSpan{&g, viaGroups.pixel(0, 0), 0, 11, 1},
                      Kernels::RowSpan{&gi[I], images[I]->pixel(0, 0), 0, 11, 1}...);
        }
        (std::make_index_sequence<Inputs>{});
        // Compares all 176 bytes, which is stricter than sameFloat: the sign of a zero and the
        // payload of a NaN must agree with the entry's output too.
        for (const GuardedImage *named : {&viaBand, &viaRow, &viaGroups})
            EXPECT_EQ(std::memcmp(named->pixel(0, 0), viaEntry.pixel(0, 0), 11 * 16), 0)
                << family.name
                << (named == &viaBand  ? " band "
                    : named == &viaRow ? " row "
                                       : " groups ")
                << IP::formatSuffixName(f) << " on " << tierName(tier);
    }
}

TEST(TemporalAdd, NamedRowAndGroupOperationsMatchTheEntry) {
    for (Tier tier : testedTiers()) {
        const TemporalAddRoutines routines = temporalAddRoutines(tier);
        // The template argument and the tuple index must go together: Inputs names the family that
        // is looked up and sets how many image arguments the routines receive.
        checkNamedTemporalAdd<1>(std::get<0>(routines), tier);
        checkNamedTemporalAdd<2>(std::get<1>(routines), tier);
    }
}

} // namespace
} // namespace Vek::Test
