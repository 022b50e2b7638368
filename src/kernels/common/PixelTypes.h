#pragma once

#include <cstdint>

// Plain records shared by every tier build and by the code that calls into it. They have
// no member functions, so they put no symbol into any object.
namespace Vek::Kernels {

// One group of four pixels in planar float: lane k of each channel is pixel k of the group.
struct PlanarPixels4 {
    alignas(16) float red[4];
    alignas(16) float green[4];
    alignas(16) float blue[4];
    alignas(16) float alpha[4];
};

// One image's position in the row being walked: the variable holding the address of the
// next group's first pixel, and the address of the row's pixel at the band's first column.
struct RowCursor {
    std::uint8_t **current;
    std::uint8_t *rowStart;
};

// The argument of a span-limited load or store: the pixels [begin, end) of the row, counted
// from rowStart, may be touched. With checked set a load reads only those pixels (the others
// load as zero); a store always writes only those.
struct RowSpan {
    std::uint8_t **current;
    std::uint8_t *rowStart;
    std::int32_t begin;
    std::int32_t end;
    std::uint8_t checked;
};

// Quantizer results: sixteen 8-bit samples (four pixels) or eight 16-bit samples (two pixels).
struct QuantizedBytes16 {
    std::uint8_t v[16];
};
struct QuantizedWords8 {
    std::uint16_t v[8];
};

} // namespace Vek::Kernels
