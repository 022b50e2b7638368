#pragma once

#include <cstdint>

#include "core/ImageRef.h"
#include "core/Progress.h"
#include "graph/Filter.h"

namespace Vek::IP {

// Resamples an image through a per-pixel offset field: output pixel (x, y) is the bilinear
// sample of the image at (x + u, y + v), (u, v) being the first two floats of the field at
// (x, y); taps outside the image take the nearest edge pixel, alpha included. Inputs: the
// image, then the field (four-channel float). Integer samples are interpolated in their
// stored units and truncated.
class WarpFilter final : public Filter {
public:
    WarpFilter(const FilterBase::Ptr &image, const FilterBase::Ptr &field);
    ~WarpFilter() override;

    int fusionKind() override;
    bool imagesAlways() override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    std::string boundsExpression() override;
    Rect inputRegion(const Rect &region, int input) override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

// The band work of one format: writes every pixel of band (clipped to the output) from the
// image and the field. The field is read at the output pixel's position clamped into the
// field's rectangle, and an offset that is not a number counts as 0; an image without
// pixels gives zero pixels. Reports progress every 32 rows.
void warpBand(FormatSuffix format, const ImageRef &out, const ImageRef &image, const ImageRef &field, const Rect &band,
              Image::Progress &progress);

} // namespace Vek::IP
