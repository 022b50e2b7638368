#pragma once

// The neighbourhood walk, beside the point-wise one of Walk.h: for kernels whose output
// pixel depends on the (2r+1) x (2r+1) window of input pixels around it (the 5 x 5 motion
// measure, the guided-correlation windows). A family supplies an operation with
//
//   static constexpr int kQuantities = K;
//   // K per-pixel quantities of four pixels from their input groups (one Planar per input):
//   void quantities(F4 (&q)[K], const Planar &in0, ...) const;
//   // The output group from the K window sums of its four pixels and their own input groups:
//   Planar finish(const F4 (&sums)[K], const Planar &in0, ...) const;
//
// and calls walkNeighbourhood<OutF, InF...>(op, radius, out, inputs, band, progress).
//
// Reads are edge-clamped: an input pixel outside the input's data rectangle reads as the
// nearest pixel inside it (the column and the row each clamped); an input without pixels
// reads as zero. No image is read or written outside its data rectangle, and only the band
// pixels inside the output's rectangle are written. The output must not share memory with
// an input (a row written early would feed the windows of the rows after it).
//
// Window sums have one fixed order, the same on every tier (so every tier gives the same
// bits): for each window row, the sum of its 2r+1 quantities from left to right, starting
// from the leftmost; then the sum of those row sums from top to bottom, starting from the
// top one. The band is walked in tiles of kNeighbourhoodTile columns; in a tile, a ring of
// the last 2r+1 rows' row sums advances one row per output row.

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/Pixels.h"
#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

inline constexpr std::int64_t kNeighbourhoodTile = 256;

inline std::int64_t clampI64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Four pixels of an image at columns [x, x + 4) of row y (image coordinates), each read at
// the nearest position inside the image's data rectangle; zero for an image without pixels.
template <FormatSuffix F> inline Planar loadClampedGroup(const IP::ImageRef &image, std::int64_t x, std::int64_t y) {
    constexpr int P = Format<F>::pixelBytes;
    const IP::Rect &b = image.bounds;
    if (!image.base || b.x1 <= b.x0 || b.y1 <= b.y0) {
        const F4 zero = splat(0.0f);
        return Planar{zero, zero, zero, zero};
    }
    const std::int64_t cy = clampI64(y, b.y0, std::int64_t(b.y1) - 1);
    const std::uintptr_t row = std::uintptr_t(image.base) + std::uintptr_t((cy - b.y0) * image.rowStride);
    if (x >= b.x0 && x + 4 <= b.x1)
        return loadGroup<F>(reinterpret_cast<const std::uint8_t *>(row + std::uintptr_t((x - b.x0) * P)));
    alignas(16) std::uint8_t buffer[4 * P];
    for (int j = 0; j < 4; ++j) {
        const std::int64_t cx = clampI64(x + j, b.x0, std::int64_t(b.x1) - 1);
        std::memcpy(buffer + j * P, reinterpret_cast<const std::uint8_t *>(row + std::uintptr_t((cx - b.x0) * P)), P);
    }
    return loadGroup<F>(buffer);
}

template <class Op, FormatSuffix OutF, FormatSuffix... InF> class NeighbourhoodWalk {
public:
    static constexpr int K = Op::kQuantities;
    static constexpr std::size_t N = sizeof...(InF);

    NeighbourhoodWalk(const Op &op, int radius, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[N],
                      const IP::Rect &band)
        : op_(op), r_(radius), window_(2 * radius + 1), out_(out), inputs_(inputs), band_(band),
          // The quantity row of a tile: its columns and r on each side, rounded up to whole
          // groups, and room for the last group's window reads.
          rowStride_((kNeighbourhoodTile + 2 * radius + 3) / 4 * 4 + 4), quantities_(std::size_t(K) * rowStride_),
          ring_(std::size_t(window_) * K * kNeighbourhoodTile) {
        for (std::size_t i = 0; i < std::size_t(K) * rowStride_; ++i)
            quantities_[i] = 0.0f;
    }

    // Band columns [tx, tx + tw) of band row range [y0, y1).
    void tile(std::int64_t tx, std::int64_t tw, std::int64_t y, bool first) {
        const std::int64_t bandY0 = band_.y0;
        if (first)
            for (std::int64_t sy = bandY0 - r_; sy < bandY0 + r_; ++sy)
                rowSums(tx, tw, sy);
        rowSums(tx, tw, y + r_);
        outputRow(tx, tw, y);
    }

private:
    float *ringRow(std::int64_t sourceRow, int k) {
        const std::int64_t slot = (sourceRow - (std::int64_t(band_.y0) - r_)) % window_;
        return ring_.data() + (std::size_t(slot) * K + std::size_t(k)) * kNeighbourhoodTile;
    }

    // The row sums of source row sy for the tile's columns, into the ring.
    void rowSums(std::int64_t tx, std::int64_t tw, std::int64_t sy) {
        const std::int64_t x0 = std::int64_t(band_.x0) + tx - r_; // image column of quantity 0
        const std::int64_t extent = tw + 2 * r_;
        for (std::int64_t g = 0; g < extent; g += 4) {
            F4 q[K];
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                op_.quantities(q, loadClampedGroup<InF>(*inputs_[I], x0 + g, sy)...);
            }(std::make_index_sequence<N>{});
            for (int k = 0; k < K; ++k)
                storeF4(quantities_.data() + std::size_t(k) * rowStride_ + std::size_t(g), q[k]);
        }
        for (int k = 0; k < K; ++k) {
            const float *q = quantities_.data() + std::size_t(k) * rowStride_;
            float *sums = ringRow(sy, k);
            for (std::int64_t x = 0; x < tw; x += 4) {
                F4 s = loadF4(q + x);
                for (int d = 1; d < window_; ++d)
                    s = add(s, loadF4(q + x + d));
                storeF4(sums + x, s);
            }
        }
    }

    void outputRow(std::int64_t tx, std::int64_t tw, std::int64_t y) {
        const std::int64_t width = std::int64_t(band_.x1) - band_.x0;
        const ImageRow row = imageRow<OutF>(out_, band_, y, width);
        const std::int64_t lo = maxI64(row.lo, tx), hi = minI64(row.hi, tx + tw);
        if (lo >= hi)
            return;
        // Groups from the tile's start, so that ring columns line up with groups.
        for (std::int64_t x = tx + (lo - tx) / 4 * 4; x < hi; x += 4) {
            F4 sums[K];
            for (int k = 0; k < K; ++k) {
                F4 s = loadF4(ringRow(y - r_, k) + (x - tx));
                for (std::int64_t dy = 1 - r_; dy <= r_; ++dy)
                    s = add(s, loadF4(ringRow(y + dy, k) + (x - tx)));
                sums[k] = s;
            }
            const Planar result = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return op_.finish(sums, loadClampedGroup<InF>(*inputs_[I], std::int64_t(band_.x0) + x, y)...);
            }(std::make_index_sequence<N>{});
            storeGroupPart<OutF>(row.rowStart + std::uintptr_t(x * Format<OutF>::pixelBytes), lo - x, hi - x,
                                 result);
        }
    }

    const Op &op_;
    const int r_;
    const int window_;
    const IP::ImageRef &out_;
    const IP::ImageRef *const (&inputs_)[N];
    const IP::Rect &band_;
    const std::size_t rowStride_;
    ScratchBuffer<float> quantities_;
    ScratchBuffer<float> ring_;
};

// Walks a band as described at the top. Progress: after every 32nd row of each tile,
// counting (tile, row) pairs. An exception from the progress sink leaves at once, freeing
// the scratch memory.
template <FormatSuffix OutF, FormatSuffix... InF, class Op>
bool walkNeighbourhood(const Op &op, int radius, const IP::ImageRef &out,
                       const IP::ImageRef *const (&inputs)[sizeof...(InF)], const IP::Rect &band,
                       Image::Progress &progress) {
    if (band.x1 <= band.x0 || band.y1 <= band.y0)
        return true;
    const std::int64_t width = std::int64_t(band.x1) - band.x0;
    const std::int64_t height = std::int64_t(band.y1) - band.y0;
    const std::int64_t tiles = (width + kNeighbourhoodTile - 1) / kNeighbourhoodTile;
    NeighbourhoodWalk<Op, OutF, InF...> walk(op, radius, out, inputs, band);
    for (std::int64_t t = 0; t < tiles; ++t) {
        const std::int64_t tx = t * kNeighbourhoodTile;
        const std::int64_t tw = minI64(kNeighbourhoodTile, width - tx);
        for (std::int64_t r = 0; r < height; ++r) {
            walk.tile(tx, tw, band.y0 + r, r == 0);
            if ((r & 31) == 0)
                progress.progress(t * height + r, tiles * height);
        }
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
