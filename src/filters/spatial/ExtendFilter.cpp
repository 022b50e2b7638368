#include "filters/spatial/ExtendFilter.h"

#include "filters/spatial/ExtendKernel.h"
#include "graph/Exception.h"
#include "graph/ImageRef.h"
#include "graph/PixelFormat.h"
#include "graph/Progress.h"

namespace Vek::IP {

ExtendFilter::ExtendFilter(const FilterBase::Ptr &input) {
    addInput(input);
}

ExtendFilter::~ExtendFilter() = default;

int ExtendFilter::fusionKind() {
    return 0;
}

bool ExtendFilter::imagesAlways() {
    return false;
}

// The GPU program arrives with the GPU layer; until then the node offers none and renders
// on the CPU.
ProgramSource ExtendFilter::programSource(Host &, const ContextPtr &, const PixelFormat &) {
    return ProgramSource();
}

const char *ExtendFilter::name() {
    return "Extend";
}

Rect ExtendFilter::bounds() {
    return Rect::infinite();
}

std::string ExtendFilter::boundsExpression() {
    return "infinite";
}

Rect ExtendFilter::inputRegion(const Rect &region, int) {
    const Rect b = inputs.at(0)->bounds();
    if (b.isInfinite())
        return region;
    if (region.isInfinite())
        return b;
    return Rect::intersect(region, b);
}

void ExtendFilter::processBand(const Rect &band, std::uintptr_t context) {
    const FormatSuffix format = requireFormat(*outputLayer, "ExtendFilter");
    const Layer *input = inputLayers ? inputLayers[0] : nullptr;
    ImageRef in;
    if (input && input->isValid() && input->data() && input->dataRect().hasPixels()) {
        // Samples are copied as stored, so both images must hold pixels of one size.
        if (input->pixelBytes() != outputLayer->pixelBytes() || input->pixelBytes() != extendPixelBytes(format))
            throw Exception("ExtendFilter", "input and output differ in pixel size");
        in = ImageRef::fromLayer(*input);
    }
    Vek::Image::HostProgress progress(host, context);
    extendKernelFor(format)(ImageRef::fromLayer(*outputLayer), in, band, progress);
}

} // namespace Vek::IP
