#pragma once

// What each item of the plug-in's preset menu sets, learnt as a host can learn it: the item
// is chosen from two different starting points, and the parameters that end the same from
// both are the ones it sets. A heading of the menu, which the plug-in moves off, sets nothing.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "CommandLineHost.h"
#include "Instance.h"

namespace Vek::App {

struct PresetSettings {
    std::string label;
    // The plug-in moved the menu off the item when it was chosen (a heading of the menu).
    bool movedOff = false;
    // Each parameter the item sets, by key, with its value as --set takes it.
    std::vector<std::pair<std::string, std::string>> settings;
};

// One row per item of the preset `menu`, in menu order; the parameters are left at their
// defaults.
std::vector<PresetSettings> presetSettings(CommandLineHost &host, Instance &instance, const HostParameter &menu);
// Chooses the menu's item as a host does; false when the plug-in moved the menu off it (the
// menu's headings, "--- Faster ---", are no presets: it moves on to the preset after one).
bool choosePreset(CommandLineHost &host, Instance &instance, const HostParameter &menu, int item);
// A value as --set takes it and `quellix params` shows it: "on" or "off" for a toggle.
std::string valueText(const HostParameter &p, double v);
// The menu with what each item sets, as `quellix params` lists it.
void printPresets(std::FILE *to, const std::vector<PresetSettings> &rows);

} // namespace Vek::App
