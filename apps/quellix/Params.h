#pragma once

// What `quellix params` lists: each parameter the command line can set, by key, with its
// label, type, range, default and whether it is enabled, then the presets and what each sets.

#include <string>

namespace Vek::App {

// Prints the parameters and presets of the plug-in library `plugin`; answers the exit status.
int params(const std::string &plugin);

} // namespace Vek::App
