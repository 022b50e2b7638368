/*
 * Checks rectangle arithmetic at its extremes, where the empty and infinite rectangles act as
 * neutral or absorbing operands.
 */
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/Rect.h"

using namespace Vek::IP;

TEST(Rect, CanonicalRectanglesBehaveUnderUnionAndIntersection) {
    const Rect e = Rect::empty(), inf = Rect::infinite(), r{-5, 2, 10, 7};
    EXPECT_TRUE(e.isEmpty());
    EXPECT_FALSE(e.hasPixels());
    EXPECT_TRUE(inf.isInfinite());
    // Widths are 64-bit: the infinite one is 4294967295, beyond a 32-bit int, and the empty one is
    // its negative.
    EXPECT_EQ(inf.width(), std::int64_t(UINT32_MAX));
    EXPECT_EQ(e.width(), std::int64_t(INT_MIN) - INT_MAX);
    EXPECT_EQ(e.area(), 0);
    // The empty rectangle's inverted corners lose every minimum and maximum, so a union leaves r
    // unchanged.
    EXPECT_EQ(Rect::unite(e, r), r);
    EXPECT_EQ(Rect::unite(r, e), r);
    EXPECT_EQ(Rect::unite(e, e), e);
    EXPECT_EQ(Rect::intersect(inf, r), r);
    EXPECT_EQ(Rect::unite(inf, r), inf);
    EXPECT_FALSE(Rect::intersect(e, r).hasPixels());
    EXPECT_TRUE(inf.contains(r));
    EXPECT_TRUE(r.contains(e));
    EXPECT_FALSE(r.contains(inf));
    // Not normalised: disjoint rectangles keep their inverted corners.
    EXPECT_EQ(Rect::intersect(Rect{0, 0, 10, 10}, Rect{20, 0, 30, 10}), (Rect{20, 0, 10, 10}));
    // Right and bottom are exclusive: 10 - (-5) = 15, 7 - 2 = 5, and 15 * 5 = 75.
    EXPECT_EQ(r.width(), 15);
    EXPECT_EQ(r.height(), 5);
    EXPECT_EQ(r.area(), 75);
}
