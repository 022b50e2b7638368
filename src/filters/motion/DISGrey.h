#pragma once

#include <cstdint>

#include "core/Rect.h"
#include "graph/Layer.h"

namespace Vek::IP {

// Converts the rows of `band` (destination coordinates) of a one-byte grey plane from a
// four-channel colour layer of any of the fifteen formats: destination pixel (x, y) takes
// the source pixel (x - border, y - border), positions outside the source repeating its
// edge pixels. Integer samples give floor(255 (30 R + 59 G + 11 B) / (100 white)), float
// samples round to nearest; both limited to 0..255. A source of another bit depth leaves
// the band as it was; a source without pixels gives 0. Never reports progress or stops for
// a cancel.
void convertToGrey(const Layer &source, Layer &destination, const Rect &band, std::int32_t border);

} // namespace Vek::IP
