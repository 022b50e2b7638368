#pragma once

// A render of a small clip made to show every stage of the effect at work, by which the host
// tells a setting that changes the pictures from one that does not.

#include <cstdint>
#include <vector>

#include "CommandLineHost.h"
#include "Instance.h"

namespace Vek::App {

// The plug-in's output for the middle frame of the probe clip with the current settings;
// empty when the plug-in could not render it.
std::vector<std::uint8_t> probeRender(CommandLineHost &host, Instance &instance);

} // namespace Vek::App
