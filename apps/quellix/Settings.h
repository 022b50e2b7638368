#pragma once

// What a render is set to from the command line: the numbers its options take, and the
// plug-in's preset and each --set KEY=VALUE, chosen as a user chooses them in a host.

#include <string>

#include "CommandLineHost.h"
#include "Instance.h"
#include "Render.h"

namespace Vek::App {

// A whole number from `lo` to `hi`, and a finite number, as the option or parameter `what`
// takes them; UsageError, naming `what`, for anything else.
long parseInteger(const std::string &text, const std::string &what, long lo, long hi);
double parseNumber(const std::string &text, const std::string &what);

// The preset, then each --set, each followed by parameterChanged as a host does, then the
// final setup; warns about values the rules disabled. Throws UsageError for unknown
// presets, keys and values out of range.
void applySettings(CommandLineHost &host, Instance &instance, const RenderOptions &options);

} // namespace Vek::App
