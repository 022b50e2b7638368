#pragma once

// The parameters' keys ("timeRadius", "blurRadius", ...) and the host ids the plug-in
// creates them under. A host sees only labels and ids; the keys come from the effect's own
// parameter records, so the command line names parameters the way preset files do.

#include <cstdint>
#include <map>
#include <string>

namespace Vek::App {

std::map<std::string, std::uint32_t> parameterKeys();

} // namespace Vek::App
