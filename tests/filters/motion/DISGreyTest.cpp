/*
 * Checks how convertToGrey turns pixels of several depths, white levels and channel orders into
 * 8-bit grey, and which destination pixels it writes. greyOf converts a single pixel, so one line
 * can state one rule with its number. The second test uses a small gradient whose pixels all
 * differ, which makes it visible where each grey value was fetched from.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "filters/motion/DISGrey.h"
#include "filters/motion/MonoLayer.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Host::Generic::MonoLayer;
using Vek::Test::LayerStyle;
using Vek::Test::TestHost;

// One source pixel of the given depth, white and channel order; its four samples in memory
// order.
template <class T>
int greyOf(int depth, std::optional<int> white, std::array<unsigned, 4> order, std::array<T, 4> samples) {
    TestHost t;
    LayerStyle style;
    style.whiteLevel = white;
    style.order = order;
    auto src = t.makeLayer({0, 0, 1, 1}, depth, style);
    // Copies the samples as raw memory, so T must have the size that depth implies, and samples
    // are given in memory order and not as red, green, blue.
    std::memcpy(src->pixelAddress(0, 0), samples.data(), sizeof(samples));
    MonoLayer dst(t.host);
    dst.allocate({0, 0, 1, 1}, 8);
    // A starting value that none of the expectations use, so a pixel that was not written shows
    // up.
    dst.plane<std::uint8_t>().at(0, 0) = 99;
    convertToGrey(*src, dst.layer(), dst.rect(), 0);
    return dst.plane<std::uint8_t>().at(0, 0);
}

// Entry i is the memory position of channel i, counted red, green, blue, alpha: in kARGB red is at
// position 1 and alpha at 0.
constexpr std::array<unsigned, 4> kRGBA{0, 1, 2, 3}, kARGB{1, 2, 3, 0}, kBGRA{2, 1, 0, 3}, kABGR{3, 2, 1, 0};

TEST(DISGrey, IntegerAndFloatRules) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kRGBA, {255, 0, 0, 0}), 76);
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kRGBA, {0, 255, 0, 0}), 150);
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kRGBA, {0, 0, 255, 77}), 28);
    // The three primaries above give 76 + 150 + 28 = 254, but white must give 255, so the channels
    // are summed before the fraction is dropped.
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kRGBA, {255, 255, 255, 0}), 255);
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kABGR, {0, 0, 0, 255}), 76); // red at memory position 3
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kARGB, {9, 255, 0, 0}), 76);
    EXPECT_EQ(greyOf<std::uint8_t>(8, {}, kBGRA, {0, 0, 255, 0}), 76);
    EXPECT_EQ(greyOf<float>(32, {}, kRGBA, {1.0f, 0, 0, 0}), 77); // float rounds 76.5 up
    // Values above white are limited to 255, and negative ones, even minus infinity, to 0.
    EXPECT_EQ(greyOf<float>(32, {}, kRGBA, {2.0f, 2.0f, 2.0f, 0}), 255);
    EXPECT_EQ(greyOf<float>(32, {}, kRGBA, {-1.0f, -inf, 0.0f, 0}), 0);
    // A single NaN channel makes the pixel black, although the others are at white.
    EXPECT_EQ(greyOf<float>(32, {}, kRGBA, {nan, 1.0f, 1.0f, 1.0f}), 0);
    EXPECT_EQ(greyOf<std::uint16_t>(16, 32768, kARGB, {0, 32768, 32768, 32768}), 255);
    // 16-bit samples may exceed their white level; 65535 against 32768 is limited and does not
    // wrap.
    EXPECT_EQ(greyOf<std::uint16_t>(16, 32768, kARGB, {0, 65535, 65535, 65535}), 255);
    EXPECT_EQ(greyOf<std::int16_t>(16, 16384, kRGBA, {16384, 16384, 16384, 0}), 255);
    EXPECT_EQ(greyOf<std::int16_t>(16, 16384, kRGBA, {-300, -300, -300, 0}), 0);
    EXPECT_EQ(greyOf<std::uint16_t>(16, 1, kABGR, {65535, 65535, 65535, 0}), 255); // order ignored
    // Red is read from position 0 although kABGR puts it at 3, which shows that the order is
    // ignored at white level 1.
    EXPECT_EQ(greyOf<std::uint16_t>(16, 1, kABGR, {65535, 0, 0, 0}), 76);
}

TEST(DISGrey, BorderRepeatsEdgesAndOnlyTheBandIsWritten) {
    TestHost t;
    const int w = 6, h = 4;
    auto src = t.makeLayer({0, 0, w, h}, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = src->pixelAddress(x, y);
            // A row spans 0 to 50 and the next starts 60 higher, so no value occurs twice, and the
            // maximum of 230 fits a byte. Equal channels keep their value as grey.
            p[0] = p[1] = p[2] = std::uint8_t(10 * x + 60 * y);
            p[3] = 255;
        }
    auto greyAt = [&](int x, int y) { return std::uint8_t(10 * x + 60 * y); };
    MonoLayer ext(t.host);
    ext.allocate({0, 0, w + 32, h + 32}, 8);
    ext.clear(ext.rect());
    // With a border of 16, destination (x, y) shows source (x - 16, y - 16), limited to the
    // source's edges.
    convertToGrey(*src, ext.layer(), ext.rect(), 16);
    auto e = ext.plane<std::uint8_t>();
    // Positions 0 to 15 are border and 16 is the first real column or row, so the whole block
    // shows source pixel (0, 0).
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x)
            EXPECT_EQ(e.at(x, y), greyAt(0, 0));
    EXPECT_EQ(e.at(w + 31, h + 31), greyAt(w - 1, h - 1));
    // 20 - 16 = 4 lies inside the row, while 5 - 16 = -11 is limited to row 0.
    EXPECT_EQ(e.at(20, 5), greyAt(4, 0));
    EXPECT_EQ(e.at(18, 17), greyAt(2, 1));

    MonoLayer part(t.host);
    part.allocate({0, 0, w, h}, 8);
    // Source values are multiples of 10, so a 7 can only be a byte that was not written.
    std::memset(part.layer().data(), 7, std::size_t(part.layer().rowBytes() * h));
    // The rectangle covers rows 1 and 2, end excluded; rows 0 and 3 must keep their 7, as a band
    // may not touch its neighbours.
    convertToGrey(*src, part.layer(), Rect{0, 1, w, 3}, 0);
    auto p = part.plane<std::uint8_t>();
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(p.at(x, 0), 7);
        EXPECT_EQ(p.at(x, 1), greyAt(x, 1));
        EXPECT_EQ(p.at(x, 2), greyAt(x, 2));
        EXPECT_EQ(p.at(x, 3), 7);
    }
}

} // namespace
