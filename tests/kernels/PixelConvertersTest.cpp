// The pixel load and store converters, quantizers and band clipping helpers, on every tier.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/Reference.h"
#include "kernels/harness/TierApis.h"
#include "kernels/harness/TierScope.h"
#include "kernels/pixel/BandClip.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;
using Kernels::PlanarPixels4;
using Kernels::RowSpan;

// The infinities and the NaN test the ends of the clamp: integer stores must turn +infinity into
// the white level, and NaN and -infinity into 0, while the float round trip must return them bit
// for bit.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Maps channel 0 to 3 onto red, green, blue and alpha, the order Rgba uses, so lanes(p, c)[k] can
// be compared directly with channel c of a decoded pixel k. The returned pointer leads into p, so
// p must outlive it.
const float *lanes(const PlanarPixels4 &p, int channel) {
    const float *planes[4] = {p.red, p.green, p.blue, p.alpha};
    return planes[channel];
}

// Float formats have no white level to clamp to and too many values to enumerate, so the tests
// below use this to skip them or give them their own samples.
bool isInteger(FormatSuffix f) {
    return refFormat(f).kind != RefFormat::Float;
}

// A row of memory holding every sample value of an integer format once (cycled to whole groups).
std::vector<std::uint8_t> everySample(FormatSuffix f) {
    // Sample s lands in memory position s % 4 of pixel s / 4, so each value passes through one
    // channel only. The 8-bit row is 256 bytes, 16 groups of four 4-byte pixels; the 16-bit row is
    // 131072 bytes, 4096 groups of four 8-byte pixels.
    const RefFormat r = refFormat(f);
    std::vector<std::uint8_t> bytes;
    if (r.kind == RefFormat::Unsigned8) {
        for (int s = 0; s < 256; ++s)
            bytes.push_back(std::uint8_t(s));
    } else {
        for (int s = 0; s < 65536; ++s) {
            const std::uint16_t v = std::uint16_t(s);
            bytes.resize(bytes.size() + 2);
            std::memcpy(bytes.data() + bytes.size() - 2, &v, 2);
        }
    }
    return bytes; // a whole number of four-pixel groups in both cases
}

TEST(PixelLoad, EverySampleLoadsAsSampleTimesTheFormatConstant) {
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            if (!isInteger(f))
                continue;
            const RefFormat r = refFormat(f);
            std::vector<std::uint8_t> row = everySample(f);
            // One load takes four pixels: 16 bytes for a 4-byte format, 32 for an 8-byte one. The
            // row divides evenly by both, so the last group never reads past the end of the
            // vector.
            const int groupBytes = 4 * r.pixelBytes;
            int mismatches = 0;
            for (std::size_t g = 0; g < row.size(); g += groupBytes) {
                std::uint8_t *cursor = row.data() + g;
                // The span runs from the start of the row to 1 << 30 pixels, far past any group
                // here, so this checked load must still fill all four lanes. The cursor is passed
                // by address and used again below to find the reference pixels, so the load must
                // leave it unchanged.
                const PlanarPixels4 p = tierPixelApi(tier).loadPixels4[fi](RowSpan{&cursor, row.data(), 0, 1 << 30, 1});
                for (int k = 0; k < 4; ++k) {
                    const Rgba expected = decodePixel(f, cursor + k * r.pixelBytes);
                    // Comparing bit patterns makes a last-bit rounding difference or a wrong zero
                    // sign count as a mismatch. Mismatches are added up, so a broken converter
                    // gives one failure per format and tier instead of thousands.
                    for (int c = 0; c < 4; ++c)
                        mismatches +=
                            std::bit_cast<std::uint32_t>(lanes(p, c)[k]) != std::bit_cast<std::uint32_t>(expected[c]);
                }
            }
            EXPECT_EQ(mismatches, 0) << IP::formatSuffixName(f) << " on " << tierName(tier);
        }
}

// The model's constants against values worked out by hand, and the loads against both.
TEST(PixelLoad, KnownSampleValues) {
    struct Case {
        FormatSuffix format;
        std::uint16_t sample; // in memory position 0
        float value;
    };
    // The signed cases read the 16 bits as two's complement: 0x8000 is -32768, and -32768 / 16384
    // = -2; 0xFFFF is -1, giving -1 / 16384. Loads do not clamp, so 65535 / 32768 stays just below
    // 2.
    const Case cases[] = {
        {FormatSuffix::U8R0, 0, 0.0f},
        {FormatSuffix::U8R0, 255, 1.0f},
        {FormatSuffix::U8R0, 128, 0.501960814f},
        {FormatSuffix::U8R0, 3, 0.011764707f},
        {FormatSuffix::U8R0, 254, 0.996078491f},
        {FormatSuffix::U16W65535R0, 65535, 1.0f},
        {FormatSuffix::U16W65535R0, 257, 0.00392156839f},
        {FormatSuffix::U16W32768R1, 32768, 1.0f}, // position 0 of R1 is alpha
        {FormatSuffix::U16W32768R1, 65535, 1.999969482421875f},
        {FormatSuffix::S16W16384R0, 16384, 1.0f},
        {FormatSuffix::S16W16384R0, 0x8000, -2.0f},
        {FormatSuffix::S16W16384R0, 0xFFFF, -0.00006103515625f},
    };
    for (Tier tier : testedTiers())
        for (const Case &c : cases) {
            const RefFormat r = refFormat(c.format);
            // Four pixels of up to 16 bytes fit here, so the unchecked load below stays inside the
            // buffer for every pixel size. Only the first sample is set; the rest stay zero.
            std::uint8_t pixels[64] = {};
            if (r.pixelBytes == 4)
                pixels[0] = std::uint8_t(c.sample);
            else
                std::memcpy(pixels, &c.sample, 2);
            std::uint8_t *cursor = pixels;
            const PlanarPixels4 p = tierPixelApi(tier).loadPixels4[int(c.format)](RowSpan{&cursor, pixels, 0, 4, 0});
            // This choice holds for the R0 and R1 formats in the table. In an R2 format position 0
            // holds blue, so a case of that order would need its own branch.
            const int channel = r.where[0] == 0 ? 0 : 3; // position 0 holds red (R0) or alpha (R1, R3)
            EXPECT_EQ(lanes(p, channel)[0], c.value)
                << IP::formatSuffixName(c.format) << " " << c.sample << " on " << tierName(tier);
            // The reference decoder has to give the same hand-worked number, otherwise an error
            // shared by the model and the converters would pass the exhaustive test above.
            EXPECT_EQ(decodePixel(c.format, pixels)[channel], c.value);
        }
}

TEST(PixelLoad, ChannelOrderOfTheFormats) {
    // Bytes 10, 20, 30, 40 in memory order.
    struct Case {
        FormatSuffix format;
        int red, green, blue, alpha;
    };
    // The four bytes differ, so any swapped pair of channels shows up. R1 puts alpha first, R2
    // swaps red and blue, and R3 reverses the whole pixel.
    const Case cases[] = {{FormatSuffix::U8R0, 10, 20, 30, 40},
                          {FormatSuffix::U8R1, 20, 30, 40, 10},
                          {FormatSuffix::U8R2, 30, 20, 10, 40},
                          {FormatSuffix::U8R3, 40, 30, 20, 10}};
    // This is the float nearest to 1/255, written as bits so that the expected products use
    // exactly that constant. The checks below are exact, and dividing by 255 instead could differ
    // in the last bit.
    const float scale = std::bit_cast<float>(0x3B808081u);
    for (Tier tier : testedTiers())
        for (const Case &c : cases) {
            std::uint8_t pixels[16] = {10, 20, 30, 40};
            std::uint8_t *cursor = pixels;
            const PlanarPixels4 p = tierPixelApi(tier).loadPixels4[int(c.format)](RowSpan{&cursor, pixels, 0, 4, 0});
            EXPECT_EQ(p.red[0], float(c.red) * scale);
            EXPECT_EQ(p.green[0], float(c.green) * scale);
            EXPECT_EQ(p.blue[0], float(c.blue) * scale);
            EXPECT_EQ(p.alpha[0], float(c.alpha) * scale);
        }
}

// store(load(sample)) gives the sample back wherever the white level allows it.
TEST(PixelStore, LoadThenStoreRoundTrips) {
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const RefFormat r = refFormat(f);
            std::vector<std::uint8_t> row;
            if (isInteger(f)) {
                row = everySample(f);
            } else {
                // Sixteen floats make four pixels, one whole group. The NaNs with payloads, the
                // signed zero and the denormal 1e-45f survive only if the values are moved as
                // bits, without arithmetic or flushing to zero.
                const float specials[] = {kInf,
                                          -kInf,
                                          kNaN,
                                          -0.0f,
                                          0.0f,
                                          1e-45f,
                                          3.5f,
                                          -1.25f,
                                          std::bit_cast<float>(0x7FC12345u),
                                          std::bit_cast<float>(0xFF800001u),
                                          1e38f,
                                          0.5f,
                                          2.0f,
                                          -7.0f,
                                          123.0f,
                                          1.0f};
                row.resize(sizeof specials);
                std::memcpy(row.data(), specials, sizeof specials);
            }
            std::vector<std::uint8_t> stored(row.size());
            const int groupBytes = 4 * r.pixelBytes;
            for (std::size_t g = 0; g < row.size(); g += groupBytes) {
                std::uint8_t *cursor = row.data() + g;
                const PlanarPixels4 p = tierPixelApi(tier).loadPixels4[fi](RowSpan{&cursor, nullptr, 0, 4, 1});
                tierPixelApi(tier).storePixels4Unchecked[fi](stored.data() + g, p);
            }
            int mismatches = 0;
            // The step is one sample, a quarter of a pixel: 1, 2 or 4 bytes.
            for (std::size_t i = 0; i < row.size(); i += r.pixelBytes / 4) {
                std::int64_t in = 0, out = 0, expect = 0;
                switch (r.kind) {
                case RefFormat::Float:
                    // Floats must come back byte for byte, because a NaN never compares equal to
                    // itself. The continue belongs to the for loop, so it also skips the integer
                    // comparison after the switch.
                    mismatches += std::memcmp(&row[i], &stored[i], 4) != 0;
                    continue;
                case RefFormat::Unsigned8:
                    in = row[i], out = stored[i], expect = in;
                    break;
                case RefFormat::Unsigned16: {
                    std::uint16_t a, b;
                    std::memcpy(&a, &row[i], 2);
                    std::memcpy(&b, &stored[i], 2);
                    in = a, out = b;
                    // Samples above the white level load as more than 1 and are clamped when
                    // stored: with a white level of 32768, 40000 comes back as 32768. With 65535
                    // the clamp never takes effect.
                    expect = in > std::int64_t(r.white) ? std::int64_t(r.white) : in;
                    break;
                }
                case RefFormat::Signed16: {
                    // The input is read as signed but the stored sample as unsigned. A negative
                    // result written by mistake would then appear as a value above 32767 and could
                    // not match the expected range of 0 to 16384.
                    std::int16_t a;
                    std::uint16_t b;
                    std::memcpy(&a, &row[i], 2);
                    std::memcpy(&b, &stored[i], 2);
                    in = a, out = b;
                    expect = in < 0 ? 0 : in > 16384 ? 16384 : in;
                    break;
                }
                }
                mismatches += out != expect;
            }
            EXPECT_EQ(mismatches, 0) << IP::formatSuffixName(f) << " on " << tierName(tier);
        }
}

TEST(Quantizers, ClampRoundHalfToEvenAndNaN) {
    struct Case {
        // The input is already multiplied by the white level, so the quantizers only clamp and
        // round.
        float scaled;
        int u8, u16w32768, u16w65535, s16w16384;
    };
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The limit differs per column:
    // 255.5 is held at 255 in 8 bits but rounds to 256 in the others, and 32767.5 becomes 32768 in
    // both unsigned 16-bit columns but 16384 in the signed one.
    const Case cases[] = {
        {0.5f, 0, 0, 0, 0},
        {1.5f, 2, 2, 2, 2},
        {2.5f, 2, 2, 2, 2},
        {3.5f, 4, 4, 4, 4},
        {254.5f, 254, 254, 254, 254},
        {255.5f, 255, 256, 256, 256},
        {kNaN, 0, 0, 0, 0},
        {-0.25f, 0, 0, 0, 0},
        {-kInf, 0, 0, 0, 0},
        {kInf, 255, 32768, 65535, 16384},
        {128.49f, 128, 128, 128, 128},
        {16383.5f, 255, 16384, 16384, 16384},
        {32767.5f, 255, 32768, 32768, 16384},
        {65534.5f, 255, 32768, 65534, 16384},
        {-0.0f, 0, 0, 0, 0},
        {1e30f, 255, 32768, 65535, 16384},
    };
    constexpr int n = sizeof cases / sizeof cases[0];
    // The count is fixed because one U8 call takes all sixteen values and the 16-bit calls take
    // them as two halves of eight. Adding a case means changing this layout as well.
    static_assert(n == 16);
    float values[16];
    for (int i = 0; i < n; ++i)
        values[i] = cases[i].scaled;
    for (Tier tier : testedTiers()) {
        const TierPixelApi &api = tierPixelApi(tier);
        const Kernels::QuantizedBytes16 q8 = api.quantizePixels4_U8(values);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(q8.v[i], cases[i].u8) << "u8 " << cases[i].scaled << " on " << tierName(tier);
            // The scalar model is held to the same table, here for the U8 white level only.
            EXPECT_EQ(refQuantize(cases[i].scaled, 255.0f), std::uint32_t(cases[i].u8));
        }
        // The second half starts at cases[8], the -infinity row, hence the 8 * half + i lookup
        // below.
        for (int half = 0; half < 2; ++half) {
            float eight[8];
            std::memcpy(eight, values + 8 * half, sizeof eight);
            const auto a = api.quantizePixels2_U16W32768(eight);
            const auto b = api.quantizePixels2_U16W65535(eight);
            const auto c = api.quantizePixels2_S16W16384(eight);
            for (int i = 0; i < 8; ++i) {
                const Case &k = cases[8 * half + i];
                EXPECT_EQ(a.v[i], k.u16w32768) << k.scaled << " on " << tierName(tier);
                EXPECT_EQ(b.v[i], k.u16w65535) << k.scaled << " on " << tierName(tier);
                EXPECT_EQ(c.v[i], k.s16w16384) << k.scaled << " on " << tierName(tier);
            }
        }
    }
}

TEST(PixelStore, KnownValues) {
    struct Case {
        FormatSuffix format;
        Rgba value;
        std::uint16_t memory[4]; // samples in memory order
    };
    // Values are in R, G, B, A order and the samples in memory order. For S16W16384R3, alpha 0.75
    // comes first as 12288, then blue 16384, green 4096, and red -2 clamped to 0. In U8R0, 0.5 *
    // 255 = 127.5 is a tie and rounds to the even 128.
    const Case cases[] = {
        {FormatSuffix::U8R0, {1.0f, 0.5f, 2.0f / 3.0f, -0.25f}, {255, 128, 170, 0}},
        {FormatSuffix::U8R0, {1.5f, kNaN, kInf, -kInf}, {255, 0, 255, 0}},
        {FormatSuffix::U8R1, {0.2f, 0.4f, 0.6f, 1.0f}, {255, 51, 102, 153}},
        {FormatSuffix::U16W65535R0, {0.5f, 1.0f, kNaN, kInf}, {32768, 65535, 0, 65535}},
        {FormatSuffix::U16W32768R1, {1.0f, 1.5f, 0.5f, -kInf}, {0, 32768, 32768, 16384}},
        {FormatSuffix::S16W16384R0, {1.0f, 0.5f, -0.5f, 1.9f}, {16384, 8192, 0, 16384}},
        {FormatSuffix::S16W16384R3, {-2.0f, 0.25f, 1.0f, 0.75f}, {12288, 16384, 4096, 0}},
    };
    for (Tier tier : testedTiers())
        for (const Case &c : cases) {
            PlanarPixels4 p;
            // All four lanes carry the same colour, so each stored pixel must match the one row of
            // expected samples.
            for (int k = 0; k < 4; ++k) {
                p.red[k] = c.value[0];
                p.green[k] = c.value[1];
                p.blue[k] = c.value[2];
                p.alpha[k] = c.value[3];
            }
            const RefFormat r = refFormat(c.format);
            std::uint8_t viaSpan[64], unchecked[64];
            std::uint8_t *cursor = viaSpan;
            tierPixelApi(tier).storePixels4[int(c.format)](RowSpan{&cursor, viaSpan, 0, 4, 0}, p);
            tierPixelApi(tier).storePixels4Unchecked[int(c.format)](unchecked, p);
            // Both store routes must write identical bytes over the whole group. That lets the
            // loop below inspect only the span version.
            EXPECT_EQ(std::memcmp(viaSpan, unchecked, 4 * r.pixelBytes), 0);
            for (int k = 0; k < 4; ++k)
                for (int m = 0; m < 4; ++m) {
                    std::uint16_t sample = 0;
                    if (r.pixelBytes == 4)
                        sample = viaSpan[4 * k + m];
                    else
                        std::memcpy(&sample, viaSpan + 8 * k + 2 * m, 2);
                    EXPECT_EQ(sample, c.memory[m])
                        << IP::formatSuffixName(c.format) << " position " << m << " on " << tierName(tier);
                }
        }
}

// Loads through spans: with `checked` only the span's pixels are read (the row ends at a
// guard page, so reading past it faults) and the other lanes are zero.
TEST(PixelSpans, CheckedLoadsReadOnlyTheSpan) {
    struct Case {
        int cursor; // pixel the cursor addresses, counted from rowStart
        // A half-open range of pixels, counted from rowStart like the cursor.
        int begin, end;
        bool checked;
    };
    // With {2, 3, 5, true} the lanes stand for pixels 2 to 5, and only lanes 1 and 2 are read. {8,
    // 0, 8, true} and {-4, 0, 8, true} lie wholly outside the span and give four zero lanes. {2,
    // 0, 4, false} reads all four lanes although the span ends at 4.
    const Case cases[] = {
        {0, 0, 8, true},  {4, 0, 8, true},  {7, 0, 8, true}, {5, 0, 8, true},  {8, 0, 8, true},
        {-1, 0, 8, true}, {-4, 0, 8, true}, {2, 3, 5, true}, {2, 0, 4, false}, {1, 0, 3, true},
    };
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const RefFormat r = refFormat(f);
            // Eight pixels from column 0; the span's rowStart is column 4 of a 12-pixel row
            // ending at the fence, so the loads see pixels -4 .. 7 around it.
            GuardedImage image(ImageLayout{Rect{0, 0, 12, 1}, r.pixelBytes, 0, false, -1});
            // The multiplier is odd, so bytes repeat only after 256 steps. The longest row is 12 *
            // 16 = 192 bytes, so no two bytes in it are equal and a load from a wrong offset
            // cannot match by chance.
            for (int b = 0; b < 12 * r.pixelBytes; ++b)
                image.pixel(0, 0)[b] = std::uint8_t(37 * b + 11);
            std::uint8_t *rowStart = image.pixel(4, 0);
            for (const Case &c : cases) {
                std::uint8_t *cursor = image.pixel(4 + c.cursor, 0);
                const PlanarPixels4 p = tierPixelApi(tier).loadPixels4[fi](
                    RowSpan{&cursor, rowStart, c.begin, c.end, std::uint8_t(c.checked)});
                for (int k = 0; k < 4; ++k) {
                    const int index = c.cursor + k;
                    const bool read = !c.checked || (index >= c.begin && index < c.end);
                    // The reference pixel is decoded only for lanes that were to be read. For the
                    // others the address may lie past the fence, where the test itself would
                    // fault.
                    const Rgba expected = read ? decodePixel(f, image.pixel(4 + index, 0)) : Rgba{0, 0, 0, 0};
                    for (int ch = 0; ch < 4; ++ch)
                        EXPECT_TRUE(sameFloat(lanes(p, ch)[k], expected[ch]))
                            << IP::formatSuffixName(f) << " cursor " << c.cursor << " lane " << k << " on "
                            << tierName(tier);
                }
            }
        }
}

TEST(PixelSpans, StoresWriteOnlyTheSpan) {
    struct Case {
        int cursor, begin, end;
        bool checked;
    };
    // The expected result does not depend on checked, unlike for loads. In {6, 0, 8, false} the
    // lanes stand for pixels 6 to 9; only 6 and 7 may be written, as 8 and 9 lie beyond the fence.
    const Case cases[] = {{0, 0, 2, true},  {0, 0, 3, true},  {-1, 0, 8, true}, {8, 0, 8, true},
                          {-4, 0, 8, true}, {6, 0, 8, false}, {0, 0, 8, false}, {1, 2, 4, true}};
    for (Tier tier : testedTiers())
        for (int fi = 0; fi < IP::kFormatCount; ++fi) {
            const FormatSuffix f = FormatSuffix(fi);
            const RefFormat r = refFormat(f);
            PlanarPixels4 p;
            for (int k = 0; k < 4; ++k) {
                // Red rises and blue falls from lane to lane, so a store that shifts or reorders
                // lanes is noticed. All values lie between 0 and 1, which keeps clamping out of
                // this test.
                p.red[k] = 0.125f * float(k + 1);
                p.green[k] = 0.25f;
                p.blue[k] = 0.75f - 0.125f * float(k);
                p.alpha[k] = 1.0f;
            }
            for (const Case &c : cases) {
                GuardedImage image(ImageLayout{Rect{0, 0, 12, 1}, r.pixelBytes, 0, false, -1});
                // The fill pattern marks untouched memory, so a write outside the span is visible
                // even where no guard page would catch it.
                image.fill(0x5A);
                std::uint8_t *cursor = image.pixel(4 + c.cursor, 0);
                std::uint8_t *const before = cursor;
                tierPixelApi(tier).storePixels4[fi](
                    RowSpan{&cursor, image.pixel(4, 0), c.begin, c.end, std::uint8_t(c.checked)}, p);
                // The store receives the address of the cursor but must not advance it.
                EXPECT_EQ(cursor, before);
                for (int x = 0; x < 12; ++x) {
                    const int index = x - 4;
                    // k is the lane that would land on this pixel. For {1, 2, 4, true}, pixels 2
                    // and 3 take lanes 1 and 2, while pixels 1 and 4 keep the fill although lanes
                    // 0 and 3 point at them.
                    const int k = index - c.cursor;
                    std::uint8_t expected[16];
                    if (k >= 0 && k < 4 && index >= c.begin && index < c.end)
                        encodePixel(f, Rgba{p.red[k], p.green[k], p.blue[k], p.alpha[k]}, expected);
                    else
                        std::memset(expected, 0x5A, sizeof expected);
                    EXPECT_EQ(std::memcmp(image.pixel(x, 0), expected, r.pixelBytes), 0)
                        << IP::formatSuffixName(f) << " cursor " << c.cursor << " pixel " << index << " on "
                        << tierName(tier);
                }
            }
        }
}

TEST(BandClip, IntersectsEveryOperand) {
    // The infinite rectangle is the neutral operand: it leaves the others as they are, and
    // intersecting only infinite ones gives it back.
    const Rect inf = Rect::infinite(), empty = Rect::empty();
    const Rect band{0, 96, 1920, 128}, frame{0, 0, 1920, 1080};
    EXPECT_EQ(Kernels::intersectBandRect4(band, frame, frame, frame, frame), band);
    EXPECT_EQ(Kernels::intersectBandRect4(inf, inf, inf, inf, inf), inf);
    EXPECT_EQ(Kernels::intersectBandRect4(band, inf, inf, inf, inf), band);
    // The result takes the largest left and top edges and the smallest right and bottom ones: x
    // from max(0, 2, -3) = 2 to min(10, 20, 9) = 9, y from max(0, -5, 1) = 1 to min(10, 8, 30) =
    // 8.
    EXPECT_EQ(Kernels::intersectBandRect4(inf, Rect{0, 0, 10, 10}, Rect{2, -5, 20, 8}, inf, Rect{-3, 1, 9, 30}),
              (Rect{2, 1, 9, 8}));
    EXPECT_EQ(Kernels::intersectBandRect4(band, frame, empty, frame, frame), empty);
    // Disjoint operands are not normalised to the empty rectangle: the left edge 20 stays greater
    // than the right edge 10. Code using the result must treat x0 >= x1 as nothing to do.
    EXPECT_EQ(Kernels::intersectBandRect4(Rect{0, 0, 10, 10}, Rect{20, 0, 30, 10}, inf, inf, inf),
              (Rect{20, 0, 10, 10}));
    // Rectangles that only touch give zero width, since the right edge is exclusive.
    EXPECT_EQ(Kernels::intersectBandRect4(Rect{0, 0, 10, 10}, Rect{10, 0, 20, 10}, inf, inf, inf),
              (Rect{10, 0, 10, 10}));
    EXPECT_EQ(Kernels::intersectBandRect6(band, inf, inf, inf, inf, inf, inf), band);
    EXPECT_EQ(Kernels::intersectBandRect6(inf, frame, band, inf, inf, inf, Rect{5, 0, 2000, 100}),
              (Rect{5, 96, 1920, 100}));
    // The empty rectangle comes last here, which shows that the sixth operand takes part in the
    // intersection too.
    EXPECT_EQ(Kernels::intersectBandRect6(band, frame, frame, frame, frame, frame, empty), empty);
}

} // namespace
} // namespace Vek::Test
