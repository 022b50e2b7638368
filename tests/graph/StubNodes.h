#pragma once

// Small nodes for the render tests: a leaf over a test layer, and a pixel-wise filter whose
// bands do simple arithmetic (out = bias + sum of weight x input, channel by channel) on
// 8-bit or float layers, counting how often it is processed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/PixelFormat.h"
#include "graph/Filter.h"
#include "graph/FilterBase.h"
#include "graph/Fusion.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"

namespace Vek::Test {

using Vek::IP::FilterBase;
using Vek::IP::Layer;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// Reads channel c of pixel (x, y) as a float in [0, 1] for 8-bit layers; 0 outside the
// layer's data rectangle.
inline float loadSample(const Layer &layer, std::int64_t x, std::int64_t y, int c) {
    if (!layer.isValid() || !layer.data() || !layer.dataRect().contains(Rect{int(x), int(y), int(x) + 1, int(y) + 1}))
        return 0.0f;
    const std::uint8_t *p = layer.pixelAddress(x, y);
    if (layer.bitDepth() == 32)
        return reinterpret_cast<const float *>(p)[c];
    return p[c] / 255.0f;
}

inline void storeSample(Layer &layer, std::int64_t x, std::int64_t y, int c, float v) {
    std::uint8_t *p = layer.pixelAddress(x, y);
    if (layer.bitDepth() == 32)
        reinterpret_cast<float *>(p)[c] = v;
    else
        p[c] = std::uint8_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// A leaf over a layer it does not own. `reportedBounds` lets a test make the leaf claim
// another extent than its layer has (a neighbour frame of another size than planned).
class TestLeaf final : public FilterBase {
public:
    explicit TestLeaf(std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {}
    std::optional<Rect> reportedBounds;

    unsigned passCount() override { return 0; }
    const char *name() override { return "testLeaf"; }
    bool isLeaf() override { return true; }
    Layer *leafLayer() override { return layer_.get(); }
    Rect bounds() override { return reportedBounds ? *reportedBounds : layer_->bounds(); }
    PixelFormat format() override { return pixelFormatOf(*layer_); }
    void setFormat(const PixelFormat &) override { storedFormat = pixelFormatOf(*layer_); }
    bool formatOk(const PixelFormat &) override { return false; }
    bool equals(FilterBase &other) override { return &other == this; }
    void processCpu(Vek::IP::Host &, Layer *output, Layer *const *) override {
        if (output->data() != layer_->data())
            output->copyOverlap(*layer_);
    }

private:
    std::shared_ptr<Layer> layer_;
};

// Pixel-wise filter: out = bias + sum_i weight * in_i, per channel.
class PixelNode : public Vek::IP::Filter {
public:
    PixelNode(std::string name, std::vector<FilterBase::Ptr> ins, float weight = 1.0f, float bias = 0.0f)
        : weight(weight), bias(bias), name_(std::move(name)) {
        for (auto &in : ins)
            addInput(in);
    }

    float weight;
    float bias;
    int kind = 3;
    bool inPlace = true;
    std::optional<PixelFormat> producesFormat;       // e.g. float output from 8-bit input
    std::function<bool(const std::string &)> accept; // acceptsChain answer; default yes
    std::vector<std::string> askedChains;
    std::string fusedKernel;                                  // chain name this node's fuseCpu recognises
    std::function<void(const Rect &, std::uintptr_t)> onBand; // test hook run in every band
    std::function<void()> onEstimate;                         // test hook run when fusion asks for extra GPU memory
    std::function<void()> onFuseCpu;                          // test hook run when fusion asks for a CPU kernel
    std::atomic<int> processed{0};
    std::atomic<int> processedFused{0};

    const char *name() override { return name_.c_str(); }
    bool equals(FilterBase &other) override { return &other == this; }
    int fusionKind() override { return kind; }
    bool supportsInPlace(int) override { return inPlace; }
    PixelFormat outputFormat(const PixelFormat &in) override { return producesFormat ? *producesFormat : in; }
    bool acceptsChain(const Vek::IP::GPGPUContext *, const Vek::IP::ChainShape &chain) override {
        askedChains.push_back(chain.name);
        return accept ? accept(chain.name) : true;
    }
    std::uint64_t extraGpuMemory(const Vek::IP::GPGPUContext *, const Rect &, const PixelFormat &) override {
        if (onEstimate)
            onEstimate();
        return 0;
    }
    bool fuseCpu(Vek::IP::Host &, const PixelFormat &, const Vek::IP::ChainShape &chain) override {
        if (onFuseCpu)
            onFuseCpu();
        return !fusedKernel.empty() && chain.name == fusedKernel;
    }

    void processCpu(Vek::IP::Host &host, Layer *output, Layer *const *inputs) override {
        ++processed;
        Filter::processCpu(host, output, inputs);
    }

    // The fused form evaluates the whole run per pixel from the chain inputs.
    void processCpuFused(Vek::IP::Host &host, Layer *output, Layer *const *inputs) override {
        ++processedFused;
        fusedEval_ = true;
        Filter::processCpu(host, output, inputs);
        fusedEval_ = false;
    }

    void processBand(const Rect &band, std::uintptr_t context) override {
        if (onBand)
            onBand(band, context);
        const Rect d = outputLayer->dataRect();
        for (std::int64_t y = band.y0; y < band.y1; ++y)
            for (std::int64_t x = d.x0; x < d.x1; ++x) {
                float v[4];
                for (int c = 0; c < 4; ++c)
                    v[c] = fusedEval_ ? evalMember(this, x, y, c) : evalOwn(x, y, c);
                for (int c = 0; c < 4; ++c)
                    storeSample(*outputLayer, x, y, c, v[c]);
            }
    }

private:
    float evalOwn(std::int64_t x, std::int64_t y, int c) const {
        float v = bias;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            v += weight * loadSample(*inputLayers[i], x, y, c);
        return v;
    }

    // Members read their inputs from before the fusion; anything else is a chain input.
    float evalMember(FilterBase *node, std::int64_t x, std::int64_t y, int c) const {
        for (std::size_t j = 0; j < inputs.size(); ++j)
            if (inputs[j].get() == node && node != this)
                return loadSample(*inputLayers[j], x, y, c);
        auto *p = dynamic_cast<PixelNode *>(node);
        float v = p->bias;
        for (auto &in : p->memberInputs)
            v += p->weight * evalMember(in.get(), x, y, c);
        return v;
    }

    std::string name_;
    bool fusedEval_ = false;
};

} // namespace Vek::Test
