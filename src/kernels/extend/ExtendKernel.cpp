#include "kernels/extend/ExtendKernel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/FormatTraits.h"

namespace Vek::IP {

namespace {

// Clamped copy over four-channel pixels of PixelBytes bytes. The band is walked row by
// row in three runs: left of the input (its first pixel repeated), the columns the input
// covers (one straight copy), right of it (its last pixel repeated); the row read is the
// band row clamped into the input's rows.
template <int PixelBytes>
bool extendCopy(const ImageRef &out, const ImageRef &in, const Rect &band, Vek::Image::Progress &progress) {
    const Rect b = Rect::intersect(band, out.bounds);
    const Rect &src = in.bounds;
    const bool haveInput = src.hasPixels() && in.base != nullptr;
    const std::int64_t bandHeight = std::int64_t(band.y1) - band.y0;
    if (b.x0 < b.x1) {
        const std::int64_t leftEnd = std::clamp<std::int64_t>(src.x0, b.x0, b.x1);
        const std::int64_t midEnd = std::clamp<std::int64_t>(src.x1, leftEnd, b.x1);
        for (std::int64_t y = b.y0; y < b.y1; ++y) {
            std::uint8_t *d = out.pixelAddress(b.x0, y, PixelBytes);
            if (!haveInput) {
                // Nothing to extend: the band is transparent black, and nothing is read.
                std::memset(d, 0, std::size_t(b.width()) * PixelBytes);
            } else {
                const std::int64_t cy = std::clamp<std::int64_t>(y, src.y0, std::int64_t(src.y1) - 1);
                const std::uint8_t *first = in.pixelAddress(src.x0, cy, PixelBytes);
                const std::uint8_t *last = in.pixelAddress(std::int64_t(src.x1) - 1, cy, PixelBytes);
                std::int64_t x = b.x0;
                for (; x < leftEnd; ++x, d += PixelBytes)
                    std::memcpy(d, first, PixelBytes);
                if (midEnd > x) {
                    std::memcpy(d, in.pixelAddress(x, cy, PixelBytes), std::size_t(midEnd - x) * PixelBytes);
                    d += (midEnd - x) * PixelBytes;
                    x = midEnd;
                }
                for (; x < b.x1; ++x, d += PixelBytes)
                    std::memcpy(d, last, PixelBytes);
            }
            const std::int64_t done = y - band.y0;
            if (done % 32 == 0 && y + 1 < band.y1)
                progress.progress(done, bandHeight);
        }
    }
    return true;
}

} // namespace

#define VEK_EXTEND_KERNEL_DEF(suffix, kind, red, white)                                                                \
    bool extendKernel_##suffix(const ImageRef &out, const ImageRef &in, const Rect &band,                              \
                               Vek::Image::Progress &progress) {                                                       \
        return extendCopy<Kernels::kFormatTraits[int(FormatSuffix::suffix)].pixelBytes>(out, in, band, progress);     \
    }
VEK_FOR_EACH_PIXEL_FORMAT(VEK_EXTEND_KERNEL_DEF)
#undef VEK_EXTEND_KERNEL_DEF

ExtendKernel extendKernelFor(FormatSuffix format) {
    // Indexed by format, in the order of the one format list.
#define VEK_EXTEND_KERNEL_ITEM(suffix, kind, red, white) &extendKernel_##suffix,
    static constexpr ExtendKernel kernels[kFormatCount] = {VEK_FOR_EACH_PIXEL_FORMAT(VEK_EXTEND_KERNEL_ITEM)};
#undef VEK_EXTEND_KERNEL_ITEM
    return unsigned(format) < unsigned(kFormatCount) ? kernels[int(format)] : nullptr;
}

int extendPixelBytes(FormatSuffix format) {
    return unsigned(format) < unsigned(kFormatCount) ? Kernels::kFormatTraits[int(format)].pixelBytes : 0;
}

} // namespace Vek::IP
