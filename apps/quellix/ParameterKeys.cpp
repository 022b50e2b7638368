/*
 * Collects the plug-in's keys in both directions. emplace leaves an existing entry alone, so the
 * first of any duplicates counts in both maps.
 */
#include "ParameterKeys.h"

namespace Vek::App {

std::map<std::uint32_t, std::string> parameterKeysOf(const Fx::FxPlugInDescriptor &plugIn) {
    std::map<std::uint32_t, std::string> keys;
    std::size_t count = 0;
    const Fx::FxParameterKey *rows = plugIn.parameterKeys ? plugIn.parameterKeys(&count) : nullptr;
    // Without a table the loop is skipped; rows with id 0 or an empty key are passed over.
    for (std::size_t i = 0; rows && i < count; ++i)
        if (rows[i].parmId != 0 && rows[i].key && *rows[i].key)
            keys.emplace(rows[i].parmId, rows[i].key);
    return keys;
}

std::map<std::string, std::uint32_t> parameterKeys(const CommandLineHost &host) {
    std::map<std::string, std::uint32_t> keys;
    for (const HostParameter &p : host.parameters())
        if (!p.key.empty())
            keys.emplace(p.key, p.id);
    return keys;
}

} // namespace Vek::App
