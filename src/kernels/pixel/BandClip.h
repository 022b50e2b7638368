#pragma once

#include "core/Rect.h"

namespace Vek::Kernels {

// Coordinate-wise intersection of five (or seven) rectangles: the largest x0 and y0, the
// smallest x1 and y1. The infinite rectangle changes nothing; the canonical empty one makes
// the result exactly the canonical empty rectangle. Not normalised: disjoint operands give
// x1 <= x0 or y1 <= y0, which callers test. Only comparisons, so nothing can overflow.
IP::Rect intersectBandRect4(const IP::Rect &first, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d);
IP::Rect intersectBandRect6(const IP::Rect &first, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d, const IP::Rect &e, const IP::Rect &f);
// The band intersected with seven more rectangles, by the same rule.
IP::Rect intersectBandRect7(const IP::Rect &band, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d, const IP::Rect &e, const IP::Rect &f, const IP::Rect &g);

} // namespace Vek::Kernels
