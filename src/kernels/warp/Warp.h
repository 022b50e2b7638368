#pragma once

#include "kernels/common/Exports.h"

// The band work of the warp, every pixel of `band` (already inside `out`) written once:
// output pixel (x, y) is the bilinear sample of `image` at (x + u, y + v), (u, v) being the
// first two floats of `field` (four-channel float) at (x, y) clamped into the field's
// rectangle. An offset that is not a number counts as 0, and a position is kept within two
// pixels of the image; taps outside the image take the nearest edge pixel. Each channel is
// ((p00 w00 + p10 w10) + p01 w01) + p11 w11 with w00 = (1 - fx)(1 - fy), w10 = (1 - fy) fx,
// w01 = (1 - fx) fy and w11 = fy fx, every product and sum rounded on its own, so every build
// gives the same bits. Integer samples are blended in their stored units and truncated toward
// zero. An image without pixels gives zero pixels, a field without pixels zero offsets.
// Reports progress after every 32nd row. Always answers true.
#define VEK_WARP_ENTRIES(X)                                                                                            \
    X(warp,                                                                                                            \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &image, const IP::ImageRef &field,         \
       const IP::Rect &band, Image::Progress &progress),                                                               \
      (format, out, image, field, band, progress))

VEK_DECLARE_ENTRIES(VEK_WARP_ENTRIES)
