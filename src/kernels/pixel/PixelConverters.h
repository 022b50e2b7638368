#pragma once

// The named pixel converters and quantizers of every tier (tests call them one tier at a time):
// per format the load of four pixels through a span, the store through a span and the store of
// a whole group at an address; the quantizers of four 8-bit pixels and of two 16-bit pixels per
// white level, each from samples already scaled to the white level.

#include <cstdint>

#include "kernels/common/Exports.h"

#define VEK_PIXEL_ROUTINES(X)                                                                                          \
    X(PER_FORMAT, PlanarPixels4, loadPixels4, (const RowSpan &span), fromPlanar, (), (loadSpan<F>(span)))              \
    X(PER_FORMAT, void, storePixels4, (const RowSpan &span, const PlanarPixels4 &pixels), storeSpan, (F),              \
      (span, toPlanar(pixels)))                                                                                        \
    X(PER_FORMAT, void, storePixels4Unchecked, (std::uint8_t * pixel, const PlanarPixels4 &pixels), storeGroup, (F),   \
      (pixel, toPlanar(pixels)))                                                                                       \
    X(ONCE, QuantizedBytes16, quantizePixels4_U8, (const float(&values)[16]), quantizeBytes, (), (values))             \
    X(ONCE, QuantizedWords8, quantizePixels2_U16W32768, (const float(&values)[8]), quantizeWords, (),                  \
      (values, 32768.0f))                                                                                              \
    X(ONCE, QuantizedWords8, quantizePixels2_U16W65535, (const float(&values)[8]), quantizeWords, (),                  \
      (values, 65535.0f))                                                                                              \
    X(ONCE, QuantizedWords8, quantizePixels2_S16W16384, (const float(&values)[8]), quantizeWords, (),                  \
      (values, 16384.0f))
VEK_DECLARE_ROUTINES(VEK_PIXEL_ROUTINES)
