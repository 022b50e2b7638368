#pragma once

#include <cstdint>

#include "effect/Parameters.h"

namespace Vek::Effect {

// Index of each parameter of the effect in its store.
enum DeflickerParameter : int {
    kPreset = 0,
    kSensitivity = 1,
    kTimeRadius = 2,
    kThreshold = 3,
    kMotionCompensation = 4,
    kMotionQuality = 5,
    kDetectMotionGroupStart = 6,
    kDetectMotion = 7,
    kMaskThreshold = 8,
    kMaskRadius = 9,
    kDetectMotionGroupEnd = 10,
    kRender = 11,
    kUseGpu = 12,
    kParameterCount = 13,
};

// Values of the Render popup.
enum RenderMode : int { kRenderDeflicker = 0, kRenderShowMotion = 1, kRenderShowMask = 2 };

// One row of the Preset popup; a time radius of -1 marks a separator.
struct DeflickerPreset {
    float sensitivity;
    std::int32_t timeRadius;
    float threshold;
    std::uint8_t motion;
    std::int32_t detectMotion;
    float maskThreshold; // used only when detectMotion is 2
    float maskRadius;    // used only when detectMotion is 2
};

inline constexpr int kDeflickerPresetCount = 15;
extern const DeflickerPreset kDeflickerPresets[kDeflickerPresetCount];
// The popup items: "Custom", then one per row.
extern const char *const kDeflickerPresetLabels[kDeflickerPresetCount + 1];

// Host id of each parameter by index, ended by 0, and the (effect version, highest host
// id) pairs that say which parameters a project of an older version has, ended by (0, 0).
extern const std::int32_t kParameterIds[];
extern const std::int32_t kParameterVersions[][2];

// Appends the thirteen records in index order.
void defineDeflickerParameters(Host::Param::Parameters &store, bool useGpuInitiallyDisabled);

// Row of `table` matching the current values, preferring `hint` while it still matches;
// -1 when none does.
int findMatchingPreset(Host::Param::Parameters &store, const DeflickerPreset *table, int count, int hint);

// The parameter rules after a change of `index` (-1: all): a chosen preset is applied, an
// edited value selects the preset it now matches, and controls without effect in the
// current mode are disabled. Changes the rules make themselves are not handled again when
// a host reports them back while a preset is being applied.
void deflickerParameterChanged(Host::Param::Parameters &store, int index, bool useGpuEditable);

} // namespace Vek::Effect
