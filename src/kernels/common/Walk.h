#pragma once

// The one band and row walk of every CPU pixel kernel. A family supplies an operation: a
// callable that takes one Planar group per input and returns the output group. The walk
// cuts each band row into groups of four pixels and runs the operation on every group,
// either straight on image memory (the unchecked step) or, where a group reaches outside
// the part of the row some image holds, on a zero-filled local copy of the pixels that
// image does hold (the bounded step), writing back only the output pixels inside the band.
// Both steps run the same code on the same values, so they give the same bits, and no
// image is ever read or written outside its data rectangle.

#include <cstdint>
#include <utility>

#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/Pixels.h"

namespace Vek::Kernels::VEK_TIER_NS {

// Where one image is in the current row: the address of its pixel (band.x0, y), kept as an
// integer because it may lie outside the image and is then never dereferenced, and the
// band columns [lo, hi) of this row that the image holds.
struct ImageRow {
    std::uintptr_t rowStart;
    std::int64_t lo;
    std::int64_t hi;
};

inline std::uint8_t *addressAt(const ImageRow &r, std::int64_t column, int pixelBytes) {
    return reinterpret_cast<std::uint8_t *>(r.rowStart + std::uintptr_t(column * pixelBytes));
}

// The family's operation on one group, reading all inputs before writing the output (the
// output may alias an input).
template <FormatSuffix OutF, FormatSuffix... InF, class Op, class... Ptr>
inline void runGroup(const Op &op, std::uint8_t *out, Ptr... in) {
    const Planar result = op(loadGroup<InF>(in)...);
    storeGroup<OutF>(out, result);
}

template <FormatSuffix OutF, FormatSuffix... InF, class Op, std::size_t... I>
inline void uncheckedStep(const Op &op, const ImageRow *rows, std::int64_t column, std::index_sequence<I...>) {
    runGroup<OutF, InF...>(
        op, addressAt(rows[0], column, Format<OutF>::pixelBytes),
        static_cast<const std::uint8_t *>(addressAt(rows[I + 1], column, Format<InF>::pixelBytes))...);
}

// A group that some image holds only in part: each image's pixels outside the columns it
// holds load as zero, and only the output pixels it holds are written.
template <FormatSuffix OutF, FormatSuffix... InF, class Op, std::size_t... I>
inline void boundedStep(const Op &op, const ImageRow *rows, std::int64_t column, std::index_sequence<I...>) {
    const Planar result = op(loadGroupPart<InF>(rows[I + 1].rowStart + std::uintptr_t(column * Format<InF>::pixelBytes),
                                                rows[I + 1].lo - column, rows[I + 1].hi - column)...);
    storeGroupPart<OutF>(rows[0].rowStart + std::uintptr_t(column * Format<OutF>::pixelBytes), rows[0].lo - column,
                         rows[0].hi - column, result);
}

// Walks band columns [0, width) of one row; rows[0] is the output, then the inputs.
// Returns the number of groups taken, by which the caller's cursors have moved.
// Flattened so that the loads, the operation and the stores of a group become one loop
// body. Tier code stays free of noexcept and of forced inlining of single helpers: either
// can make the compiler reference the C++ personality routine from a tier object (a symbol
// outside the tier namespace, which the tier symbol check refuses).
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
[[gnu::flatten]] inline std::int64_t walkRow(const Op &op, const ImageRow *rows, std::int64_t width) {
    using Seq = std::make_index_sequence<sizeof...(InF)>;
    constexpr int outBytes = Format<OutF>::pixelBytes;
    if (width <= 0)
        return 0;
    std::int64_t column = 0;
    std::int64_t groups = 0;
    // Head: an output cursor off a 16-byte boundary starts m pixels early (m is 0 for float
    // output), so that the body's stores are aligned; the pixels left of the band are never
    // touched.
    const std::uintptr_t misalign = rows[0].rowStart % 16;
    if (misalign != 0) {
        column = -std::int64_t(misalign / outBytes);
        boundedStep<OutF, InF...>(op, rows, column, Seq{});
        column += 4;
        ++groups;
    }
    // A group is unchecked only where every image holds all four of its pixels.
    std::int64_t lo = rows[0].lo, hi = rows[0].hi;
    for (std::size_t i = 1; i <= sizeof...(InF); ++i) {
        lo = maxI64(lo, rows[i].lo);
        hi = minI64(hi, rows[i].hi);
    }
    for (; column + 4 <= width && column < lo; column += 4, ++groups)
        boundedStep<OutF, InF...>(op, rows, column, Seq{});
    for (; column + 4 <= hi; column += 4, ++groups)
        uncheckedStep<OutF, InF...>(op, rows, column, Seq{});
    for (; column < width; column += 4, ++groups)
        boundedStep<OutF, InF...>(op, rows, column, Seq{});
    return groups;
}

// The row of image `image` at band row y: its address at band.x0 and the band columns it holds.
template <FormatSuffix F>
inline ImageRow imageRow(const IP::ImageRef &image, const IP::Rect &band, std::int64_t y, std::int64_t width) {
    constexpr int P = Format<F>::pixelBytes;
    const IP::Rect &b = image.bounds;
    ImageRow r{0, 0, 0};
    if (y >= b.y0 && y < b.y1 && image.base) {
        r.rowStart = std::uintptr_t(image.base) + std::uintptr_t((y - b.y0) * image.rowStride) +
                     std::uintptr_t((std::int64_t(band.x0) - b.x0) * P);
        r.lo = maxI64(std::int64_t(b.x0) - band.x0, 0);
        r.hi = minI64(std::int64_t(b.x1) - band.x0, width);
        if (r.hi < r.lo)
            r.hi = r.lo;
    }
    return r;
}

// Every image's place in band row y: rows[0] the output's, rows[1 + i] input i's.
template <FormatSuffix OutF, FormatSuffix... InF>
void bandRows(const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[sizeof...(InF)], const IP::Rect &band,
              std::int64_t y, std::int64_t width, ImageRow (&rows)[sizeof...(InF) + 1]) {
    rows[0] = imageRow<OutF>(out, band, y, width);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((rows[I + 1] = imageRow<InF>(*inputs[I], band, y, width)), ...);
    }
    (std::make_index_sequence<sizeof...(InF)>{});
}

// One band row: every image's place in it, then the row walk. Kept apart from the band
// loop so that the loop's frame holds nothing that would need unwinding work when the
// progress sink throws.
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
void walkBandRow(const Op &op, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[sizeof...(InF)],
                 const IP::Rect &band, std::int64_t y, std::int64_t width) {
    ImageRow rows[sizeof...(InF) + 1];
    bandRows<OutF, InF...>(out, inputs, band, y, width, rows);
    if (rows[0].lo < rows[0].hi)
        walkRow<OutF, InF...>(op, rows, width);
}

// The rows of a band in order, row(y, width) for each, each followed by a progress report
// when its offset from the band's first row is a multiple of 32. An exception from the
// progress sink (a cancel) leaves at once.
template <class RowWalk> bool forEachBandRow(const IP::Rect &band, Image::Progress &progress, const RowWalk &row) {
    if (band.x1 <= band.x0 || band.y1 <= band.y0)
        return true;
    const std::int64_t width = std::int64_t(band.x1) - band.x0;
    const std::int64_t height = std::int64_t(band.y1) - band.y0;
    for (std::int64_t r = 0; r < height; ++r) {
        row(band.y0 + r, width);
        if ((r & 31) == 0)
            progress.progress(r, height);
    }
    return true;
}

// Walks a band row by row (forEachBandRow). Output pixels of the band that lie outside an
// input's bounds see that input as zero; band pixels outside the output's own bounds are
// not written.
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
bool walkBand(const Op &op, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[sizeof...(InF)],
              const IP::Rect &band, Image::Progress &progress) {
    return forEachBandRow(band, progress, [&](std::int64_t y, std::int64_t width) {
        walkBandRow<OutF, InF...>(op, out, inputs, band, y, width);
    });
}

// The row walk over cursors that the caller has set to column band.x0 of one row, every
// image holding the whole band row; the cursors advance by the groups taken.
template <FormatSuffix OutF, FormatSuffix... InF, class Op, class... Cursor>
void walkCursorRow(const Op &op, const IP::Rect &band, RowCursor &out, Cursor &...in) {
    const std::int64_t width = std::int64_t(band.x1) - band.x0;
    if (width <= 0)
        return;
    const ImageRow rows[] = {ImageRow{std::uintptr_t(*out.current), 0, width},
                             ImageRow{std::uintptr_t(*in.current), 0, width}...};
    const std::int64_t groups = walkRow<OutF, InF...>(op, rows, width);
    *out.current += groups * Format<OutF>::groupBytes;
    ((*in.current += groups * Format<InF>::groupBytes), ...);
}

// One unchecked group at the cursors.
template <FormatSuffix OutF, FormatSuffix... InF, class Op, class... Cursor>
inline void cursorGroup(const Op &op, RowCursor &out, Cursor &...in) {
    runGroup<OutF, InF...>(op, *out.current, static_cast<const std::uint8_t *>(*in.current)...);
}

// One group through spans: loads limited as the spans' checked flags say, store limited to
// the output span.
template <FormatSuffix OutF, FormatSuffix... InF, class Op, class... Span>
inline void spanGroup(const Op &op, const RowSpan &out, const Span &...in) {
    const Planar result = op(loadSpan<InF>(in)...);
    storeSpan<OutF>(out, result);
}

} // namespace Vek::Kernels::VEK_TIER_NS
