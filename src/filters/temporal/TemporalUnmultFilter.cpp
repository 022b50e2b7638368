/*
 * Divides the running sum by its alpha through a shared CPU kernel and names the matching GPU
 * program. Unlike the sum, the output stays in the layer format, so the output image rather than
 * an input selects the kernel instance.
 */
#include "filters/temporal/TemporalUnmultFilter.h"

#include "core/Exception.h"
#include "filters/temporal/TemporalCommon.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"

namespace Vek::IP {

namespace {
const char *const kWhere = "TemporalUnmultFilter";
}

TemporalUnmultFilter::TemporalUnmultFilter(const FilterBase::Ptr &frame, const FilterBase::Ptr &sum) {
    if (!frame || !sum)
        throw Exception(kWhere, "both inputs are required");
    // Position matters: the frame must be input 0 and the sum input 1.
    addInput(frame);
    addInput(sum);
}

TemporalUnmultFilter::~TemporalUnmultFilter() = default;

int TemporalUnmultFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

bool TemporalUnmultFilter::supportsInPlace(int) {
    return true;
}

int TemporalUnmultFilter::imageAccess(int image) {
    // Only the sum is float; the output index falls through to the layer format.
    return image == 1 ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

ProgramSource TemporalUnmultFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return temporalProgramSource(ctx.get(), "TemporalUnmult");
}

const char *TemporalUnmultFilter::name() {
    return "TemporalUnmult";
}

PixelFormat TemporalUnmultFilter::inputFormat(const PixelFormat &format, int input) {
    return input == 1 ? temporalFloatFormat(format) : format;
}

void TemporalUnmultFilter::processBand(const Rect &band, std::uintptr_t context) {
    BandArguments a = bandArguments(band, context, kWhere, InputRule::AnyFormat);
    // The output's format decides the instance; the frame must be in it too.
    const FormatSuffix format = a.output.format;
    // The output needs no format check, since the format was taken from it. The inputs are
    // checked, and one without pixels becomes an empty reference.
    Kernels::temporalUnmult(format, a.output.ref, temporalImage(a.inputs.at(0), format, kWhere),
                            temporalImage(a.inputs.at(1), temporalFloatSuffix(format), kWhere), a.band, a.progress);
}

} // namespace Vek::IP
