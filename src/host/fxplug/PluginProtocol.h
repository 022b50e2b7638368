#pragma once

#include <memory>
#include <mutex>

#include "fxplug/PlugIn.h"
#include "fxplug/Window.h"
#include "host/fxplug/BlockCache.h"

namespace Vek::Host::Param {
class Parameters;
}

namespace Vek::Host::FxPlug {

// What the host object asks of the principal object that made it: the target of the
// thread fan-out ("onThread:") and of the message window's OK button ("stopModalDialog:"),
// and the slot that names the message window on screen.
class PluginProtocol : public Fx::FxFilter {
public:
    ~PluginProtocol() override;
    virtual Fx::NSWindow *getModalDialog() = 0;
    virtual void setModalDialog(Fx::NSWindow *window) = 0;
    // Reads the slot and clears it in one step, so that two closers never both see the
    // same window and destroy it twice.
    virtual Fx::NSWindow *takeModalDialog() = 0;

    // Image memory the instance's renders gave back, for its next renders.
    BlockCache blocks;

    // The instance's parameter store as the first call that needed one built it (defined,
    // and with the host's answer about the version that created the instance). Every call
    // takes a copy with its own current time: concurrent calls share nothing that changes.
    template <class Build> std::shared_ptr<const Vek::Host::Param::Parameters> parameterStore(Build build) {
        std::lock_guard lock(storeMutex_);
        if (!store_)
            store_ = build();
        return store_;
    }

private:
    std::mutex storeMutex_;
    std::shared_ptr<const Vek::Host::Param::Parameters> store_;
};

} // namespace Vek::Host::FxPlug
