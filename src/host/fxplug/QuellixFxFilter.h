#pragma once

#include "effect/DeflickerPlugin.h"
#include "effect/OpenClGpuLayer.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/HostBuffer.h"
#include "host/fxplug/Layer.h"

namespace Vek::Host::FxPlug {

// The deflicker effect on the FxPlug host object: the plug-in object every call of the
// principal class builds. Its construction installs the effect's parameter tables. Its GPU
// contexts come from the process-wide cache and run on OpenCL.
class DeflickerPluginFxPlug final : public Vek::Effect::DeflickerPlugin<Host, Vek::Image::Plugin::OpenClGpuLayer> {
public:
    explicit DeflickerPluginFxPlug(bool rebind);
    ~DeflickerPluginFxPlug() override;
};

} // namespace Vek::Host::FxPlug
