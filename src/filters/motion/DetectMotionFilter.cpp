/*
 * Gives one node two forms, chosen by multAdd: a plain motion mask of two images, or an
 * accumulation step that folds a frame into a running float sum. The flag steers what the node
 * reports about itself (name, output format, image access, argument list) as well as the kernel
 * that processBand calls, so a switch through setMultAdd changes all of these together. Both forms
 * share limit and the input margin; the weight reaches a kernel only in the second.
 */
#include "filters/motion/DetectMotionFilter.h"

#include "core/Exception.h"
#include "core/FormatTraits.h"
#include "graph/FilterCodes.h"
#include "kernels/motion/DetectMotion.h"

namespace Vek::IP {

DetectMotionFilter::DetectMotionFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, bool multAddMode,
                                       float limitValue, float weight)
    : limit(limitValue), w(weight), multAdd(multAddMode) {
    addInput(in0);
    addInput(in1);
}

DetectMotionFilter::~DetectMotionFilter() = default;

void DetectMotionFilter::setMultAdd(bool on, float weight) {
    w = weight;
    multAdd = on;
}

const char *DetectMotionFilter::name() {
    return multAdd ? "TemporalMultAddDetectMotion" : "detectMotion";
}

// The weight is compared even in the plain mode, where no kernel reads it, so two masks that
// differ only in w count as unequal.
bool DetectMotionFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<DetectMotionFilter *>(&other);
    // Float comparisons: a NaN limit or weight equals nothing, not even itself.
    return o && o->limit == limit && o->multAdd == multAdd && o->w == w;
}

int DetectMotionFilter::fusionKind() {
    return FusionKind::None;
}

PixelFormat DetectMotionFilter::outputFormat(const PixelFormat &inputFormat) {
    if (!multAdd)
        return FilterBase::outputFormat(inputFormat);
    PixelFormat f = inputFormat;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

bool DetectMotionFilter::imagesAlways() {
    return multAdd;
}

// In the multiply-add mode the output and input 1, the running sum, hold floats, while input 0,
// the frame, keeps its layer's own format.
int DetectMotionFilter::imageAccess(int image) {
    if (multAdd && (image == ImageAccess::kOutputImage || image == 1))
        return ImageAccess::Float4;
    return ImageAccess::LayerFormat;
}

void DetectMotionFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    KernelArgument l;
    l.name = "limit";
    l.type = ArgumentType::Float1;
    l.values[0].f = limit;
    arguments.push_back(l);
    if (multAdd) {
        KernelArgument weight;
        weight.name = "w";
        weight.type = ArgumentType::Float1;
        weight.values[0].f = w;
        arguments.push_back(weight);
    }
}

// The 5 x 5 mean reaches two pixels to each side: output columns 10 to 20 call for input columns 8
// to 22.
Rect DetectMotionFilter::inputRegion(const Rect &region, int input) {
    return grownInputRegion(region, Rect{-2, -2, 2, 2}, input);
}

void DetectMotionFilter::processBand(const Rect &band, std::uintptr_t context) {
    if (!multAdd) {
        BandArguments a = bandArguments(band, context, "DetectMotionFilter");
        Kernels::detectMotion(a.output.format, a.output.ref, a.in(0), a.in(1), a.band, a.progress, limit);
        return;
    }
    // The frame may be in any format; the running sum and the output are floats in the
    // frame's channel order. Without a frame the instance only decides the sum's order.
    BandArguments a = bandArguments(band, context, "DetectMotionFilter", InputRule::AnyFormat);
    const FormatSuffix frame = a.inputs.size() > 0 && a.inputs[0].hasPixels() ? a.inputs[0].format : a.output.format;
    const FormatSuffix sumFormat = Kernels::kFormatTraits[int(frame)].floatFormat;
    // A missing or empty running sum passes this test; one that holds pixels must match, because
    // the kernel is told only the frame's format.
    if (a.output.format != sumFormat ||
        (a.inputs.size() > 1 && a.inputs[1].hasPixels() && a.inputs[1].format != sumFormat))
        throw Exception("DetectMotionFilter",
                        "the running sum and the output must be four floats in the frame's channel order");
    Kernels::temporalMultAddDetectMotion(frame, a.output.ref, a.in(0), a.in(1), a.band, a.progress, limit, w);
}

} // namespace Vek::IP
