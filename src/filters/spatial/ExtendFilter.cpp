#include "filters/spatial/ExtendFilter.h"

#include <memory>

#include "graph/FilterCodes.h"
#include "graph/RenderCpu.h"
#include "kernels/extend/ExtendKernel.h"

namespace Vek::IP {

namespace {

// The render entries make their edge extensions through the graph's registered maker; the
// library that holds this file is linked whole (vek_extend), so the maker is registered in
// every program that has the filter.
const bool extendMakerRegistered = [] {
    setEdgeExtensionMaker(
        [](const FilterBase::Ptr &node) -> FilterBase::Ptr { return std::make_shared<ExtendFilter>(node); });
    return true;
}();

} // namespace

ExtendFilter::ExtendFilter(const FilterBase::Ptr &input) {
    addInput(input);
}

ExtendFilter::~ExtendFilter() = default;

int ExtendFilter::fusionKind() {
    return FusionKind::None;
}

bool ExtendFilter::imagesAlways() {
    return false;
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
    // The copy moves samples as stored: the input needs only pixels of the output's size.
    BandArguments a = bandArguments(band, context, "ExtendFilter", InputRule::SamePixelSize);
    extendKernelFor(a.output.format)(a.output.ref, a.in(0), a.band, a.progress);
}

} // namespace Vek::IP
