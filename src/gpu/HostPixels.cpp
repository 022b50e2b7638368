/*
 * Implements image memory in host RAM: records are filled from a host allocation or wrapped around
 * existing pixels, then locked, copied and freed. A null block marks wrapped pixels, which the
 * lock and free functions leave alone. Copies are clipped in 64-bit arithmetic to both rectangles
 * and both objects, then split into row bands through the host. Rectangles are half-open, so x1
 * and y1 lie just outside.
 */
#include "gpu/HostPixels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace Vek::GPGPU {

using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {
std::int64_t pixelBytes(const PixelFormat &f) {
    // A negative channel count is taken as zero, giving a pixel of no bytes.
    return std::max<std::int64_t>(f.channels, 0) * PixelFormat::sampleBytes(f.type);
}

std::int32_t clamp32(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

struct CopyJob {
    const DriverMemoryHead *src;
    DriverMemoryHead *dst;
    std::int64_t sx0, sy0, dx0, dy0; // first pixel of the clipped copy in each object
    std::uint64_t rows;
    std::int64_t rowLength; // bytes per row
};

void copyBand(const CopyJob &job, std::uint64_t band, std::uint64_t bands) {
    // Neighbouring bands share their boundary, so each row is copied exactly once: 10 rows in 3
    // bands give 0 to 3, 3 to 6 and 6 to 10.
    const std::uint64_t r0 = job.rows * band / bands, r1 = job.rows * (band + 1) / bands;
    if (r0 >= r1 || job.rowLength <= 0)
        return;
    const auto *src = job.src;
    auto *dst = job.dst;
    const std::int64_t sp = pixelBytes(src->format), dp = pixelBytes(dst->format);
    const auto *sBase = static_cast<const unsigned char *>(src->pixels);
    auto *dBase = static_cast<unsigned char *>(dst->pixels);
    const std::int64_t sRow = src->rowBytes, dRow = dst->rowBytes;
    // Pixel coordinates are absolute, while the pixels pointer addresses the corner (x0, y0) of
    // the object's rectangle, hence the subtraction.
    const std::int64_t sx = (job.sx0 - src->rect.x0) * sp, dx = (job.dx0 - dst->rect.x0) * dp;
    const std::int64_t sy = job.sy0 - src->rect.y0 + std::int64_t(r0), dy = job.dy0 - dst->rect.y0 + std::int64_t(r0);
    // One block copy is possible only when the rows fill the whole stride in both objects.
    // Otherwise it would also overwrite padding or pixels outside the clipped area.
    if (sRow == dRow && job.rowLength == sRow && sx == 0 && dx == 0) {
        std::memcpy(dBase + dy * dRow, sBase + sy * sRow, std::size_t((r1 - r0) * std::uint64_t(sRow)));
        return;
    }
    for (std::uint64_t r = 0; r < r1 - r0; ++r)
        std::memcpy(dBase + (dy + std::int64_t(r)) * dRow + dx, sBase + (sy + std::int64_t(r)) * sRow + sx,
                    std::size_t(job.rowLength));
}

void copyBandCallback(Host *, int band, int bands, int, void *data) {
    copyBand(*static_cast<const CopyJob *>(data), std::uint64_t(band), std::uint64_t(bands));
}
} // namespace

void allocateHostPixels(Host *host, void *, DriverMemoryHead *memory) {
    memory->kind = MemoryKind::HostMemory;
    const std::int64_t width = std::int64_t(memory->rect.x1) - memory->rect.x0;
    // Rows are padded to a multiple of 16 bytes: 5 pixels of 12 bytes take 60, and (60 + 15) / 16
    // * 16 gives 64. An empty width gives 0.
    const std::int64_t row = width > 0 ? (pixelBytes(memory->format) * width + 15) / 16 * 16 : 0;
    const std::int64_t height = std::max<std::int64_t>(std::int64_t(memory->rect.y1) - memory->rect.y0, 0);
    memory->rowBytes = std::int32_t(row);
    memory->block = host->allocate(std::uint64_t(row * height));
    // The block is locked before its address is taken and stays locked on return; lockHostPixels
    // with mode 1 unlocks it.
    host->lockBlock(memory->block);
    memory->pixels = host->address(memory->block);
}

void wrapHostPixels(Host *, void *, DriverMemoryHead *memory, void *pixels, std::int32_t rowBytes) {
    memory->kind = MemoryKind::HostMemory;
    memory->pixels = pixels;
    memory->rowBytes = rowBytes;
    memory->block = nullptr;
}

void freeHostPixels(Host *host, void *, DriverMemoryHead *memory) {
    if (!memory)
        return;
    // Takes ownership first, so the record is deleted even if the host's free throws. The record
    // must therefore come from new.
    std::unique_ptr<DriverMemoryHead> record(memory);
    if (record->block) {
        host->free(record->block);
        record->block = nullptr;
        record->pixels = nullptr;
    }
}

void lockHostPixels(Host *host, void *, DriverMemoryHead *memory, int mode) {
    if (!memory || !memory->block)
        return;
    // Mode 0 locks and mode 1 unlocks; other values do nothing.
    if (mode == 0)
        host->lockBlock(memory->block);
    else if (mode == 1)
        host->unlockBlock(memory->block);
}

void copyHostPixels(Host *host, void *, const Rect &S, const Rect &D, const DriverMemoryHead *src,
                    DriverMemoryHead *dst) {
    if (!src || !dst || src->kind != MemoryKind::HostMemory || dst->kind != MemoryKind::HostMemory || !src->pixels ||
        !dst->pixels)
        return;
    // Source pixel (x, y) lands on (x + ox, y + oy). The copy covers what lies inside both
    // rectangles and both objects, so unequal rectangles never reach past either one.
    const std::int64_t ox = std::int64_t(D.x0) - S.x0, oy = std::int64_t(D.y0) - S.y0;
    // All four limits are expressed in source coordinates, so the destination ones are shifted
    // back by the offset. With S from 0 to 10 and D from 5 to 12, ox is 5, D becomes 0 to 7, and
    // source pixels 0 to 7 land on 5 to 12.
    const std::int64_t x0 = std::max(
        {std::int64_t(S.x0), std::int64_t(src->rect.x0), std::int64_t(D.x0) - ox, std::int64_t(dst->rect.x0) - ox});
    const std::int64_t x1 = std::min(
        {std::int64_t(S.x1), std::int64_t(src->rect.x1), std::int64_t(D.x1) - ox, std::int64_t(dst->rect.x1) - ox});
    const std::int64_t y0 = std::max(
        {std::int64_t(S.y0), std::int64_t(src->rect.y0), std::int64_t(D.y0) - oy, std::int64_t(dst->rect.y0) - oy});
    const std::int64_t y1 = std::min(
        {std::int64_t(S.y1), std::int64_t(src->rect.y1), std::int64_t(D.y1) - oy, std::int64_t(dst->rect.y1) - oy});
    if (x0 >= x1 || y0 >= y1)
        return;
    // A byte copy: with unequal pixel sizes only the bytes both rows hold are copied.
    const std::int64_t pb = std::min(pixelBytes(src->format), pixelBytes(dst->format));
    // The job lives on this stack frame, so parallelFor must not return before all bands have
    // finished.
    CopyJob job{src, dst, x0, y0, x0 + ox, y0 + oy, std::uint64_t(y1 - y0), (x1 - x0) * pb};
    if (job.rows < 2)
        copyBand(job, 0, 1);
    else
        host->parallelFor(&copyBandCallback, &job, 0);
}

bool containsRect(const Rect &outer, const Rect &inner) {
    // Edges may coincide. An empty inner rectangle gets no special treatment and must also lie
    // within the outer edges.
    return outer.x0 <= inner.x0 && outer.x1 >= inner.x1 && outer.y0 <= inner.y0 && outer.y1 >= inner.y1;
}

bool isEmptyRect(const Rect &r) {
    return r.x0 >= r.x1 || r.y0 >= r.y1;
}

Rect offsetRect(const Rect &r, std::int32_t px, std::int32_t py) {
    // The offset is subtracted: x from 10 to 20 with px 3 becomes 7 to 17. Results beyond the
    // 32-bit range stop at its limits instead of wrapping round.
    return Rect{clamp32(std::int64_t(r.x0) - px), clamp32(std::int64_t(r.y0) - py), clamp32(std::int64_t(r.x1) - px),
                clamp32(std::int64_t(r.y1) - py)};
}

} // namespace Vek::GPGPU
