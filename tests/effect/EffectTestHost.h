#pragma once

// An in-process host bridge for the effect's tests: the bridge's virtual interface over
// the graph's test host, a parameter store that records enabled states and can report
// its own writes back as a host does, and a clip that delivers frames by time.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "effect/DeflickerPlugin.h"
#include "effect/FrameRequest.h"
#include "effect/Parameters.h"
#include "graph/HostFrameList.h"
#include "support/TestHost.h"

namespace Vek::Test {

// A store that remembers setEnabled and, when `echo` is set, calls it for every value
// written through a setter, from inside the write, as a host that reports programmatic
// changes does.
class RecordingStore : public Vek::Host::Param::Parameters {
public:
    std::vector<int> enabled; // per index: -1 never set, else 0 or 1
    std::function<void(int)> echo;
    std::vector<int> writes;

    void setEnabled(bool on, int index) override {
        if (enabled.size() < records.size())
            enabled.resize(records.size(), -1);
        enabled.at(std::size_t(index)) = on ? 1 : 0;
    }
    void setFloat(double v, int index) override {
        Parameters::setFloat(v, index);
        wrote(index);
    }
    void setInt(std::int32_t v, int index) override {
        Parameters::setInt(v, index);
        wrote(index);
    }
    void setBool(bool v, int index) override {
        Parameters::setBool(v, index);
        wrote(index);
    }

private:
    void wrote(int index) {
        writes.push_back(index);
        if (echo)
            echo(index);
    }
};

class EffectHostBridge : public TestHostBridge {
public:
    using LayerType = TestHostLayer;
    using BufferType = TestHostBuffer;
    using Store = Vek::Host::Param::Parameters;
    struct FrameInfo {
        double time = 0.0;
        int width = 1920;
        int height = 1080;
    };

    EffectHostBridge() : TestHostBridge(4) {}
    virtual ~EffectHostBridge() = default;

    virtual void showAbout() {}
    virtual void frameSetup(bool *hardware, bool *software, FrameInfo) {
        *hardware = false;
        *software = true;
    }
    virtual void frameSetupDefault(bool *hardware, bool *software) { frameSetup(hardware, software, FrameInfo{}); }
    virtual Store *newParameters() {
        ++storesMade;
        return new RecordingStore();
    }
    virtual void defineParameters(Store &) = 0;
    virtual void renderPreparation(Store &, const Rect &) {}
    virtual void preRenderHook(Store &, const Rect &) {}
    virtual void renderFrame(Store &, LayerType *, LayerType *, LayerType *, LayerType **) = 0;
    virtual void render(Store &store, LayerType *input, LayerType *output, LayerType *third, LayerType **frames,
                        Vek::IP::HostFrameList *) {
        const Rect region = output ? output->dataRect : Rect{0, 0, 0, 0};
        renderPreparation(store, region);
        preRenderHook(store, region);
        renderFrame(store, input, output, third, frames);
    }
    virtual void fetchAndRender(Store &store, LayerType *input, LayerType *output, LayerType *third, LayerType **frames,
                                Vek::IP::HostFrameList *list) {
        if (list)
            for (std::size_t i = 0; i < list->size(); ++i)
                list->fetch(i);
        render(store, input, output, third, frames, list);
    }
    virtual void framesNeeded(Store &, std::vector<Vek::Host::FrameRequest> &) {}
    virtual Rect inputRegions(Store &, const Rect &region, const Rect &, const std::vector<Vek::Host::FrameRequest> &,
                              std::vector<Vek::Host::FrameRequest> &) {
        return region;
    }
    virtual const char *productName() = 0;
    virtual const char *productDescription() = 0;
    virtual const char *versionString() { return nullptr; }
    virtual void versionNumbers(std::int32_t *) {}
    virtual const char *productId() { return nullptr; }
    virtual const char *downloadSuffix() { return "_FX3"; }
    virtual bool usesHostTextures() { return false; }
    virtual bool gpuAvailable() { return false; }
    virtual bool parameterChangeGate() { return false; }
    virtual void parameterChanged(Store &, int) {}

    void renderScale(float &x, float &y) const {
        x = renderScaleX();
        y = renderScaleY();
    }
    std::uint64_t gpuDeviceWord() const { return deviceWord; }

    std::uint64_t deviceWord = 0;
    int storesMade = 0;
};

using TestPlugin = Vek::Effect::DeflickerPlugin<EffectHostBridge>;

// Frames of a clip as a host delivers them for one render: the list holds the offsets
// the effect asked for; a fetch copies the frame at (current + offset) into a fresh host
// image, or delivers an image-less layer for a time outside the clip.
class EffectClip final : public Vek::IP::HostFrameList {
public:
    EffectClip(TestHostBridge &bridge, std::vector<std::shared_ptr<TestHostLayer>> frames, std::size_t current,
               const std::vector<Vek::Host::FrameRequest> &requests)
        : bridge_(&bridge), clip_(std::move(frames)), current_(current) {
        for (const auto &r : requests)
            offsets_.push_back(static_cast<long>(r.offset));
        fetched_.resize(offsets_.size());
        fetchCount.assign(offsets_.size(), 0);
    }

    std::size_t size() const override { return offsets_.size(); }
    const Vek::IP::HostLayerBase *frame(std::size_t p) const override { return fetched_.at(p).get(); }
    void fetch(std::size_t p) override {
        if (fetched_.at(p))
            return;
        ++fetchCount[p];
        auto layer = std::make_unique<TestHostLayer>(bridge_);
        const long t = long(current_) + offsets_[p];
        if (t >= 0 && t < long(clip_.size())) {
            const TestHostLayer &src = *clip_[std::size_t(t)];
            LayerStyle style = src.image()->style;
            layer->allocateRect(src.dataRect, src.depth(), style);
            layer->copyOverlap(src);
        }
        fetched_[p] = std::move(layer);
    }
    void release(std::size_t p) override { fetched_.at(p).reset(); }

    // The frames fetched before the render, as an array by position.
    std::vector<TestHostLayer *> array() {
        std::vector<TestHostLayer *> out;
        for (auto &f : fetched_)
            out.push_back(f.get());
        return out;
    }

    std::vector<int> fetchCount;

private:
    TestHostBridge *bridge_;
    std::vector<std::shared_ptr<TestHostLayer>> clip_;
    std::size_t current_;
    std::vector<long> offsets_;
    std::vector<std::unique_ptr<TestHostLayer>> fetched_;
};

} // namespace Vek::Test
