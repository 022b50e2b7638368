/*
 * Loads the plug-in into a small host of its own so that it creates its parameters, then prints a
 * row for each one that has both a key and a nameable kind. The preset menu is noted during that
 * pass and its items are worked out after the table, because finding what they set changes values
 * in the same host.
 */
#include "Params.h"

#include <cstdio>
#include <map>

#include "CommandLineHost.h"
#include "Instance.h"
#include "ParameterKeys.h"
#include "PresetSettings.h"

namespace Vek::App {

namespace {

// An empty name marks a kind that is not listed; params skips such parameters by it.
const char *kindName(HostParameter::Kind k) {
    switch (k) {
    case HostParameter::Kind::Float:
        return "float";
    case HostParameter::Kind::Int:
        return "integer";
    case HostParameter::Kind::Angle:
        return "angle";
    case HostParameter::Kind::Toggle:
        return "on/off";
    case HostParameter::Kind::Popup:
        return "choice";
    default:
        return "";
    }
}

} // namespace

int params(const std::string &plugin) {
    CommandLineHost host(1, Depth::U8);
    Instance instance(host, plugin);
    instance.finishSetup();
    const auto keys = parameterKeys(host);
    // Turned round to id and key, so that the rows follow the host's parameter order rather than
    // the alphabetical order of the keys.
    std::map<std::uint32_t, std::string> keyOf;
    for (const auto &[k, id] : keys)
        keyOf[id] = k;
    std::printf("%-16s %-22s %-8s %-14s %-10s %s\n", "key", "label", "type", "range", "default", "enabled");
    const HostParameter *preset = nullptr;
    for (const auto &p : host.parameters()) {
        if (!keyOf.count(p.id) || !*kindName(p.kind))
            continue;
        if (keyOf[p.id] == "preset")
            preset = host.parameter(p.id);
        char range[48], def[32];
        if (p.kind == HostParameter::Kind::Toggle)
            std::snprintf(range, sizeof range, "off/on");
        else
            std::snprintf(range, sizeof range, "%g..%g", p.min, p.max);
        // Goes through valueText, so a toggle's default reads "on" or "off" and not 1 or 0.
        std::snprintf(def, sizeof def, "%s", valueText(p, p.defaultValue).c_str());
        std::printf("%-16s %-22s %-8s %-14s %-10s %s\n", keyOf[p.id].c_str(), p.name.c_str(), kindName(p.kind), range,
                    def, host.enabled(p.id) ? "yes" : "no");
        // The choices are numbered from 0, by their place in the menu. The preset menu's are left
        // to printPresets, which numbers them too.
        if (p.kind == HostParameter::Kind::Popup && keyOf[p.id] != "preset")
            for (std::size_t i = 0; i < p.entries.size(); ++i)
                std::printf("%-16s   %zu: %s\n", "", i, p.entries[i].c_str());
    }
    std::printf("\nuseGPU (Use GPU) acts only with --textures: without it every frame renders on the CPU.\n");
    if (preset)
        printPresets(stdout, presetSettings(host, instance, *preset));
    return 0;
}

} // namespace Vek::App
