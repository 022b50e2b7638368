#pragma once

// The principal class: the object a host makes for each instance of the effect. It keeps
// almost no state: every call builds a fresh plug-in object, binds it to the host, calls
// one operation of it and destroys it.
//
// Traits supplies the plug-in object and the process-wide context-cache globals:
//   using Object;                      a Host subclass, constructible from (bool rebind)
//   using Globals;                     static gContextCache (atomic<Cache*>),
//                                      gContextCacheRefs (atomic<int32_t>), lockCache(),
//                                      unlockCache()
//   using Cache;                       default-constructible
//   static void prepareCache(Cache&);  sets the device selector under the cache's lock
//   static void retireCache(Cache&, Object&); points the cached contexts at a living host
//   static const char *aboutLabel();

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/Exception.h"
#include "fxplug/PlugIn.h"
#include "fxplug/Runtime.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/PluginProtocol.h"

namespace Vek::Host::FxPlug {

template <class Traits> class PrincipalFilter final : public PluginProtocol {
public:
    using Object = typename Traits::Object;
    using Globals = typename Traits::Globals;
    using Cache = typename Traits::Cache;

    // initWithAPIManager: null when the instance cannot be made.
    static PrincipalFilter *initWithAPIManager(Fx::FxAPIManager *manager, std::shared_ptr<Fx::NSBundle> bundle) {
        auto filter = std::unique_ptr<PrincipalFilter>(new (std::nothrow) PrincipalFilter(manager, std::move(bundle)));
        if (!filter || !filter->takeCacheReference())
            return nullptr;
        return filter.release();
    }

    ~PrincipalFilter() override {
        {
            // The about box may still be queued or running on the main thread: it must see
            // this object alive for as long as it runs, and not at all afterwards.
            std::lock_guard lock(token_->mutex);
            token_->alive = false;
        }
        try {
            Object object(true);
            object.bind(apiManager_, this);
            releaseCacheReference(object);
            object.closeMessageWindow();
        } catch (...) {
            // dealloc cannot fail; what could not be released stays.
        }
    }

    bool variesOverTime() override { return false; }

    bool addParameters() override {
        if (!Fx::apiFor<Fx::FxParameterCreationAPI>(apiManager_))
            return false;
        try {
            Object object(true);
            object.bind(apiManager_, this);
            if (auto *v4 = Fx::apiFor<Fx::FxParameterCreationAPI_v4>(apiManager_))
                v4->addHelpButtonWithName(Traits::aboutLabel(), 1000, Fx::sel("doAbout:"), 49);
            return object.addParameters();
        } catch (...) {
            return false;
        }
    }

    bool getOutputWidth(std::uint32_t *width, std::uint32_t *height, const Fx::FxImageInfo &input,
                        const Fx::FxRenderInfo &) override {
        if (width)
            *width = input.width;
        if (height)
            *height = input.height;
        return true;
    }

    bool frameSetup(const Fx::FxRenderInfo &info, const Fx::FxImageInfo &inputInfo, bool *hardware,
                    bool *software) override {
        try {
            Object object(true);
            object.bindRender(apiManager_, this, info, inputInfo);
            object.frameSetup(hardware, software, typename Object::FrameInfo(info, inputInfo));
            return true;
        } catch (...) {
            return false;
        }
    }

    bool frameCleanup() override { return true; }
    Fx::NSObject *createViewForParm(std::uint32_t) override { return nullptr; }

    bool parameterChanged(std::uint32_t parameterId) override {
        try {
            Object object(true);
            object.bind(apiManager_, this);
            object.onParameterChanged(parameterId);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool finishInitialSetup(std::shared_ptr<Fx::NSError> *) override {
        try {
            Object object(true);
            object.bind(apiManager_, this);
            object.finishInitialSetup();
            return true;
        } catch (...) {
            return false;
        }
    }

    std::shared_ptr<Fx::NSDictionary> properties() override {
        auto d = std::make_shared<Fx::NSDictionary>();
        d->setObject(Fx::NSNumber::numberWithBool(true), "IsThreadSafe");
        d->setObject(Fx::NSNumber::numberWithInt(2), "DesiredProcessingColorInfo");
        return d;
    }

    std::uint32_t numberOfFramesToScheduleAtRenderTime(double time) override {
        Object object(true);
        object.bind(apiManager_, this);
        return object.framesToSchedule(time, 0);
    }

    void schedule(std::uint32_t count, double *frames, double time) override {
        Object object(true);
        object.bind(apiManager_, this);
        object.scheduleFrames(count, frames, 0, time);
    }

    bool renderOutput(Fx::FxImage *output, Fx::FxImage *input, const Fx::FxRenderInfo &info) override {
        try {
            Object object(true);
            const Fx::FxImageInfo record = output ? output->imageInfo() : Fx::FxImageInfo{};
            object.bindRender(apiManager_, this, info, record);
            return object.renderOutput(input, output, info);
        } catch (const std::bad_alloc &) {
            Fx::NSLog("%s", "Quellix: Out of memory!");
        } catch (const std::string &text) {
            Fx::NSLog("Quellix: %s", text.c_str());
        } catch (const std::exception &e) {
            Fx::NSLog("Quellix: %s", e.what());
        } catch (...) {
            // A cancel ends the render without a word.
        }
        return false;
    }

    void destroyAllWindows() override { stopModalDialog(nullptr); }

    void stopModalDialog(Fx::NSObject *) {
        Object object(true);
        object.bind(apiManager_, this);
        object.closeMessageWindow();
    }

    // Queues the about box on the main thread and returns at once.
    void doAbout(Fx::NSObject *) {
        auto token = token_;
        Fx::FxAPIManager *manager = apiManager_;
        PrincipalFilter *self = this;
        Fx::dispatchAsyncMain([token, manager, self] {
            std::lock_guard lock(token->mutex);
            if (!token->alive)
                return;
            try {
                Object object(true);
                object.bind(manager, self);
                object.showAbout();
            } catch (const std::exception &e) {
                Fx::NSLog("Quellix: %s", e.what());
            } catch (const std::string &text) {
                // The about box throws a plain text when nothing can be shown.
                Fx::NSLog("Quellix: %s", text.c_str());
            } catch (...) {
            }
        });
    }

    bool respondsToSelector(Fx::Selector s) const override {
        return s == Fx::sel("onThread:") || s == Fx::sel("stopModalDialog:") || s == Fx::sel("doAbout:") ||
               PluginProtocol::respondsToSelector(s);
    }

    void performSelector(Fx::Selector s, Fx::NSObject *argument) override {
        if (s == Fx::sel("onThread:"))
            return Host::threadEntry(dynamic_cast<Fx::NSDictionary *>(argument));
        if (s == Fx::sel("stopModalDialog:"))
            return stopModalDialog(argument);
        if (s == Fx::sel("doAbout:"))
            return doAbout(argument);
        PluginProtocol::performSelector(s, argument);
    }

    Fx::NSWindow *getModalDialog() override {
        std::lock_guard lock(dialogMutex_);
        return dialog_;
    }
    void setModalDialog(Fx::NSWindow *window) override {
        std::lock_guard lock(dialogMutex_);
        dialog_ = window;
    }
    Fx::NSWindow *takeModalDialog() override {
        std::lock_guard lock(dialogMutex_);
        return std::exchange(dialog_, nullptr);
    }

    Fx::FxAPIManager *apiManager() const { return apiManager_; }
    const std::shared_ptr<Fx::NSBundle> &bundle() const { return bundle_; }
    bool haveGlobal() const { return haveGlobal_; }

private:
    PrincipalFilter(Fx::FxAPIManager *manager, std::shared_ptr<Fx::NSBundle> bundle)
        : apiManager_(manager), bundle_(std::move(bundle)), token_(std::make_shared<Token>()) {}

    struct Token {
        std::mutex mutex;
        bool alive = true;
    };

    struct CacheLock {
        CacheLock() { Globals::lockCache(); }
        ~CacheLock() { Globals::unlockCache(); }
    };

    bool takeCacheReference() {
        CacheLock lock;
        Globals::gContextCacheRefs.fetch_add(1, std::memory_order_acq_rel);
        // A cache left behind by a release that could not retire it is taken over, never
        // replaced (that would lose it with every context in it).
        if (!Globals::gContextCache.load(std::memory_order_acquire)) {
            try {
                auto cache = std::make_unique<Cache>();
                Traits::prepareCache(*cache);
                Globals::gContextCache.store(cache.release(), std::memory_order_release);
            } catch (...) {
                // The reference counted above is given back: a count without a holder
                // would keep the next cache alive after its last user.
                Globals::gContextCacheRefs.fetch_sub(1, std::memory_order_acq_rel);
                return false;
            }
        }
        haveGlobal_ = true;
        return true;
    }

    void releaseCacheReference(Object &object) {
        if (!haveGlobal_)
            return;
        haveGlobal_ = false;
        CacheLock lock;
        if (Globals::gContextCacheRefs.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        Cache *cache = Globals::gContextCache.load(std::memory_order_acquire);
        if (!cache)
            return;
        try {
            Traits::retireCache(*cache, object);
        } catch (...) {
            return; // the cache stays; the next instance finds and uses it
        }
        Globals::gContextCache.store(nullptr, std::memory_order_release);
        delete cache;
    }

    Fx::FxAPIManager *apiManager_;
    std::shared_ptr<Fx::NSBundle> bundle_;
    bool haveGlobal_ = false;
    std::mutex dialogMutex_;
    Fx::NSWindow *dialog_ = nullptr;
    std::shared_ptr<Token> token_;
};

} // namespace Vek::Host::FxPlug
