/*
 * Adds a weighted difference of two inputs to a third, using one of four kernels chosen by two
 * settings fixed at construction: a threshold below 1, and division by alpha. name() makes that
 * choice for the GPU and processBand repeats it for the CPU, so a new variant has to be added to
 * both. The third input is float whatever the layer format, and inputFormat, imageAccess and
 * processBand must agree on that.
 */
#include "filters/temporal/AddHighPassFilter.h"

#include <algorithm>

#include "core/Exception.h"
#include "filters/temporal/TemporalCommon.h"
#include "kernels/highpass/HighPass.h"

namespace Vek::IP {

namespace {
const char *const kWhere = "AddHighPassFilter";
}

AddHighPassFilter::AddHighPassFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1,
                                     const FilterBase::Ptr &in2, float threshold, bool unmultiply)
    : threshold_(threshold), unmultiply_(unmultiply) {
    if (!in0 || !in1 || !in2)
        throw Exception(kWhere, "all three inputs are required");
    // The order matters: later methods pick the float input by its index, 2.
    addInput(in0);
    addInput(in1);
    addInput(in2);
}

AddHighPassFilter::~AddHighPassFilter() = default;

float AddHighPassFilter::gpuWeightConstant() const {
    // A threshold of 0.5 gives -0.5 / 0.25 = -2. The floor keeps a threshold of 0 from dividing by
    // zero and gives -500 instead.
    return -0.5f / std::max(threshold_ * threshold_, 0.001f);
}

bool AddHighPassFilter::equals(FilterBase &other) {
    auto *o = dynamic_cast<AddHighPassFilter *>(&other);
    // A NaN threshold compares unequal even to itself, so such a node equals no other.
    return sameType(other) && o && o->threshold_ == threshold_ && o->unmultiply_ == unmultiply_;
}

int AddHighPassFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

bool AddHighPassFilter::supportsInPlace(int) {
    return true;
}

int AddHighPassFilter::imageAccess(int image) {
    return image == 2 ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

ProgramSource AddHighPassFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    return temporalProgramSource(ctx.get(), name());
}

void AddHighPassFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    // The GPU argument carries the derived constant under the name "threshold", while the CPU
    // kernels take the raw threshold. The plain variants get no argument.
    if (thresholded())
        arguments.push_back(floatKernelArgument("threshold", gpuWeightConstant()));
}

const char *AddHighPassFilter::name() {
    // programSource passes this string on as the kernel to use, so it is more than a label.
    if (unmultiply_)
        return thresholded() ? "AddHighPassThresholdN" : "AddHighPassN";
    return thresholded() ? "AddHighPassThreshold" : "AddHighPass";
}

PixelFormat AddHighPassFilter::inputFormat(const PixelFormat &format, int input) {
    return input == 2 ? temporalFloatFormat(format) : format;
}

void AddHighPassFilter::processBand(const Rect &band, std::uintptr_t context) {
    // No single format fits all the inputs, so AnyFormat is used here and each temporalImage call
    // below names the format its input needs.
    BandArguments a = bandArguments(band, context, kWhere, InputRule::AnyFormat);
    // The output's format decides the instance; in0 and in1 must be in it.
    const FormatSuffix format = a.output.format;
    const ImageRef in0 = temporalImage(a.inputs.at(0), format, kWhere);
    const ImageRef in1 = temporalImage(a.inputs.at(1), format, kWhere);
    const ImageRef in2 = temporalImage(a.inputs.at(2), temporalFloatSuffix(format), kWhere);
    if (unmultiply_) {
        if (thresholded())
            Kernels::addHighPassThresholdN(format, a.output.ref, in0, in1, in2, a.band, a.progress, threshold_);
        else
            Kernels::addHighPassN(format, a.output.ref, in0, in1, in2, a.band, a.progress);
    } else {
        if (thresholded())
            Kernels::addHighPassThreshold(format, a.output.ref, in0, in1, in2, a.band, a.progress, threshold_);
        else
            Kernels::addHighPass(format, a.output.ref, in0, in1, in2, a.band, a.progress);
    }
}

} // namespace Vek::IP
