/*
 * Folds pairwise intersections, the widest form delegating to the narrower ones down to a single
 * loop.
 */
#include "kernels/pixel/BandClip.h"

namespace Vek::Kernels {

IP::Rect intersectBandRect4(const IP::Rect &first, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d) {
    // Seeding with the first operand means no identity rectangle is needed.
    IP::Rect r = first;
    for (const IP::Rect *o : {&a, &b, &c, &d})
        r = IP::Rect::intersect(r, *o);
    return r;
}

IP::Rect intersectBandRect6(const IP::Rect &first, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d, const IP::Rect &e, const IP::Rect &f) {
    // The inner call takes five operands, so e and f are merged into its last one.
    return IP::Rect::intersect(first, intersectBandRect4(a, b, c, d, IP::Rect::intersect(e, f)));
}

IP::Rect intersectBandRect7(const IP::Rect &band, const IP::Rect &a, const IP::Rect &b, const IP::Rect &c,
                            const IP::Rect &d, const IP::Rect &e, const IP::Rect &f, const IP::Rect &g) {
    // Here a fills the inner call's leading slot, leaving b to g for the other six.
    return IP::Rect::intersect(band, intersectBandRect6(a, b, c, d, e, f, g));
}

} // namespace Vek::Kernels
