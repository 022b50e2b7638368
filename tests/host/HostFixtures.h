/*
 * Puts a real FX::Host between a recording API manager and test-controlled callbacks, so that a
 * test can drive the host object and look at what it asked for. A test fills the plug-in's public
 * vectors, flags and callbacks, then calls the FX::Host methods, which come back through the
 * overrides here to read them. What the base reports is kept for the test to compare. Bound owns
 * the three objects and binds them on construction.
 */
#pragma once

// A principal object and a plug-in object over the host object, for the host bridge's
// tests: records, renders and frame lists are whatever the test says.

#include <functional>
#include <mutex>
#include <vector>

#include "effect/FrameRequest.h"
#include "effect/ParameterRecord.h"
#include "fxplug/Runtime.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/Layer.h"
#include "host/fxplug/Parameters.h"
#include "testing/RecordingAPIManager.h"

namespace Vek::Test {

namespace FX = Vek::Host::FxPlug;
namespace P = Vek::Host::Param;

// Answers the selectors the host object sends back to its principal.
class TestPrincipal final : public FX::PluginProtocol {
public:
    bool variesOverTime() override { return false; }
    bool addParameters() override { return false; }
    bool getOutputWidth(std::uint32_t *, std::uint32_t *, const Fx::FxImageInfo &, const Fx::FxRenderInfo &) override {
        return true;
    }
    bool frameSetup(const Fx::FxRenderInfo &, const Fx::FxImageInfo &, bool *, bool *) override { return true; }
    bool frameCleanup() override { return true; }
    Fx::NSObject *createViewForParm(std::uint32_t) override { return nullptr; }
    bool parameterChanged(std::uint32_t) override { return true; }
    bool finishInitialSetup(std::shared_ptr<Fx::NSError> *) override { return true; }
    std::shared_ptr<Fx::NSDictionary> properties() override { return nullptr; }
    std::uint32_t numberOfFramesToScheduleAtRenderTime(double) override { return 0; }
    void schedule(std::uint32_t, double *, double) override {}
    bool renderOutput(Fx::FxImage *, Fx::FxImage *, const Fx::FxRenderInfo &) override { return false; }
    void destroyAllWindows() override {}

    // The host object sends onThread: with a dictionary as its argument; any other object becomes
    // null through the dynamic_cast. Without a closer, stopModalDialog: goes on to the base class
    // like an unknown selector.
    void performSelector(Fx::Selector s, Fx::NSObject *argument) override {
        if (s == Fx::sel("onThread:"))
            return FX::Host::threadEntry(dynamic_cast<Fx::NSDictionary *>(argument));
        if (s == Fx::sel("stopModalDialog:") && closer)
            return closer();
        return Fx::NSObject::performSelector(s, argument);
    }
    bool respondsToSelector(Fx::Selector s) const override {
        return s == Fx::sel("onThread:") || s == Fx::sel("stopModalDialog:");
    }

    Fx::NSWindow *getModalDialog() override {
        std::lock_guard lock(mutex_);
        return dialog_;
    }
    void setModalDialog(Fx::NSWindow *w) override {
        std::lock_guard lock(mutex_);
        dialog_ = w;
    }
    // Reads and clears the pointer under one lock, so of two threads taking the same dialog one
    // gets it and the other gets null.
    Fx::NSWindow *takeModalDialog() override {
        std::lock_guard lock(mutex_);
        return std::exchange(dialog_, nullptr);
    }

    std::function<void()> closer; // what the OK button's action does

private:
    std::mutex mutex_;
    Fx::NSWindow *dialog_ = nullptr;
};

// The host object with the effect's part supplied by the test.
class TestPlugin : public FX::Host {
public:
    // Assigns instead of appending, so defining into the same store again does not double the
    // records.
    void defineParameters(Store &store) override { store.records = records; }
    // Without a callback the render succeeds and draws nothing. The extra layer is not passed on.
    void renderFrame(Store &store, FX::Layer *input, FX::Layer *output, FX::Layer *extra, FX::Layer **frames) override {
        if (onRender)
            onRender(store, input, output, frames);
    }
    // Appends, so requests already in the vector stay in front.
    void framesNeeded(Store &store, std::vector<Vek::Host::FrameRequest> &requests) override {
        requests.insert(requests.end(), needed.begin(), needed.end());
    }
    const char *productName() override { return "Test"; }
    const char *productDescription() override { return "Test effect"; }
    bool parameterChangeGate() override { return gate; }
    void parameterChanged(Store &, int index) override { changed.push_back(index); }
    bool usesHostTextures() override { return textures; }

    std::vector<P::ParameterRecord> records;
    std::vector<Vek::Host::FrameRequest> needed;
    std::function<void(Store &, FX::Layer *, FX::Layer *, FX::Layer **)> onRender;
    // Indexes in the order the host object reported them.
    std::vector<int> changed;
    bool gate = true;
    bool textures = false;
};

inline P::ParameterRecord record(std::int32_t type, const std::string &label, std::uint32_t flags = 0) {
    P::ParameterRecord r;
    r.type = type;
    r.label = label;
    r.flags = flags;
    return r;
}

// The limits of the value and of the slider are separate: with 0, 200, 0, 100 the slider ends at
// 100 while the parameter goes to 200.
inline P::ParameterRecord floatRecord(const std::string &label, double def, double lo, double hi, double slo,
                                      double shi, std::uint32_t flags = 0) {
    P::ParameterRecord r = record(P::kFloatSlider, label, flags);
    r.value = r.defaultValue = P::ValueBlock::ofFloat(def);
    r.rangeMin = P::ValueBlock::ofFloat(lo);
    r.rangeMax = P::ValueBlock::ofFloat(hi);
    r.sliderMin = P::ValueBlock::ofFloat(slo);
    r.sliderMax = P::ValueBlock::ofFloat(shi);
    return r;
}

// The slider spans the whole parameter range. The type is an argument because popups are integer
// records too.
inline P::ParameterRecord intRecord(std::int32_t type, const std::string &label, std::int32_t def, std::int32_t lo,
                                    std::int32_t hi, std::uint32_t flags = 0) {
    P::ParameterRecord r = record(type, label, flags);
    r.value = r.defaultValue = P::ValueBlock::ofInt(def);
    r.rangeMin = r.sliderMin = P::ValueBlock::ofInt(lo);
    r.rangeMax = r.sliderMax = P::ValueBlock::ofInt(hi);
    return r;
}

// A plug-in object bound to a recording host.
struct Bound {
    // Members are destroyed in reverse order, so the plug-in goes before the host and principal
    // whose addresses it was given.
    Fx::Testing::RecordingAPIManager host;
    TestPrincipal principal;
    TestPlugin plugin;

    Bound() { plugin.bind(&host, &principal); }
    // For tests that change capabilities or withhold an API after the constructor has already
    // bound the plug-in.
    void rebind() { plugin.bind(&host, &principal); }
};

} // namespace Vek::Test
