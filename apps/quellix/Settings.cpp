/*
 * Turns command-line text into checked values and applies them to a host and plug-in instance.
 * Text that does not fit ends in a UsageError. The preset goes in first, so that each explicit
 * setting lands on top of it; every value written to the host is followed by a change notice to
 * the instance, and the setup is finished after the last one. Only then are greyed-out settings
 * tested, by rendering a probe with and without them and comparing the bytes.
 */
#include "Settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "ParameterKeys.h"
#include "PresetSettings.h"
#include "ProbeRender.h"

namespace Vek::App {

long parseInteger(const std::string &text, const std::string &what, long lo, long hi) {
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale error would
    // reject a good number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < lo || v > hi)
        throw UsageError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", not '" + text + "'");
    return v;
}

double parseNumber(const std::string &text, const std::string &what) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Overflowing text comes back from strtod as infinity, so the finite test refuses "1e999" as
    // well as "inf" and "nan".
    if (text.empty() || *end || !std::isfinite(v))
        throw UsageError(what + " must be a number, not '" + text + "'");
    return v;
}

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const HostParameter &parameterForKey(CommandLineHost &host, const std::string &key) {
    const auto ids = parameterKeys(host);
    auto it = ids.find(key);
    // The result refers to what the host returned, not to the local map, so it outlives this call.
    const HostParameter *p = it == ids.end() ? nullptr : host.parameter(it->second);
    if (!p) {
        std::string known;
        for (const auto &[k, id] : ids)
            if (const HostParameter *q = host.parameter(id); q && q->kind != HostParameter::Kind::Group)
                known += (known.empty() ? "" : ", ") + k;
        throw UsageError("unknown parameter '" + key + "' (known: " + known + ")");
    }
    return *p;
}

// A value as the user wrote it, for a parameter of the host.
double parseValue(const HostParameter &p, const std::string &key, const std::string &text) {
    switch (p.kind) {
    case HostParameter::Kind::Toggle: {
        const std::string t = lower(text);
        if (t == "1" || t == "true" || t == "on" || t == "yes")
            return 1;
        if (t == "0" || t == "false" || t == "off" || t == "no")
            return 0;
        throw UsageError(key + " takes on or off, not '" + text + "'");
    }
    case HostParameter::Kind::Popup: {
        // Entry names are tried before numbers, and the first match wins: an entry called "2" is
        // chosen by its name even when it sits at index 0.
        for (std::size_t i = 0; i < p.entries.size(); ++i)
            if (lower(p.entries[i]) == lower(text))
                return double(i);
        return double(parseInteger(text, key, long(p.min), long(p.max)));
    }
    case HostParameter::Kind::Int:
        return double(parseInteger(text, key, long(p.min), long(p.max)));
    case HostParameter::Kind::Float:
    case HostParameter::Kind::Angle: {
        const double v = parseNumber(text, key);
        if (v < p.min || v > p.max) {
            char range[96];
            std::snprintf(range, sizeof range, " must lie from %g to %g, not '", p.min, p.max);
            throw UsageError(key + range + text + "'");
        }
        return v;
    }
    default:
        throw UsageError(key + " cannot be set from the command line");
    }
}

} // namespace

void applySettings(CommandLineHost &host, Instance &instance, const RenderOptions &o) {
    if (!o.preset.empty()) {
        const HostParameter &preset = parameterForKey(host, "preset");
        int item = -1;
        int matches = 0;
        // An entry matches by its whole name or by the part before " (": "soft" finds both "Soft"
        // and "Soft (warm)", which makes two matches and is refused below.
        for (std::size_t i = 0; i < preset.entries.size(); ++i)
            if (lower(preset.entries[i]) == lower(o.preset) ||
                lower(preset.entries[i]).rfind(lower(o.preset) + " (", 0) == 0) {
                if (item < 0)
                    item = int(i);
                ++matches;
            }
        if (matches > 1)
            throw UsageError("the preset name '" + o.preset + "' is not unique: give its number (quellix params)");
        // A number counts only when no name matched; one too large for long is clamped by strtol
        // and so fails the range test.
        if (item < 0) {
            char *end = nullptr;
            const long n = std::strtol(o.preset.c_str(), &end, 10);
            if (o.preset.empty() || *end || n < 0 || n >= long(preset.entries.size()))
                throw UsageError("unknown preset '" + o.preset + "' (quellix params lists them)");
            item = int(n);
        }
        // A heading would render as the preset after it under another name.
        if (!choosePreset(host, instance, preset, item))
            throw UsageError("'" + preset.entries[std::size_t(item)] + "' (preset " + std::to_string(item) +
                             ") is a heading of the preset menu, not a preset (quellix params lists them)");
    }
    std::map<std::string, double> before; // each key's value before the first --set of it
    for (const auto &[key, text] : o.sets) {
        const HostParameter &p = parameterForKey(host, key);
        // emplace keeps the first entry: with a value of 5 after the preset, KEY=1 then KEY=2
        // still records 5.
        before.emplace(key, host.value(p.id));
        host.setValue(p.id, parseValue(p, key, text));
        instance.changed(p.id);
    }
    instance.finishSetup();
    // A setting the rules have greyed out may still be used by the render (the mask radius
    // of the faster motion mask): only one whose value makes no difference to a probe render
    // is reported as having no effect.
    std::set<std::string> warned;
    std::vector<std::uint8_t> asSet;
    for (const auto &[key, text] : o.sets) {
        const std::uint32_t id = parameterForKey(host, key).id;
        // A key given twice is probed once, since its final value is already in the host.
        if (host.enabled(id) || !warned.insert(key).second)
            continue;
        // Rendered only when a disabled setting turns up, then reused as the baseline for later
        // keys.
        if (asSet.empty())
            asSet = probeRender(host, instance);
        const double value = host.value(id);
        host.setValue(id, before[key]);
        instance.changed(id);
        const bool same = probeRender(host, instance) == asSet;
        // Put back before the next key, or the baseline would no longer match the host's state.
        host.setValue(id, value);
        instance.changed(id);
        // An empty probe proves nothing, so two empty results give no warning.
        if (same && !asSet.empty())
            std::fprintf(stderr, "quellix: warning: %s has no effect with these settings\n", key.c_str());
    }
}

} // namespace Vek::App
