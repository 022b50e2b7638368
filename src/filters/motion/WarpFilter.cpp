/*
 * Connects the warp kernel to the graph. The node asks for the whole image but only the matching
 * part of the offset field, and asks for that field as four floats whatever format the image has.
 * processBand checks the layers it receives, turns them into image references and passes them to
 * warpBand, which clips the band before the kernel runs.
 */
#include "filters/motion/WarpFilter.h"

#include "core/Exception.h"
#include "core/PixelFormat.h"
#include "graph/HostProgress.h"
#include "graph/LayerFormat.h"
#include "kernels/warp/Warp.h"

namespace Vek::IP {

void warpBand(FormatSuffix format, const ImageRef &out, const ImageRef &image, const ImageRef &field, const Rect &band,
              Image::Progress &progress) {
    const Rect b = Rect::intersect(band, out.bounds);
    if (!b.hasPixels() || !out.base)
        return;
    Kernels::warp(format, out, image, field, b, progress);
}

WarpFilter::WarpFilter(const FilterBase::Ptr &image, const FilterBase::Ptr &field) {
    addInput(image);
    addInput(field);
}

WarpFilter::~WarpFilter() = default;

int WarpFilter::fusionKind() {
    return FusionKind::None;
}

bool WarpFilter::imagesAlways() {
    return false;
}

const char *WarpFilter::name() {
    return "Warp";
}

Rect WarpFilter::bounds() {
    return inputBoundsIntersection();
}

std::string WarpFilter::boundsExpression() {
    return "intersect(bounds1, bounds2)";
}

// An offset can point anywhere in the image, so a small output region may still need all of it,
// and an image with infinite bounds cannot be supplied. The field is read at the output position,
// so the region itself is enough.
Rect WarpFilter::inputRegion(const Rect &region, int input) {
    if (input == 0) {
        const Rect b = inputs.at(0)->bounds();
        if (b.isInfinite())
            throw Exception("Warp", "the image to warp has no finite bounds");
        return b;
    }
    return region;
}

PixelFormat WarpFilter::inputFormat(const PixelFormat &format, int input) {
    if (input != 1)
        return format;
    PixelFormat f = format;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

void WarpFilter::processBand(const Rect &band, std::uintptr_t context) {
    const FormatSuffix format = requireFormat(*outputLayer, "Warp");
    const Layer *image = inputLayers ? inputLayers[0] : nullptr;
    const Layer *field = inputLayers ? inputLayers[1] : nullptr;
    // A missing or empty layer skips its format check and leaves its reference at the default; the
    // band is still processed.
    ImageRef img, fld;
    if (image && image->data() && image->dataRect().hasPixels()) {
        // The kernel takes a single format for image and output, so their sample layouts have to
        // agree.
        if (image->pixelBytes() != outputLayer->pixelBytes() || image->bitDepth() != outputLayer->bitDepth())
            throw Exception("Warp", "image and output differ in sample type");
        img = imageRefOf(*image);
    }
    if (field && field->data() && field->dataRect().hasPixels()) {
        if (field->bitDepth() != 32 || field->pixelBytes() != 16)
            throw Exception("Warp", "the offset field must be four-channel float");
        fld = imageRefOf(*field);
    }
    Vek::Image::HostProgress progress(host, context);
    warpBand(format, imageRefOf(*outputLayer), img, fld, band, progress);
}

} // namespace Vek::IP
