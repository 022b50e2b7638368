#pragma once

#include <optional>

#include "core/ImageRef.h"
#include "core/PixelFormat.h"

namespace Vek::IP {

class Layer;

// A layer's pixel format: sample type from its depth and white level, its channel order, and
// the bottom-up flag as its rows are stored (a negative row distance flips it).
PixelFormat pixelFormatOf(const Layer &layer);

// The values the per-format operations switch on, read from a layer.
LayerFormatKey layerFormatKeyOf(const Layer &layer);

// A layer's pixels as a kernel receives them.
ImageRef imageRefOf(const Layer &layer);

// Which of the fifteen instances runs for a layer; none for a depth other than 8, 16 or 32.
std::optional<FormatSuffix> selectFormat(const Layer &layer);

// As selectFormat, but a layer no instance exists for is an error: callers that must
// write their output use this, so an unsupported layer never passes as rendered.
FormatSuffix requireFormat(const Layer &layer, const char *where);

} // namespace Vek::IP
