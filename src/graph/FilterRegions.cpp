#include <string>

#include "core/Exception.h"
#include "graph/FilterBase.h"

namespace Vek::IP {

namespace {

// Bit depth of a sample type for allocation: 8, 8, 16, 16, 16, 32; 0 for anything else.
int typeDepth(std::int32_t type) {
    static constexpr int depths[] = {8, 8, 16, 16, 16, 32};
    return type >= 0 && type < 6 ? depths[type] : 0;
}

} // namespace

// ---- Bounds ------------------------------------------------------------------------------

Rect FilterBase::bounds() {
    return inputs.empty() ? Rect::infinite() : inputs[0]->bounds();
}

std::string FilterBase::boundsExpression() {
    return inputs.empty() ? "infinite" : "bounds1";
}

Rect FilterBase::inputRegion(const Rect &region, int) {
    return region;
}

// ---- Formats -----------------------------------------------------------------------------

PixelFormat FilterBase::format() {
    if (formatSource)
        return outputFormat(formatSource->format());
    if (!inputs.empty() && inputs[0])
        return outputFormat(inputs[0]->format());
    return outputFormat(storedFormat);
}

PixelFormat FilterBase::outputFormat(const PixelFormat &inputFormat) {
    return formatSource ? formatSource->format() : inputFormat;
}

PixelFormat FilterBase::inputFormat(const PixelFormat &format, int) {
    return format;
}

bool FilterBase::formatOk(const PixelFormat &format) {
    // A node without inputs and without an image of its own is a generator: it makes
    // whatever format it is asked for.
    if (inputs.empty() && !leafLayer())
        return true;
    if (formatSource)
        return formatSource->formatOk(format);
    if (!inputs.empty() && inputs[0])
        return inputs[0]->formatOk(format);
    return false;
}

void FilterBase::setFormat(const PixelFormat &format) {
    storedFormat = format;
    if (!inputs.empty() && !formatOk(format))
        storedFormat = this->format();
}

// ---- Planning ----------------------------------------------------------------------------

void FilterBase::requestRegion(const Rect &region, const PixelFormat &format) {
    cachedOutput.clear();
    cacheUses = 0;
    setFormat(format);
    if (!region.hasPixels())
        return;
    if (requestedRegion.hasPixels() && (requestedRegion.isInfinite() || requestedRegion.contains(region)))
        return;
    if (!requestedRegion.hasPixels())
        requestedRegion = region;
    else if (!requestedRegion.isInfinite())
        requestedRegion = Rect::unite(requestedRegion, region);
    renderRegion = requestedRegion;
    // Each input is asked for what the whole accumulated region needs: a request that
    // only covered the new part would leave the input short for the earlier consumers.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Ptr in = inputs[i];
        const int index = static_cast<int>(i);
        in->requestRegion(inputRegion(requestedRegion, index), inputFormat(storedFormat, index));
    }
}

void FilterBase::planRegion(Host &host, const Rect &region, const PixelFormat &format) {
    Ptr top;
    {
        Ptr root = makeRoot();
        root->addInput(shared_from_this());
        optimiseGraph(root);
        expandGraph(root, host, nullptr, nullptr);
        pruneConsumers(root);
        optimiseGraph(root);
        pruneConsumers(root);
        top = root->inputs.at(0);
    }
    top->requestRegion(region, format);
}

void FilterBase::checkInputRegion(const Rect &available, const Rect &needed) {
    if (available.isInfinite() || available.contains(needed))
        return;
    throw Vek::Exception(std::string("Input region mismatch."));
}

void FilterBase::checkInputs(const std::vector<LayerPair> &inputPairs, bool gpu) {
    if (inputPairs.size() != inputs.size())
        throw Vek::Exception(std::string("Missing inputs."));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const LayerPair &pair = inputPairs[i];
        Rect available;
        if (gpu) {
            if (!pair.gpu)
                throw Vek::Exception(std::string("Missing input."));
            available = pair.gpu->dataRect;
        } else {
            if (!pair.cpu)
                throw Vek::Exception(std::string("Missing input."));
            available = pair.cpu->dataRect();
        }
        checkInputRegion(available, inputs[i]->renderRegion);
    }
}

// ---- Allocation ----------------------------------------------------------------------------

void FilterBase::allocateOutput(Layer &layer, const Layer *like, const PixelFormat &format, const Rect &region) {
    if (!region.hasPixels())
        return;
    const int channels = static_cast<int>(format.channels);
    if (format.channels == 1 && format.type == SampleType::Float) {
        // A one-channel float image lives in a four-channel 8-bit layer: 4 bytes per
        // pixel, like one 32-bit float.
        layer.allocate(region, 8, 4);
    } else if (format.type == SampleType::Half) {
        // A host's 16-bit frames hold unsigned samples that every layer-format kernel reads
        // as white 65535, so images that keep the layer format stay in it: a float image
        // here would pair a float output with a 16-bit input in nodes that keep their
        // input's format (unmultiply, copy-alpha, motion mask, warp), which no kernel does.
        if (like && like->bitDepth() == 16)
            layer.allocateLike(*like, region);
        else
            layer.allocate(region, 16, channels);
    } else if (like) {
        layer.allocateLike(*like, region);
    } else {
        static constexpr int depths[] = {8, 8, 16, 16, 0, 32};
        const int depth = format.type >= 0 && format.type < 6 ? depths[format.type] : 0;
        layer.allocate(region, depth, channels);
    }
}

void FilterBase::allocateOutputByFormat(Layer &layer, const Layer *like, const Rect &region) {
    const PixelFormat f = format();
    if (region.hasPixels()) {
        const int channels = static_cast<int>(f.channels);
        // A 16-bit host format (type 4) stays 16-bit, as allocateOutput explains.
        if (like && like->bitDepth() == typeDepth(f.type) && like->channels() == f.channels) {
            layer.allocateLike(*like, region);
        } else if (f.type == SampleType::Float && f.channels == 1) {
            layer.allocate(region, 8, 4);
        } else {
            layer.allocate(region, typeDepth(f.type), channels);
        }
    }
    layer.bounds() = bounds();
}

} // namespace Vek::IP
