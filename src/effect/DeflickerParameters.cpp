#include "effect/DeflickerParameters.h"

#include <cmath>

namespace Vek::Effect {

using Host::Param::ParameterRecord;
using Host::Param::Parameters;
using Host::Param::ValueBlock;
namespace P = Host::Param;

const DeflickerPreset kDeflickerPresets[kDeflickerPresetCount] = {
    {0, -1, 0, 0, 0, 0, 0},    // --- Faster ---
    {3, 8, 100, 0, 1, 0, 0},   // Rolling Bands (default)
    {30, 8, 20, 0, 1, 0, 0},   // Time Lapse
    {10, 7, 20, 0, 0, 0, 0},   // Rolling Bands 2
    {10, 10, 20, 0, 0, 0, 0},  // Slow Motion
    {3, 8, 20, 0, 1, 0, 0},    // Slow Motion 2
    {10, 10, 10, 0, 0, 0, 0},  // Archival/Old Footage
    {5, 5, 10, 0, 0, 0, 0},    // Stage Lights
    {0, -1, 0, 0, 0, 0, 0},    // --- Slower (camera/subject motion) ---
    {3, 9, 100, 1, 1, 0, 0},   // Rolling Bands - Motion
    {5, 10, 100, 1, 0, 0, 0},  // Rolling Bands - Motion 2
    {5, 6, 100, 0, 2, 5, 10},  // Extreme Motion
    {3, 10, 20, 1, 2, 10, 2},  // Extreme Motion - Slow
    {3, 10, 100, 0, 2, 10, 2}, // Projection Screen
    {5, 8, 50, 0, 2, 10, 2},   // Slow Motion
};

const char *const kDeflickerPresetLabels[kDeflickerPresetCount + 1] = {
    "Custom",
    "--- Faster ---",
    "Rolling Bands (default)",
    "Time Lapse",
    "Rolling Bands 2",
    "Slow Motion",
    "Slow Motion 2",
    "Archival/Old Footage",
    "Stage Lights",
    "--- Slower (camera/subject motion) ---",
    "Rolling Bands - Motion",
    "Rolling Bands - Motion 2",
    "Extreme Motion",
    "Extreme Motion - Slow",
    "Projection Screen",
    "Slow Motion",
};

const std::int32_t kParameterIds[] = {9, 1, 2, 5, 10, 11, 12, 16, 14, 15, 17, 18, 19, 0};
const std::int32_t kParameterVersions[][2] = {{0, 7}, {2, 8}, {3, 19}, {0, 0}};

namespace {

ParameterRecord makeRecord(std::int32_t type, const char *label, const char *key, std::uint32_t flags) {
    ParameterRecord r;
    r.type = type;
    r.label = label;
    r.key = key;
    r.flags = flags;
    return r;
}

ParameterRecord intRecord(std::int32_t type, const char *label, const char *key, std::int32_t def, std::int32_t sMin,
                          std::int32_t sMax, std::int32_t rMin, std::int32_t rMax, std::uint32_t flags) {
    ParameterRecord r = makeRecord(type, label, key, flags);
    r.value = r.defaultValue = ValueBlock::ofInt(def);
    r.sliderMin = ValueBlock::ofInt(sMin);
    r.sliderMax = ValueBlock::ofInt(sMax);
    r.rangeMin = ValueBlock::ofInt(rMin);
    r.rangeMax = ValueBlock::ofInt(rMax);
    return r;
}

ParameterRecord floatRecord(const char *label, const char *key, double def, double sMax, double rMax,
                            std::uint32_t flags) {
    ParameterRecord r = makeRecord(P::kFloatSlider, label, key, flags);
    r.value = r.defaultValue = ValueBlock::ofFloat(def);
    r.sliderMin = ValueBlock::ofFloat(0.0);
    r.sliderMax = ValueBlock::ofFloat(sMax);
    r.rangeMin = ValueBlock::ofFloat(0.0);
    r.rangeMax = ValueBlock::ofFloat(rMax);
    return r;
}

ParameterRecord toggleRecord(const char *label, const char *key, bool def, std::uint32_t flags) {
    ParameterRecord r = makeRecord(P::kToggle, label, key, flags);
    r.value = r.defaultValue = ValueBlock::ofBool(def);
    r.sliderMin = r.rangeMin = ValueBlock::ofBool(false);
    r.sliderMax = r.rangeMax = ValueBlock::ofBool(true);
    return r;
}

bool isSeparator(const DeflickerPreset &p) {
    return p.timeRadius == -1;
}

// Nesting depth of preset applications on this thread. A host that reports the rules' own
// writes back as parameter changes does so from inside the write; those reports would see
// a half-applied preset and switch the popup to "Custom".
thread_local int tPresetApplyDepth = 0;

struct PresetApplyScope {
    PresetApplyScope() { ++tPresetApplyDepth; }
    ~PresetApplyScope() { --tPresetApplyDepth; }
    PresetApplyScope(const PresetApplyScope &) = delete;
    PresetApplyScope &operator=(const PresetApplyScope &) = delete;
};

void applyPreset(Parameters &store, const DeflickerPreset &row) {
    store.setFloat(double(row.sensitivity), kSensitivity);
    store.setInt(row.timeRadius, kTimeRadius);
    store.setFloat(double(row.threshold), kThreshold);
    store.setInt(row.detectMotion, kDetectMotion);
    store.setBool(row.motion != 0, kMotionCompensation);
    if (row.detectMotion == 2) {
        store.setFloat(double(row.maskThreshold), kMaskThreshold);
        store.setFloat(double(row.maskRadius), kMaskRadius);
    }
}

void modeRules(Parameters &store) {
    const int r = store.getInt(kRender);
    const int d = store.getInt(kDetectMotion);
    const double t = store.getFloat(kMaskThreshold);
    store.setEnabled(d == 2 && r != kRenderShowMotion, kMaskThreshold);
    store.setEnabled(d == 2 && r != kRenderShowMotion && t != 100.0, kMaskRadius);
    const bool deflicker = r != kRenderShowMotion && r != kRenderShowMask;
    store.setEnabled(deflicker, kSensitivity);
    store.setEnabled(deflicker, kTimeRadius);
    store.setEnabled(deflicker, kThreshold);
    store.setEnabled(r != kRenderShowMotion, kDetectMotion);
}

void motionQualityRule(Parameters &store) {
    store.setEnabled(store.getBool(kMotionCompensation) || store.getInt(kRender) == kRenderShowMotion, kMotionQuality);
}

} // namespace

void defineDeflickerParameters(Parameters &store, bool useGpuInitiallyDisabled) {
    ParameterRecord preset = intRecord(P::kPopup, "Preset", "preset", 2, 0, 15, 0, 15, 0x40400);
    for (const char *label : kDeflickerPresetLabels)
        preset.addPopupItem(label);
    store.records.push_back(preset);
    store.records.push_back(floatRecord("Sensitivity", "blurRadius", 3.0, 100.0, 200.0, 0x40404));
    store.records.push_back(intRecord(P::kIntSlider, "Time Radius", "timeRadius", 8, 0, 10, 0, 10, 0x40400));
    store.records.push_back(floatRecord("Threshold", "threshold", 100.0, 100.0, 100.0, 0x40401));
    store.records.push_back(toggleRecord("Motion Compensation", "motion", false, 0x40400));
    ParameterRecord quality = intRecord(P::kPopup, "Motion Quality", "motionQuality", 1, 0, 1, 0, 1, 0x10);
    quality.addPopupItem("Best");
    quality.addPopupItem("Fast");
    store.records.push_back(quality);
    store.records.push_back(makeRecord(P::kGroupStart, "Detect Motion", "detectMotionGroupStart", 0));
    ParameterRecord detect = intRecord(P::kPopup, "Detect Motion", "detectMotion", 1, 0, 2, 0, 2, 0x400);
    detect.addPopupItem("Off");
    detect.addPopupItem("Good / Fast");
    detect.addPopupItem("Slow, sometimes better. See Manual");
    store.records.push_back(detect);
    store.records.push_back(floatRecord("Mask Threshold", "maskThreshold", 5.0, 100.0, 100.0, 0x40401));
    store.records.push_back(floatRecord("Mask Radius", "maskRadius", 10.0, 100.0, 200.0, 0x40404));
    store.records.push_back(makeRecord(P::kGroupEnd, "", "detectMotionGroupEnd", 0));
    ParameterRecord render = intRecord(P::kPopup, "Render", "render", 0, 0, 2, 0, 2, 0);
    render.addPopupItem("Deflicker");
    render.addPopupItem("Show Motion");
    render.addPopupItem("Show Mask");
    store.records.push_back(render);
    store.records.push_back(toggleRecord("Use GPU", "useGPU", true, 0x440 | (useGpuInitiallyDisabled ? 0x10u : 0u)));
}

int findMatchingPreset(Parameters &store, const DeflickerPreset *table, int count, int hint) {
    const float sensitivity = float(store.getFloat(kSensitivity));
    const float threshold = float(store.getFloat(kThreshold));
    const float maskThreshold = float(store.getFloat(kMaskThreshold));
    const float maskRadius = float(store.getFloat(kMaskRadius));
    const int timeRadius = store.getInt(kTimeRadius);
    const int detect = store.getInt(kDetectMotion);
    const bool motion = store.getBool(kMotionCompensation);
    auto matches = [&](const DeflickerPreset &p) {
        if (p.sensitivity != sensitivity || p.timeRadius != timeRadius || p.threshold != threshold ||
            (p.motion != 0) != motion || p.detectMotion != detect)
            return false;
        return p.detectMotion != 2 || (p.maskThreshold == maskThreshold && p.maskRadius == maskRadius);
    };
    if (hint >= 0 && hint < count && !isSeparator(table[hint]) && matches(table[hint]))
        return hint;
    for (int i = 0; i < count; ++i)
        if (!isSeparator(table[i]) && matches(table[i]))
            return i;
    return -1;
}

void deflickerParameterChanged(Parameters &store, int index, bool useGpuEditable) {
    if (tPresetApplyDepth > 0)
        return;

    switch (index) {
    case kPreset: {
        const int p = store.getInt(kPreset);
        if (p < 1 || p > kDeflickerPresetCount)
            break;
        int row = p - 1;
        while (row < kDeflickerPresetCount && isSeparator(kDeflickerPresets[row]))
            ++row;
        if (row == kDeflickerPresetCount)
            break;
        {
            PresetApplyScope scope;
            if (row != p - 1)
                store.setInt(row + 1, kPreset);
            applyPreset(store, kDeflickerPresets[row]);
        }
        // The applied values change what is enabled.
        modeRules(store);
        motionQualityRule(store);
        return;
    }
    case kSensitivity:
    case kTimeRadius:
    case kThreshold:
    case kMotionCompensation:
    case kDetectMotion:
    case kMaskThreshold:
    case kMaskRadius: {
        const int p = store.getInt(kPreset);
        const int m = findMatchingPreset(store, kDeflickerPresets, kDeflickerPresetCount, p - 1);
        if (m + 1 != p) {
            PresetApplyScope scope;
            store.setInt(m + 1, kPreset);
        }
        break;
    }
    default:
        break;
    }

    if (index == kDetectMotion || index == kMaskThreshold || index == kRender || index == -1)
        modeRules(store);
    if (index == kUseGpu || index == -1)
        store.setEnabled(useGpuEditable, kUseGpu);
    if (index == kMotionCompensation || index == kRender || index == -1)
        motionQualityRule(store);
}

} // namespace Vek::Effect
