#pragma once

// Small stub nodes for graph tests and a minimal recursive renderer that follows the
// consumer protocol of output caching (fetch, render inputs, store, consumer hooks).

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "graph/FilterBase.h"

namespace Vek::Test {

using Vek::IP::FilterBase;
using Vek::IP::Layer;
using Vek::IP::LayerPair;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// A configurable node. Behaviour left unset is the base class's.
class Stub : public FilterBase {
public:
    explicit Stub(std::string n = "stub", int p = 0) : label(std::move(n)), param(p) {}

    std::string label;
    int param = 0;                                  // compared by equals
    int identity = -1;                              // identityInput
    int margin = 0;                                 // inputRegion grows the region by it
    std::vector<Rect> regionPerInput;               // inputRegion by index, when set
    std::function<int(Stub &, const Ptr &)> absorb; // absorbInput
    std::function<void(Stub &)> onExpand;           // expand
    int absorbAsked = 0;
    int expansions = 0;
    int requests = 0; // requestRegion calls that reached the inputs
    int renders = 0;  // processCpu calls

    const char *name() override { return label.c_str(); }
    bool equals(FilterBase &other) override {
        auto *o = dynamic_cast<Stub *>(&other);
        return o && sameType(other) && o->param == param;
    }
    int identityInput() override { return identity; }
    int absorbInput(const Ptr &input) override {
        ++absorbAsked;
        return absorb ? absorb(*this, input) : 0;
    }
    void expand(Vek::IP::Host &, const ContextPtr &, const PixelFormat *) override {
        ++expansions;
        if (onExpand)
            onExpand(*this);
    }
    Rect inputRegion(const Rect &region, int input) override {
        if (std::size_t(input) < regionPerInput.size())
            return regionPerInput[std::size_t(input)];
        if (margin == 0 || !region.hasPixels() || region.isInfinite())
            return region;
        return Rect{region.x0 - margin, region.y0 - margin, region.x1 + margin, region.y1 + margin};
    }
    void requestRegion(const Rect &region, const PixelFormat &format) override {
        const Rect before = requestedRegion;
        FilterBase::requestRegion(region, format);
        if (requestedRegion != before)
            ++requests;
    }
    void processCpu(Vek::IP::Host &, Layer *, Layer *const *) override { ++renders; }
};

template <class T = Stub, class... A> std::shared_ptr<T> make(std::initializer_list<FilterBase::Ptr> ins, A &&...args) {
    auto n = std::make_shared<T>(std::forward<A>(args)...);
    for (const auto &in : ins)
        n->addInput(in);
    return n;
}

// Renders node into out following the caching protocol: a cached output is taken, else
// the inputs render first (with the consumer hooks around), the output is allocated over
// the requested region and offered to the cache.
inline void renderNode(FilterBase &node, Vek::IP::Host &host, LayerPair &out, bool &flag) {
    flag = true;
    if (node.fetchCached(out, flag))
        return;
    std::vector<LayerPair> results(node.inputs.size());
    for (auto &in : node.inputs)
        in->consumerStarting();
    std::vector<Layer *> layers;
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        results[i].cpu = std::make_shared<Layer>(host);
        bool g = true;
        auto in = node.inputs[i];
        renderNode(*in, host, results[i], g);
        layers.push_back(results[i].cpu.get());
    }
    if (!out.cpu)
        out.cpu = std::make_shared<Layer>(host);
    if (!out.cpu->data())
        node.allocateOutputByFormat(*out.cpu, nullptr, node.requestedRegion);
    node.checkInputs(results, false);
    node.processCpu(host, out.cpu.get(), layers.empty() ? nullptr : layers.data());
    node.storeCached(out, flag);
    for (auto &in : node.inputs)
        in->consumerDone();
}

} // namespace Vek::Test
