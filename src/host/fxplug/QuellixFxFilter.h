#pragma once

#include "effect/DeflickerPlugin.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/HostBuffer.h"
#include "host/fxplug/Layer.h"

namespace Vek::Host::FxPlug {

// The deflicker effect on the FxPlug host object: the plug-in object every call of the
// principal class builds. Its construction installs the effect's parameter tables.
class DeflickerPluginFxPlug final : public Vek::Effect::DeflickerPlugin<Host> {
public:
    explicit DeflickerPluginFxPlug(bool rebind);
    ~DeflickerPluginFxPlug() override;
};

} // namespace Vek::Host::FxPlug
