#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "effect/Parameters.h"

namespace Vek::Effect {

// Index of each parameter of the effect in its store. The parameter table
// (DeflickerParameters.cpp) has one row per index, in this order; the host ids, the
// version table, the records, the presets and the rules all come from that table.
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

// How many parameters a preset sets: the parameters with a preset column.
inline constexpr int kPresetColumnCount = 7;

// The start of the line the plug-in logs, once per process, when a host that offers OpenGL
// gets software rendering although Use GPU is on; the OpenCL status follows.
inline constexpr const char *kGpuNotUsedLog = "Quellix: Use GPU is on, but the GPU cannot be used: ";

// One row of the Preset popup: its item, and the values it sets by preset column. A
// separator is a heading in the popup and sets nothing.
struct DeflickerPreset {
    const char *label;
    bool separator;
    std::array<float, kPresetColumnCount> values;
};

inline constexpr int kDeflickerPresetCount = 15;
// The popup's items are "Custom", then one per row.
extern const DeflickerPreset kDeflickerPresets[kDeflickerPresetCount];

// Host id of each parameter by index, ended by 0, and the (effect version, highest host
// id) pairs that say which parameters a project of an older version has, ended by (0, 0).
extern const std::array<std::int32_t, kParameterCount + 1> kParameterIds;
extern const std::span<const std::array<std::int32_t, 2>> kParameterVersions;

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

// The mask that keeps what moves between frames out of the average, by Detect Motion item.
enum class MaskMode : int {
    None = 0,             // "Off"
    DetectMotion = 1,     // "Good / Fast": the motion detector's difference mask
    AffineSimilarity = 2, // "Slow, sometimes better": local similarity, by Mask Threshold and Radius
};

// The settings one render works with, read from the store once and typed.
struct DeflickerSettings {
    float sensitivity = 0.0f; // the correction's blur sigma at full scale; 0 for none
    int timeRadius = 0;
    float threshold = 0.0f; // Threshold as a fraction
    bool motionCompensation = false;
    bool fastMotion = false; // Motion Quality "Fast"
    MaskMode mask = MaskMode::None;
    float maskSimilarity = 0.0f; // Mask Threshold as a fraction
    float maskRadius = 0.0f;
    RenderMode render = kRenderDeflicker;

    bool diagnostic() const { return render == kRenderShowMotion || render == kRenderShowMask; }
};

DeflickerSettings decodeSettings(Host::Param::Parameters &store);

// How many frames on each side of the current one the render uses: the diagnostic modes
// look at the nearest neighbours only.
int frameRadius(const DeflickerSettings &settings);

} // namespace Vek::Effect
