#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/PixelFormat.h"
#include "effect/DeflickerGraph.h"
#include "effect/DeflickerParameters.h"
#include "effect/FrameRequest.h"
#include "effect/Parameters.h"
#include "effect/PluginBase.h"
#include "fxplug/APIs.h"
#include "fxplug/Runtime.h"
#include "graph/FilterLayer.h"
#include "graph/HostFrameList.h"
#include "graph/HostWrappers.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"
#include "graph/RenderCpu.h"

namespace Vek::Effect {

// The deflicker effect as the host bridge sees it. One object serves one host callback.
template <class H, template <class> class G = Vek::Image::Plugin::NoGpuLayer>
class DeflickerPlugin : public Vek::Image::Plugin::Plugin<H, G> {
public:
    using Base = Vek::Image::Plugin::Plugin<H, G>;
    using Store = Host::Param::Parameters;
    using LayerType = typename H::LayerType;
    using FrameInfo = typename H::FrameInfo;
    using typename Base::Gpu;
    using typename Base::GpuContextLock;

    explicit DeflickerPlugin(bool rebind = true) : Base(rebind) {}
    ~DeflickerPlugin() override = default;

    // Identity.
    const char *productName() override { return "Quellix"; }
    const char *productDescription() override { return "Flicker removal"; }
    const char *versionString() override { return "2.2.1"; }
    void versionNumbers(std::int32_t out[4]) override {
        out[0] = 2;
        out[1] = 2;
        out[2] = 1;
        out[3] = 0;
    }
    const char *productId() override { return "quellix"; }
    const char *downloadSuffix() override { return "_FX3"; }

    // Parameters and their rules.
    void defineParameters(Store &store) override { defineDeflickerParameters(store, this->useGpuInitiallyDisabled()); }
    bool parameterChangeGate() override { return true; }
    void parameterChanged(Store &store, int index) override {
        deflickerParameterChanged(store, index, this->useGpuEditable(store));
    }
    int gpuMode(Store &store) override { return store.getBool(kUseGpu) ? 2 : 0; }

    void refreshParameterStates() override {
        std::unique_ptr<Store> store = definedStore(0.0);
        parameterChanged(*store, kUseGpu);
    }

    // Frame set-up: hardware rendering only when the GPU is wanted and can exchange
    // images with the host.
    void frameSetup(bool *hardware, bool *software, FrameInfo info) override {
        H::frameSetup(hardware, software, info);
        std::unique_ptr<Store> store = definedStore(info.time);
        if (gpuMode(*store) != 0) {
            this->gpuDevice = this->gpuDeviceWord();
            this->gpuDeviceKind = 5;
            if (this->gpuUsable(this->renderGpuMode(*store)))
                *hardware = true;
            else
                noteGpuNotUsable(info);
        }
    }

    // Once per process, why a host that offers OpenGL gets software rendering: the About
    // box's OpenCL status (no device, OpenCL switched off, ...).
    void noteGpuNotUsable(const FrameInfo &info) {
        if constexpr (requires { info.render.glContext; }) {
            static std::atomic<bool> told{false};
            if (!info.render.glContext || told.exchange(true))
                return;
            std::string status = Gpu::openClStatus(*this, 0);
            status.erase(0, status.find_first_not_of('\n'));
            if (status.rfind("OpenCL: Enabled.", 0) == 0)
                status = "no OpenCL device shares images with the host's OpenGL";
            Fx::NSLog("%s%s", kGpuNotUsedLog, status.c_str());
        }
    }
    void frameSetupDefault(bool *hardware, bool *software) override { H::frameSetupDefault(hardware, software); }

    // About box.
    // The box runs in a 446 x 244 window from the host's window API when the host has one.
    int runAboutDialog(const char *text, const char *name) override {
        if constexpr (requires(H & h) { h.apiManager; }) {
            Fx::FxWindowAPI *windows = this->apiManager ? Fx::apiFor<Fx::FxWindowAPI>(this->apiManager) : nullptr;
            Fx::NSWindow *window = windows ? windows->createWindowWithContentRect(Fx::NSRect{0, 0, 446, 244}) : nullptr;
            struct Destroy {
                Fx::FxWindowAPI *windows;
                Fx::NSWindow *window;
                ~Destroy() {
                    if (window)
                        windows->destroyWindow(window);
                }
            } destroy{windows, window};
            return this->runAboutDialogIn(window, text, name);
        } else {
            return Base::runAboutDialog(text, name);
        }
    }
    std::string aboutText(int openClRequest) override {
        std::string text = std::string(productName()) + " " + versionString() + "\n";
        text += "Korvane\n\n";
        text += "Flicker removal for video: rolling bands, exposure pulsing, unsteady film.";
        text += Gpu::openClStatus(*this, openClRequest);
        aboutExtraText(text);
        return text;
    }
    // Spare: a subclass runs a step of its own here when a host asks for one; nothing until then.
    virtual void spareHook() {}
    // All bits set while the effect changes frames (a time radius above 0), 0 while it passes them on.
    virtual int timeRadiusActive(Store &store) { return store.getInt(kTimeRadius) != 0 ? -1 : 0; }
    // Spare: a subclass answers a host's further question of a number here; 0 until one does.
    virtual int spareQueryC() { return 0; }
    // Spare: a subclass answers a host's further yes-or-no question here; yes until one does.
    virtual bool spareQueryD() { return true; }
    // Spare, as spareQueryD.
    virtual bool spareQueryE() { return true; }
    virtual void aboutExtraText(std::string &) {}

    // Render entry.
    void preRenderHook(Store &, const Vek::IP::Rect &) override {}

    void framesNeeded(Store &store, std::vector<Host::FrameRequest> &list) override {
        const int n = frameRadius(decodeSettings(store));
        for (int i = -n; i <= n; ++i)
            if (i != 0)
                list.push_back(Host::FrameRequest{0, Vek::IP::Rect{0, 0, 0, 0}, double(i)});
    }

    Vek::IP::Rect inputRegions(Store &store, const Vek::IP::Rect &region, const Vek::IP::Rect &inputBounds,
                               const std::vector<Host::FrameRequest> &frames,
                               std::vector<Host::FrameRequest> &regions) override {
        auto leaf = std::make_shared<Vek::IP::FilterLayer>(inputBounds, Vek::IP::PixelFormat{});
        float sx = 1.0f, sy = 1.0f;
        this->renderScale(sx, sy);
        auto blurred = sourceBlurNode(leaf, decodeSettings(store), sx);
        Vek::IP::ConstHostWrapper<H> planning(this);
        blurred->planRegion(planning, region, Vek::IP::PixelFormat{});
        const Vek::IP::Rect r = leaf->requestedRegion;
        for (const auto &f : frames)
            regions.push_back(Host::FrameRequest{f.input, r, f.offset});
        return r;
    }

    void render(Store &store, LayerType *input, LayerType *output, LayerType *third, LayerType **frames,
                Vek::IP::HostFrameList *frameList) override {
        frameList_ = nullptr;
        gpuDeviceStep(store, output);
        H::render(store, input, output, third, frames, frameList);
    }

    // Frames are fetched on demand while the graph is built and rendered, not up front.
    void fetchAndRender(Store &store, LayerType *input, LayerType *output, LayerType *third, LayerType **frames,
                        Vek::IP::HostFrameList *frameList) override {
        frameList_ = frameList;
        gpuDeviceStep(store, output);
        H::render(store, input, output, third, frames, frameList);
    }

    void renderFrame(Store &store, LayerType *input, LayerType *output, LayerType *third, LayerType **frames) override {
        GpuContextLock lock;
        // A texture output goes to the GPU, and so does a render without an output image;
        // an output in host memory is written on the CPU.
        const bool onDevice = !output || !output->hasImage() || output->isTextureImage();
        if (onDevice && this->renderGpuMode(store) > 0) {
            if (Gpu::acquireGpuContext(*this, -1, false).driver != nullptr)
                lock = this->setupGpuContext(output ? output->dataRect : Vek::IP::Rect{0, 0, 0, 0}, &store,
                                             this->renderGpuMode(store), true, false);
        }
        Vek::IP::GPGPUContext *context = lock.context().get();
        if (context == nullptr || context->driver == nullptr) {
            this->gpuUnavailable(0);
            renderDeflickerFrame(store, output, input, frames, nullptr);
            return;
        }
        // The context may have been bound by an object that is gone: driver calls of this
        // render reach this one.
        context->host = &this->gpuHost;
        typename Base::HostGlQueue hostQueue(*this, *context, hostGlContextOf(output));
        renderDeflickerFrame(store, output, input, frames, lock.context());
    }

    // The render of one frame into the output.
    void renderDeflickerFrame(Store &store, LayerType *output, LayerType *input, LayerType **frames,
                              const std::shared_ptr<Vek::IP::GPGPUContext> &gpu) {
        Vek::IP::HostWrapper<H> host(this);
        Vek::IP::Layer destination(host, output);
        auto source = std::make_shared<Vek::IP::FilterLayerWrapper>(host, input);
        if (gpu)
            gpu->setLayerFormat(Vek::IP::pixelFormatOf(destination));

        const DeflickerSettings settings = decodeSettings(store);
        FrameRenderContext context;
        this->renderScale(context.scaleX, context.scaleY);
        context.source = source;
        context.input = input;
        context.frameList = frameList_;
        // Without a frame list every listed frame was fetched before the render, into an
        // array as long as framesNeeded asked for.
        std::vector<const Vek::IP::HostLayerBase *> fetched;
        if (frameList_) {
            context.frameCount = frameList_->size();
        } else if (frames) {
            fetched.assign(frames, frames + 2 * frameRadius(settings));
            context.frames = fetched.data();
            context.frameCount = fetched.size();
        }
        context.frameUsable = &frameUsable;

        Vek::IP::FilterBase::Ptr root;
        if (context.scaleX < 0.125f || context.scaleY < 0.125f || settings.timeRadius == 0)
            root = source;
        else
            root = buildDeflickerGraph(context, host, settings);
        if (!root)
            return;
        if (gpu)
            Gpu::renderToLayerGpu(*root, host, gpu, destination);
        else
            Vek::IP::renderToLayer(*root, host, &destination);
    }

private:
    // The defined store of one call: the bridge's, built once per instance, where the
    // bridge keeps one; else made here.
    std::unique_ptr<Store> definedStore(double time) {
        if constexpr (requires(H & h) { h.parameterStore(time); }) {
            return this->parameterStore(time);
        } else {
            std::unique_ptr<Store> store(this->newParameters());
            store->currentTime = time;
            defineParameters(*store);
            return store;
        }
    }

    static bool frameUsable(const Vek::IP::HostLayerBase *layer) {
        const auto *l = dynamic_cast<const LayerType *>(layer);
        return l && l->hasImage() && (l->isTextureImage() || l->imageData() != nullptr);
    }

    // The host's OpenGL context that the output was handed out in, where the host has one.
    static void *hostGlContextOf(LayerType *output) {
        if constexpr (requires(LayerType & l) { l.glContext; })
            return output ? output->glContext : nullptr;
        else
            return nullptr;
    }

    void gpuDeviceStep(Store &store, LayerType *output) {
        if (output && output->hasImage() && output->isTextureImage() && this->gpuMode(store) != 0) {
            const std::uint64_t device = this->gpuDeviceWord();
            if (device != 0) {
                this->gpuDevice = device;
                this->gpuDeviceKind = 5;
            }
        }
    }

    Vek::IP::HostFrameList *frameList_ = nullptr;
};

} // namespace Vek::Effect
