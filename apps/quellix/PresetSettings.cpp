#include "PresetSettings.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace Vek::App {
namespace {

// The parameters a preset may set: those with a key and a value, the menu aside.
std::vector<HostParameter> settable(const CommandLineHost &host, std::uint32_t menu) {
    std::vector<HostParameter> list;
    for (const HostParameter &p : host.parameters()) {
        const bool valued = p.kind == HostParameter::Kind::Float || p.kind == HostParameter::Kind::Int ||
                            p.kind == HostParameter::Kind::Angle || p.kind == HostParameter::Kind::Toggle ||
                            p.kind == HostParameter::Kind::Popup;
        if (valued && !p.key.empty() && p.id != menu)
            list.push_back(p);
    }
    return list;
}

// A value the parameter takes other than its default.
double otherValue(const HostParameter &p) {
    if (p.kind == HostParameter::Kind::Toggle)
        return p.defaultValue != 0 ? 0 : 1;
    return p.defaultValue != p.min ? p.min : p.max;
}

// Each parameter at its default, or each at another value, changed as a host changes it.
void setAll(CommandLineHost &host, Instance &instance, const std::vector<HostParameter> &list, bool other) {
    for (const HostParameter &p : list) {
        host.setValue(p.id, other ? otherValue(p) : p.defaultValue);
        instance.changed(p.id);
    }
}

// The values after the menu's item is chosen from one of the starting points; false when the
// plug-in moved the menu off the item.
bool choose(CommandLineHost &host, Instance &instance, const std::vector<HostParameter> &list,
            const HostParameter &menu, int item, bool other, std::vector<double> &values) {
    setAll(host, instance, list, other);
    if (!choosePreset(host, instance, menu, item))
        return false;
    values.clear();
    for (const HostParameter &p : list)
        values.push_back(host.value(p.id));
    return true;
}

} // namespace

std::string valueText(const HostParameter &p, double v) {
    if (p.kind == HostParameter::Kind::Toggle)
        return v != 0 ? "on" : "off";
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

bool choosePreset(CommandLineHost &host, Instance &instance, const HostParameter &menu, int item) {
    host.setValue(menu.id, item);
    instance.changed(menu.id);
    return int(host.value(menu.id)) == item;
}

std::vector<PresetSettings> presetSettings(CommandLineHost &host, Instance &instance, const HostParameter &menu) {
    const std::vector<HostParameter> list = settable(host, menu.id);
    std::vector<PresetSettings> rows;
    for (std::size_t i = 0; i < menu.entries.size(); ++i) {
        PresetSettings row;
        row.label = menu.entries[i];
        std::vector<double> fromDefaults, fromOthers;
        row.movedOff = !choose(host, instance, list, menu, int(i), false, fromDefaults) ||
                       !choose(host, instance, list, menu, int(i), true, fromOthers);
        for (std::size_t k = 0; !row.movedOff && k < list.size(); ++k)
            if (fromDefaults[k] == fromOthers[k])
                row.settings.emplace_back(list[k].key, valueText(list[k], fromDefaults[k]));
        rows.push_back(std::move(row));
    }
    setAll(host, instance, list, false);
    host.setValue(menu.id, menu.defaultValue);
    instance.changed(menu.id);
    return rows;
}

// The menu with what each preset sets. Presets that set the same are said to, and a name
// that stands more than once is told apart, so that nobody looks for a difference that is not
// there, or takes one preset for another.
void printPresets(std::FILE *to, const std::vector<PresetSettings> &rows) {
    std::size_t width = 0;
    for (const PresetSettings &row : rows)
        if (!row.settings.empty())
            width = std::max(width, row.label.size());
    std::fprintf(to,
                 "\npresets (--preset NAME or NUMBER; the lines of dashes head groups and are no presets), with the "
                 "settings each makes:\n");
    std::map<std::string, std::vector<std::size_t>> named;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PresetSettings &row = rows[i];
        std::string line = row.label;
        if (!row.settings.empty())
            line.resize(width + 1, ' ');
        for (const auto &[key, value] : row.settings)
            line += " " + key + "=" + value;
        for (std::size_t j = 0; j < i && !row.settings.empty(); ++j)
            if (rows[j].settings == row.settings) {
                line += "  (same settings as " + std::to_string(j) + " " + rows[j].label + ")";
                break;
            }
        std::fprintf(to, "  %2zu  %s\n", i, line.c_str());
        if (!row.movedOff)
            named[row.label].push_back(i);
    }
    for (const auto &[label, numbers] : named) {
        if (numbers.size() < 2)
            continue;
        std::string list;
        bool alike = true;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            list += (k == 0 ? "" : k + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[k]);
            alike = alike && rows[numbers[k]].settings == rows[numbers[0]].settings;
        }
        std::fprintf(to, "\"%s\" names presets %s, %s: --preset takes the number.\n", label.c_str(), list.c_str(),
                     alike ? "with the same settings" : "each with settings of its own");
    }
}

} // namespace Vek::App
