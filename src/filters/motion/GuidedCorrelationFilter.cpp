/*
 * Multiplies images pixel by pixel on the CPU, in a form picked by the number of inputs. The
 * constructor attaches two, which gives the direct product; the product of two differences needs
 * four inputs attached. processBand settles the count, checks that the layers agree in layout,
 * collects a reference to each and calls the matching kernel. The name follows the same test on
 * the count, so it changes when inputs are added.
 */
#include "filters/motion/GuidedCorrelationFilter.h"

#include "core/Exception.h"
#include "core/ImageRef.h"
#include "core/PixelFormat.h"
#include "core/Progress.h"
#include "graph/HostProgress.h"
#include "graph/LayerFormat.h"
#include "kernels/guided/GuidedCorrelation.h"

namespace Vek::IP {

GuidedCorrelationFilter::GuidedCorrelationFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1) {
    addInput(in0);
    addInput(in1);
}

GuidedCorrelationFilter::~GuidedCorrelationFilter() = default;

int GuidedCorrelationFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

PixelFormat GuidedCorrelationFilter::outputFormat(const PixelFormat &format) {
    PixelFormat f = format;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

// Each output pixel depends only on the input pixels at its own position, read before it
// is written.
bool GuidedCorrelationFilter::supportsInPlace(int input) {
    return input == 0;
}

bool GuidedCorrelationFilter::imagesAlways() {
    return false;
}

const char *GuidedCorrelationFilter::name() {
    return inputs.size() == 2 ? "guidedCorrelationFilter2" : "guidedCorrelationFilter";
}

void GuidedCorrelationFilter::processBand(const Rect &band, std::uintptr_t context) {
    // Any count other than two is treated as the four-input form, so one or three inputs fail the
    // next test and throw, and inputs past the fourth are not read.
    const std::size_t count = inputs.size() == 2 ? 2 : 4;
    if (!inputLayers || inputs.size() < count)
        throw Exception("GuidedCorrelationFilter", "needs two or four inputs");
    const auto format = selectFormat(*inputLayers[0]);
    if (!format)
        return; // no instance for this depth: the band stays unwritten
    const Layer &out = *outputLayer;
    // Four channels of 32 bits make 16 bytes a pixel.
    if (out.bitDepth() != 32 || out.pixelBytes() != 16)
        throw Exception("GuidedCorrelationFilter", "the output must be four-channel float");
    // Every input is read in input 0's layout, so each must have it.
    for (std::size_t i = 1; i < count; ++i)
        if (selectFormat(*inputLayers[i]) != format || inputLayers[i]->pixelBytes() != inputLayers[0]->pixelBytes())
            throw Exception("GuidedCorrelationFilter", "inputs differ in pixel format");
    // An input layer without data leaves its slot as a default ImageRef; the kernel is still
    // called with it.
    ImageRef refs[4];
    for (std::size_t i = 0; i < count; ++i)
        if (inputLayers[i]->data())
            refs[i] = imageRefOf(*inputLayers[i]);
    Vek::Image::HostProgress progress(host, context);
    if (count == 2)
        Kernels::guidedCorrelation2(*format, imageRefOf(out), refs[0], refs[1], band, progress);
    else
        Kernels::guidedCorrelation(*format, imageRefOf(out), refs[0], refs[1], refs[2], refs[3], band, progress);
}

} // namespace Vek::IP
