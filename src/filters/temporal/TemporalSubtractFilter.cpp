/*
 * Runs the subtraction of a frame from the running sum on the CPU through a shared kernel, and
 * names the matching GPU program. The frame's format picks the kernel instance, and its float
 * counterpart is what the sum and the output must be in.
 */
#include "filters/temporal/TemporalSubtractFilter.h"

#include "core/Exception.h"
#include "filters/temporal/TemporalCommon.h"
#include "kernels/temporal_subtract/TemporalSubtract.h"

namespace Vek::IP {

namespace {
const char *const kWhere = "TemporalSubtractFilter";
}

TemporalSubtractFilter::TemporalSubtractFilter(const FilterBase::Ptr &frame, const FilterBase::Ptr &sum) {
    if (!frame || !sum)
        throw Exception(kWhere, "both inputs are required");
    // The order fixes the roles: input 0 is the frame, input 1 the sum, as the index tests below
    // assume.
    addInput(frame);
    addInput(sum);
}

TemporalSubtractFilter::~TemporalSubtractFilter() = default;

int TemporalSubtractFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

PixelFormat TemporalSubtractFilter::outputFormat(const PixelFormat &format) {
    return temporalFloatFormat(format);
}

bool TemporalSubtractFilter::supportsInPlace(int) {
    return true;
}

int TemporalSubtractFilter::imageAccess(int image) {
    // Output and sum are float, the frame is not; inputFormat and outputFormat must say the same.
    return image == ImageAccess::kOutputImage || image == 1 ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

ProgramSource TemporalSubtractFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return temporalProgramSource(ctx.get(), "TemporalSubtract");
}

const char *TemporalSubtractFilter::name() {
    return "TemporalSubtract";
}

PixelFormat TemporalSubtractFilter::inputFormat(const PixelFormat &format, int input) {
    return input == 1 ? temporalFloatFormat(format) : format;
}

void TemporalSubtractFilter::processBand(const Rect &band, std::uintptr_t context) {
    BandArguments a = bandArguments(band, context, kWhere, InputRule::AnyFormat);
    // Throws when there is no input layer to take the format from.
    const FormatSuffix format = temporalDecidingFormat(inputLayers ? inputLayers[0] : nullptr, kWhere);
    const FormatSuffix floats = temporalFloatSuffix(format);
    Kernels::temporalSubtract(format, temporalImage(a.output, floats, kWhere), temporalImage(a.inputs.at(0), format, kWhere),
                              temporalImage(a.inputs.at(1), floats, kWhere), a.band, a.progress);
}

} // namespace Vek::IP
