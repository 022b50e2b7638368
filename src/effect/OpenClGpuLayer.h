#pragma once

// The GPU layer as the plug-in object sees it: the process-wide context cache, context
// acquisition and binding through the OpenCL driver, the graph's GPU render entry, and the
// OpenCL status of the About text.
//
// The plug-in object keeps the fields the cache works with (its GPU host, the host's device
// word and kind, its failure flags, its own context and the rebind switch); each call lends
// them to the cache as a GpuRequester and takes back what the cache changed.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Exception.h"
#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/ContextCache.h"
#include "gpu/Driver.h"
#include "gpu/DriverGuards.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "graph/FilterBase.h"
#include "graph/RenderGpu.h"

namespace Vek::Image::Plugin {

// The plug-in's fields lent to the cache for one call; what the cache changed goes back
// when the scope ends.
template <class Plugin> class RequesterScope {
public:
    explicit RequesterScope(Plugin &plugin) : plugin_(plugin) {
        requester.host = &plugin.gpuHost;
        requester.deviceObject = reinterpret_cast<const void *>(static_cast<std::uintptr_t>(plugin.gpuDevice));
        requester.shareKind = plugin.gpuDeviceKind;
        requester.failureFlags = plugin.gpuFailureFlags;
        requester.ownContext = plugin.gpuContext;
        requester.rebindState = plugin.rebindDriverState;
    }
    ~RequesterScope() {
        plugin_.gpuFailureFlags = requester.failureFlags;
        plugin_.gpuContext = std::move(requester.ownContext);
        plugin_.rebindDriverState = requester.rebindState;
    }
    RequesterScope(const RequesterScope &) = delete;
    RequesterScope &operator=(const RequesterScope &) = delete;

    GpuRequester requester;

private:
    Plugin &plugin_;
};

// The process's one cache of shared GPU contexts, for plug-in objects of type Plugin.
template <class Plugin> class ContextCache : public ContextCacheBase {
public:
    // OpenCL counts as off once an OpenCL context failed, or once the probe found no
    // device.
    bool openClOff() const {
        return (failureFlags.load() & FailureFlag::OpenCL) != 0 || (probed[2].load() && deviceCounts[2].load() == 0);
    }

    // Counts the devices of the driver mode once per cache.
    template <class P> bool probe(P &plugin, int driverMode) {
        RequesterScope<P> scope(plugin);
        return probeOpenCl(this, scope.requester, driverMode);
    }

    // One of the shared contexts for the plug-in's device and the driver mode: free ones
    // are picked at random and handed back locked; a single one comes unlocked. Empty when
    // the cache has none. deviceIndex is the index in the picked context's key.
    template <class P>
    Vek::IP::GpuContextLock pick(P &plugin, int driverMode, int variant, bool perDeviceWanted, int &deviceIndex) {
        std::vector<ContextPtr> list;
        collectContexts(list, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(plugin.gpuDevice)),
                        plugin.gpuDeviceKind, driverMode, variant != 0, perDeviceWanted);
        Vek::IP::GpuContextLock lock = pickContext(list);
        deviceIndex = lock.context() ? keyOf(lock.context().get()).deviceIndex : -1;
        return lock;
    }

    // Empties the cache; contexts nobody holds are destroyed through the plug-in's host.
    template <class P> void reset(P &plugin) {
        RequesterScope<P> scope(plugin);
        resetGpuContexts(*this, scope.requester);
    }

    // After a reset: no failure, no count, no probe; the device selector stays.
    void rearm() {
        lock();
        failureFlags.store(0);
        for (auto &c : deviceCounts)
            c.store(0);
        for (auto &p : probed)
            p.store(false);
        unlock();
    }
};

template <class Plugin> struct OpenClGpuLayer {
    using Cache = ContextCache<Plugin>;
    using Lock = Vek::IP::GpuContextLock;

    template <class P> static Cache *cacheOf(P &) { return P::Globals::cache(); }

    // The preflight: whether a context of the driver mode can be had for the plug-in.
    template <class P> static GpuBinding acquireGpuContext(P &plugin, int driverMode, bool skipProbe) {
        RequesterScope<P> scope(plugin);
        return Vek::Image::Plugin::acquireGpuContext(cacheOf(plugin), scope.requester, driverMode, skipProbe);
    }

    // Binds a driver to a chosen, locked context (or checks the one it has).
    template <class P>
    static void createGpuContext(P &plugin, const Vek::IP::Rect &description, Vek::IP::GPGPUContext &context,
                                 int deviceIndex, int driverMode) {
        RequesterScope<P> scope(plugin);
        Vek::Image::Plugin::createGpuContext(cacheOf(plugin), scope.requester, description, context, nullptr,
                                             deviceIndex, driverMode, false);
    }

    template <class HostT, class LayerT>
    static void renderToLayerGpu(Vek::IP::FilterBase &root, HostT &host,
                                 const std::shared_ptr<Vek::IP::GPGPUContext> &context, LayerT &destination) {
        Vek::IP::renderToLayerGpu(root, host, context, &destination);
    }

    // The OpenCL lines of the About text. A request of +1 or -1 switches OpenCL on or off
    // for the whole system (the driver keeps the choice in the device file); 0 asks only.
    template <class P> static std::string openClStatus(P &plugin, int request) {
        std::remove_reference_t<decltype(plugin.gpuHost)> host(&plugin);
        std::string options = "image=0 context=0";
        if (request > 0)
            options += " enable=1";
        else if (request < 0)
            options += " enable=0";
        return statusText(&host, options);
    }

    // The status for an option text: "Enabled." and the device's texts, or why OpenCL
    // cannot be used. OpenCL problems never escape; other failures do.
    static std::string statusText(Vek::GPGPU::Host *host, const std::string &options) {
        const Driver &driver = Vek::GPGPU::openCLDriver();
        const Vek::IP::Rect description{0, 0, 16, 16};
        const Vek::IP::PixelFormat format;
        try {
            Vek::GPGPU::DriverContextGuard context(&driver, host);
            context.context = driver.createContext(host, &description, &format, nullptr, 0, options.c_str());
            std::string text = "\n\nOpenCL: Enabled.";
            for (const int query : {Vek::GPGPU::DriverQuery::VendorName, Vek::GPGPU::DriverQuery::DeviceName,
                                    Vek::GPGPU::DriverQuery::VersionText}) {
                const char *line = nullptr;
                if (driver.query(host, context.context, query, &line) > 0 && line != nullptr && line[0] != '\0')
                    text += std::string("\n") + line;
            }
            return text;
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            // The line already says OpenCL: a reason that starts by saying it again ("OpenCL
            // error: ...", "OpenCL: missing DLL") gives only what follows.
            std::string_view reason = e.what();
            for (std::string_view own : {"OpenCL error: ", "OpenCL: "})
                if (reason.substr(0, own.size()) == own) {
                    reason.remove_prefix(own.size());
                    break;
                }
            return "\n\nOpenCL: " + std::string(reason);
        }
    }
};

} // namespace Vek::Image::Plugin
