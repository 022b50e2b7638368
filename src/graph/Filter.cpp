#include "graph/Filter.h"

#include "core/Exception.h"
#include "core/FormatList.h"
#include "graph/BandRunner.h"
#include "graph/HostProgress.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

Filter::Filter() = default;
Filter::~Filter() = default;

void Filter::processCpu(Host &h, Layer *output, Layer *const *inputs) {
    host = &h;
    outputLayer = output;
    inputLayers = inputs;
    inputCount = inputs ? this->inputs.size() : 0;
    runRowBands();
}

void Filter::runRowBands() {
    const Rect d = outputLayer->dataRect();
    auto body = [this, d](int index, int count, std::uintptr_t context) {
        processBand(rowBand(d, std::uint64_t(index), std::uint64_t(count)), context);
    };
    runBands(*host, body);
}

KernelImage kernelImageOf(const Layer &layer, const char *where) {
    if (!layer.isValid() || !layer.data())
        throw Exception(where, "layer has no CPU pixel memory");
    KernelImage k;
    k.format = requireFormat(layer, where);
    // Kernels step by the format's pixel size; a layer whose pixels are of another size
    // would be read or written past its rows.
    if (layer.pixelBytes() != layer.bitDepth() / 2)
        throw Exception(where, "pixel size does not match the bit depth");
    k.ref = imageRefOf(layer);
    k.pixelBytes = layer.pixelBytes();
    return k;
}

BandArguments Filter::bandArguments(const Rect &band, std::uintptr_t context, const char *where, InputRule rule) const {
    if (!outputLayer)
        throw Exception(where, "no output layer");
    BandArguments a{kernelImageOf(*outputLayer, where), {}, band, Vek::Image::HostProgress(host, context)};
    a.inputs.resize(inputLayers ? inputCount : 0);
    for (std::size_t i = 0; i < a.inputs.size(); ++i) {
        const Layer *input = inputLayers[i];
        // Nothing to read: the kernel reads the input as zero.
        if (!input || !input->isValid() || !input->dataRect().hasPixels())
            continue;
        // Pixels without CPU memory (a texture) would silently read as zero: refused.
        if (!input->data())
            throw Exception(where, "input has no CPU pixel memory");
        switch (rule) {
        case InputRule::SamePixelSize:
            // Samples are copied as stored, so both images must hold pixels of one size.
            if (input->pixelBytes() != a.output.pixelBytes)
                throw Exception(where, "input and output differ in pixel size");
            a.inputs[i].ref = imageRefOf(*input);
            a.inputs[i].format = a.output.format;
            a.inputs[i].pixelBytes = input->pixelBytes();
            break;
        case InputRule::SameFormat:
            a.inputs[i] = kernelImageOf(*input, where);
            if (a.inputs[i].format != a.output.format || a.inputs[i].pixelBytes != a.output.pixelBytes)
                throw Exception(where, std::string("input in ") + formatSuffixName(a.inputs[i].format) +
                                           " and output in " + formatSuffixName(a.output.format) +
                                           " differ in pixel format");
            break;
        case InputRule::AnyFormat:
            a.inputs[i] = kernelImageOf(*input, where);
            break;
        }
    }
    return a;
}

} // namespace Vek::IP
