#pragma once

// The parameters' keys ("timeRadius", "blurRadius", ...), by which the command line names
// parameters: the plug-in's stable names for them, apart from the labels it shows. A host
// learns them from the plug-in as it learns the rest of a parameter: the plug-in's
// description names each parameter by the host id it creates it under, and the host keeps
// the key with the parameter when the plug-in creates it.

#include <cstdint>
#include <map>
#include <string>

#include "CommandLineHost.h"
#include "fxplug/PlugIn.h"

namespace Vek::App {

// The keys a plug-in's description names, by host id (the first row for an id counts);
// empty when it names none.
std::map<std::uint32_t, std::string> parameterKeysOf(const Fx::FxPlugInDescriptor &plugIn);

// The parameters the plug-in created in the host under a key, by key, with their host ids.
std::map<std::string, std::uint32_t> parameterKeys(const CommandLineHost &host);

} // namespace Vek::App
