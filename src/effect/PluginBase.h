#pragma once

// The plug-in object's base layers: GPU context handling and the About box flow, over a
// host bridge H. H is the bridge class the plug-in object is (on a real host the FxPlug
// bridge; in tests an in-process host). Besides the adapters' needs (see
// graph/HostWrappers.h) it declares the bridge's virtual interface that the effect
// overrides: showAbout, frameSetup (bool*, bool*, typename H::FrameInfo with time, width,
// height), frameSetupDefault, newParameters, defineParameters, renderPreparation,
// preRenderHook, renderFrame, render, fetchAndRender, framesNeeded, inputRegions, the
// product texts, usesHostTextures, gpuAvailable, parameterChangeGate and parameterChanged,
// with the signatures DeflickerPlugin uses; and, not virtual, renderScale(float&, float&)
// and gpuDeviceWord() (the host's GPU device of the current render, 0 for none).
//
// G is the GPU layer as the plug-in sees it: the context cache type, its lock, context
// acquisition and creation, the graph's GPU render and the OpenCL status of the About text
// (OpenClGpuLayer.h). With NoGpuLayer no context is ever had and every render takes the
// CPU path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "about/UpdateDialog.h"
#include "core/Exception.h"
#include "core/Rect.h"
#include "effect/Parameters.h"
#include "gpu/ContextCache.h"
#include "gpu/DriverGuards.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterBase.h"
#include "graph/RenderGpuTexture.h"

namespace Vek::Image::Plugin {

// The process-wide globals of the shared GPU context cache. The spin flag guards the
// pointer and the count together; the pointer is published with release and read with
// acquire so a thread that sees the cache also sees it constructed.
template <class H, class Cache> struct GlobalData {
    static inline std::atomic<Cache *> gContextCache{nullptr};
    static inline std::atomic<std::int32_t> gContextCacheRefs{0};
    static inline std::atomic<bool> gContextCacheLock{false};

    static void lockCache() {
        while (gContextCacheLock.exchange(true, std::memory_order_acquire)) {
        }
    }
    static void unlockCache() { gContextCacheLock.store(false, std::memory_order_release); }

    struct CacheLockScope {
        CacheLockScope() { lockCache(); }
        ~CacheLockScope() { unlockCache(); }
        CacheLockScope(const CacheLockScope &) = delete;
        CacheLockScope &operator=(const CacheLockScope &) = delete;
    };

    static Cache *cache() { return gContextCache.load(std::memory_order_acquire); }
};

// The GPU layer's stand-in: no devices, no contexts, no dialog.
template <class Plugin> struct NoGpuLayer {
    struct Cache {
        bool openClOff() const { return true; }
        template <class P> bool probe(P &, int) { return true; }
        // Shared contexts for the plug-in's device, the mode, variant and per-device wish;
        // none here.
        template <class P> Vek::IP::GpuContextLock pick(P &, int, int, bool, int &deviceIndex) {
            deviceIndex = -1;
            return Vek::IP::GpuContextLock();
        }
        template <class P> void reset(P &) {}
        void rearm() {}
    };

    // A context handed to one render, locked while the object lives.
    using Lock = Vek::IP::GpuContextLock;

    // What a context of the driver mode for the plug-in would be bound to; nothing here.
    template <class P> static GpuBinding acquireGpuContext(P &, int, bool) { return GpuBinding{}; }
    // Creates or checks the driver context of a chosen, locked context.
    template <class P> static void createGpuContext(P &, const Vek::IP::Rect &, Vek::IP::GPGPUContext &, int, int) {}
    // Renders a graph on the GPU into the destination.
    template <class HostT, class LayerT>
    static void renderToLayerGpu(Vek::IP::FilterBase &, HostT &, const std::shared_ptr<Vek::IP::GPGPUContext> &,
                                 LayerT &) {
        throw Vek::Exception("renderToLayerGpu", "GPU rendering is not available in this build");
    }
    // The OpenCL status lines of the About text for a request of +1, -1 or 0.
    template <class P> static std::string openClStatus(P &, int) { return "\n\nOpenCL: Not available in this build."; }
};

// GPU context handling and the About box flow of every plug-in object.
template <class H, template <class> class G>
class PluginBase : public H, public GlobalData<H, typename G<PluginBase<H, G>>::Cache> {
public:
    using Gpu = G<PluginBase>;
    using Cache = typename Gpu::Cache;
    using Globals = GlobalData<H, Cache>;
    using GpuContextLock = typename Gpu::Lock;

    explicit PluginBase(bool rebind) : rebindDriverState(rebind) {
        // Pass once through the cache lock so that a cache another thread is publishing
        // is complete before this object can look at it.
        Globals::lockCache();
        Globals::unlockCache();
    }
    ~PluginBase() override {
        // The saved driver state goes back while the GPU host it was saved with lives, and
        // a context dropped here is torn down through that host too.
        driverStateSaver.reset(nullptr, nullptr);
        gpuContext.reset();
        Globals::lockCache();
        Globals::unlockCache();
    }

    Vek::GPGPU::DriverStateSaver driverStateSaver;
    // The GPU host through which drivers allocate, run threads and report progress for
    // this object.
    Vek::GPGPU::HostWrap<H> gpuHost{this};
    std::shared_ptr<Vek::IP::GPGPUContext> gpuContext;
    std::uint64_t gpuDevice = 0;
    std::int32_t gpuDeviceKind = 0;
    std::uint32_t gpuFailureFlags = 0;
    bool rebindDriverState = false;

    void showAbout() override {
        const std::string text = aboutText(0);
        const int r = runAboutDialog(text.c_str(), this->productName());
        Cache *cache = Globals::cache();
        if (r > 0 && cache) {
            const bool openClWanted = ((r - 1) & 1) != 0;
            if (openClWanted == cache->openClOff()) {
                cache->reset(*this);
                cache->rearm();
            }
            refreshParameterStatesAll();
        }
    }

    bool usesHostTextures() override { return true; }
    bool gpuAvailable() override { return gpuUsable(-1); }

    virtual int gpuMode(Host::Param::Parameters &store) = 0;
    virtual int renderGpuMode(Host::Param::Parameters &store) { return gpuMode(store); }
    virtual int gpuContextVariant() { return 0; }
    virtual bool gpuContextPerDevice(Host::Param::Parameters &) { return true; }
    // Spare: a subclass answers a host's further question of a number here; 0 until one does.
    virtual int spareQueryA() { return 0; }

    // Whether a GPU context of the driver mode can be had that exchanges images with the
    // host's OpenGL context (driver query 1023).
    virtual bool gpuUsable(int driverMode) {
        const GpuBinding binding = Gpu::acquireGpuContext(*this, driverMode, false);
        return binding.driver != nullptr && binding.glSharing;
    }
    // Spare: a subclass answers a host's further yes-or-no question here; yes until one does.
    virtual bool spareQueryB() { return true; }
    virtual bool useGpuEditable(Host::Param::Parameters &) { return true; }
    virtual bool useGpuInitiallyDisabled() { return false; }
    virtual void gpuUnavailable(int) {}

    // The locked GPU context for a render: this object's own, else one of the cache's
    // shared ones, else a new one of this object. Its driver context is made or checked
    // with the lock held.
    virtual GpuContextLock setupGpuContext(const Vek::IP::Rect &description, Host::Param::Parameters *store,
                                           int driverMode, bool share, bool extra) {
        (void)extra;
        GpuContextLock lock;
        int deviceIndex = -1;
        if (gpuContext) {
            lock = GpuContextLock(gpuContext);
        } else if (Cache *cache = Globals::cache()) {
            const bool perDevice = store ? gpuContextPerDevice(*store) : false;
            cache->probe(*this, driverMode);
            // A context won among several is locked already; locking it again would
            // deadlock on its mutex.
            lock = cache->pick(*this, driverMode, gpuContextVariant(), perDevice, deviceIndex);
            if (!lock.context()) {
                gpuContext = std::make_shared<Vek::IP::GPGPUContext>();
                lock = GpuContextLock(gpuContext);
            }
        } else {
            gpuContext = std::make_shared<Vek::IP::GPGPUContext>();
            lock = GpuContextLock(gpuContext);
        }
        bool rebind = false;
        if (share && lock.context() != gpuContext) {
            gpuContext = lock.context();
            rebind = rebindDriverState;
        }
        Vek::IP::GPGPUContext *context = lock.lock();
        Gpu::createGpuContext(*this, description, *context, deviceIndex, driverMode);
        if (rebind && rebindDriverState)
            driverStateSaver.reset(context->driver, context->driver ? &gpuHost : nullptr);
        return lock;
    }

    // The host's OpenGL queue as the second driver of a render's context, for one render.
    // Where the context's driver reaches the host's textures only through OpenGL buffers, an
    // OpenGL driver context made on the host's OpenGL context (current on the render
    // thread) fills and reads them; where it adopts textures, that context draws the render
    // where the output texture lies in the host's drawing. It is made for the render and
    // goes with it: a host's OpenGL contexts belong to its render threads, while the
    // render's context serves them all.
    class HostGlQueue {
    public:
        HostGlQueue(PluginBase &plugin, Vek::IP::GPGPUContext &context, void *glContext) : context_(context) {
            if (glContext == nullptr || Vek::IP::textureReach(context) == Vek::IP::TextureReach::None)
                return;
            // The second driver sits on the render's context, which every render thread
            // shares, while the OpenGL context under it is current on this thread alone: one
            // render at a time goes through a host's queue, or another thread's render would
            // take this thread's OpenGL context (and lose it when this render ends). A render
            // drops the context's lock while it builds its graph, so the wait for another
            // render's queue drops it too: the queue is always taken before the lock.
            std::mutex &queues = rendersThroughHostQueues();
            if (!queues.try_lock()) {
                Vek::IP::GpuContextUnlock unlocked;
                queues.lock();
            }
            hold_ = std::unique_lock<std::mutex>(queues, std::adopt_lock);
            if (context.secondDriver != nullptr)
                return;
            ContextCacheBase *cache = nullptr;
            if constexpr (std::is_base_of_v<ContextCacheBase, Cache>)
                cache = Globals::cache();
            if (cache == nullptr)
                return;
            GpuRequester requester;
            requester.host = &plugin.gpuHost;
            requester.deviceObject = glContext;
            requester.shareKind = kHostGlContext;
            requester.failureFlags = plugin.gpuFailureFlags;
            requester.rebindState = plugin.rebindDriverState;
            requester.stateSaver = &plugin.driverStateSaver;
            queue_ = std::make_shared<Vek::IP::GPGPUContext>();
            createGpuContext(cache, requester, Vek::IP::Rect{0, 0, 16, 16}, *queue_, nullptr, -1, kOpenGl, true);
            plugin.gpuFailureFlags = requester.failureFlags;
            plugin.rebindDriverState = requester.rebindState;
            if (queue_->driver == nullptr) {
                queue_.reset();
                return;
            }
            context.secondDriver = queue_->driver;
            context.secondDriverContext = queue_->driverContext;
        }
        ~HostGlQueue() {
            if (!queue_)
                return;
            context_.secondDriver = nullptr;
            context_.secondDriverContext = nullptr;
        }
        HostGlQueue(const HostGlQueue &) = delete;
        HostGlQueue &operator=(const HostGlQueue &) = delete;

    private:
        static constexpr int kOpenGl = 1;        // driver type
        static constexpr int kHostGlContext = 2; // the device object is an OpenGL context
        static std::mutex &rendersThroughHostQueues() {
            static std::mutex m;
            return m;
        }
        Vek::IP::GPGPUContext &context_;
        std::unique_lock<std::mutex> hold_;
        std::shared_ptr<Vek::IP::GPGPUContext> queue_;
    };

    // The effect's about box: the OpenCL check box re-renders the about text.
    class AboutDialog : public Vek::About::UpdateDialog<PluginBase> {
    public:
        using Vek::About::UpdateDialog<PluginBase>::UpdateDialog;
        bool openClAllowed = false;

        void run(Fx::NSWindow *window, const char *text, const char *title) {
            this->showOpenCl = false;
            if (text && openClAllowed) {
                const std::string t = text;
                if (t.find("\n\nOpenCL: Enabled.") != std::string::npos) {
                    this->showOpenCl = true;
                    this->setOpenClEnabled(true);
                } else if (t.find("\n\nOpenCL: Disabled OpenCL device: See Vek_OpenCL_Devices.txt") !=
                           std::string::npos) {
                    this->showOpenCl = true;
                    this->setOpenClEnabled(false);
                }
            }
            this->showMetal = false;
            this->runModal(window, text, title);
        }
        void checkboxChanged() override { refreshText(); }
        void checkbox2Changed() override { checkboxChanged(); }
        void refreshText() {
            const int openCl = this->openClEnabled() ? 1 : -1;
            this->setText(this->plugin->aboutText(openCl));
        }
    };

    // Shows the About box without a host window; answers 1 + OpenCL ticked + 2 x Metal
    // ticked. Throws the text "Unable to initialize Cocoa!" when nothing can be shown.
    virtual int runAboutDialog(const char *text, const char *name) { return runAboutDialogIn(nullptr, text, name); }
    // The same in a given window (null: the dialog makes its own).
    int runAboutDialogIn(Fx::NSWindow *window, const char *text, const char *name) {
        AboutDialog dialog(this);
        dialog.openClAllowed = true;
        dialog.run(window, text, name);
        const int openCl = dialog.openClEnabled() ? 1 : 0, metal = dialog.metalEnabled() ? 1 : 0;
        dialog.close();
        return 2 * metal + openCl + 1;
    }
    virtual void refreshParameterStates() = 0;
    virtual void refreshParameterStatesAll() { refreshParameterStates(); }
    virtual std::string aboutText(int openClRequest) = 0;
};

// An empty layer of the template family.
template <class H, template <class> class G> class Plugin : public PluginBase<H, G> {
public:
    using PluginBase<H, G>::PluginBase;
};

} // namespace Vek::Image::Plugin
