#include "effect/DeflickerParameters.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace Vek::Effect {

using Host::Param::ParameterRecord;
using Host::Param::Parameters;
using Host::Param::ValueBlock;
namespace P = Host::Param;

// The presets, by preset column: Sensitivity, Time Radius, Threshold, Detect Motion,
// Motion Compensation, Mask Threshold, Mask Radius. A preset sets them in that order.
constexpr DeflickerPreset kDeflickerPresets[kDeflickerPresetCount] = {
    {"--- Faster ---", true, {}},
    {"Rolling Bands (default)", false, {3, 8, 100, 1, 0, 0, 0}},
    {"Time Lapse", false, {30, 8, 20, 1, 0, 0, 0}},
    {"Rolling Bands 2", false, {10, 7, 20, 0, 0, 0, 0}},
    {"Slow Motion", false, {10, 10, 20, 0, 0, 0, 0}},
    {"Slow Motion 2", false, {3, 8, 20, 1, 0, 0, 0}},
    {"Archival/Old Footage", false, {10, 10, 10, 0, 0, 0, 0}},
    {"Stage Lights", false, {5, 5, 10, 0, 0, 0, 0}},
    {"--- Slower (camera/subject motion) ---", true, {}},
    {"Rolling Bands - Motion", false, {3, 9, 100, 1, 1, 0, 0}},
    {"Rolling Bands - Motion 2", false, {5, 10, 100, 0, 1, 0, 0}},
    {"Extreme Motion", false, {5, 6, 100, 2, 0, 5, 10}},
    {"Extreme Motion - Slow", false, {3, 10, 20, 2, 1, 10, 2}},
    {"Projection Screen", false, {3, 10, 100, 2, 0, 10, 2}},
    {"Slow Motion", false, {5, 8, 50, 2, 0, 10, 2}},
};

namespace {

// The rules a change of a parameter runs again: which controls are enabled for the
// current modes, whether Use GPU may be changed, and whether Motion Quality matters.
enum Rule : unsigned { kRuleModes = 1, kRuleUseGpu = 2, kRuleMotionQuality = 4 };

struct Range {
    double min = 0.0, max = 0.0;
};

// A preset sets and matches a column only when its own value of `parameter` is `value`.
struct PresetCondition {
    int parameter = -1; // -1: always
    float value = 0.0f;
};

// One parameter: everything the store, the host and the rules know of it.
struct ParameterRow {
    DeflickerParameter index;
    const char *key;   // stable identifier
    const char *label; // shown to the user; also the name in preset files
    std::int32_t hostId;
    std::int32_t firstVersion; // the effect version whose projects first have it
    P::ParameterType kind;
    double value;        // default: a number, a popup item, or 0 or 1 for a toggle
    Range slider, range; // sliders only; a popup's follow its items
    std::uint32_t flags;
    std::span<const char *const> items; // popup items
    int presetColumn;                   // -1: no preset sets it
    PresetCondition presetIf;
    unsigned rules; // rules to run again after a change of it
};

constexpr const char *kQualityItems[] = {"Best", "Fast"};
constexpr const char *kDetectItems[] = {"Off", "Good / Fast", "Slow, sometimes better. See Manual"};
constexpr const char *kRenderItems[] = {"Deflicker", "Show Motion", "Show Mask"};

constexpr std::array<const char *, kDeflickerPresetCount + 1> presetItems() {
    std::array<const char *, kDeflickerPresetCount + 1> items{"Custom"};
    for (int i = 0; i < kDeflickerPresetCount; ++i)
        items[std::size_t(i) + 1] = kDeflickerPresets[i].label;
    return items;
}
constexpr auto kPresetItems = presetItems();

constexpr PresetCondition kSlowMaskOnly{kDetectMotion, 2};

// clang-format off
constexpr ParameterRow kRows[] = {
    // index                  key                       label                  id ver kind              default slider     range      flags    items         column only when    rules
    {kPreset,                 "preset",                 "Preset",              9,  3, P::kPopup,         2,   {},        {},        0x40400, kPresetItems,  -1, {},            0},
    {kSensitivity,            "blurRadius",             "Sensitivity",         1,  0, P::kFloatSlider,   3,   {0, 100},  {0, 200},  0x40404, {},             0, {},            0},
    {kTimeRadius,             "timeRadius",             "Time Radius",         2,  0, P::kIntSlider,     8,   {0, 10},   {0, 10},   0x40400, {},             1, {},            0},
    {kThreshold,              "threshold",              "Threshold",           5,  0, P::kFloatSlider,   100, {0, 100},  {0, 100},  0x40401, {},             2, {},            0},
    {kMotionCompensation,     "motion",                 "Motion Compensation", 10, 3, P::kToggle,        0,   {},        {},        0x40400, {},             4, {},            kRuleMotionQuality},
    {kMotionQuality,          "motionQuality",          "Motion Quality",      11, 3, P::kPopup,         1,   {},        {},        0x10,    kQualityItems, -1, {},            0},
    {kDetectMotionGroupStart, "detectMotionGroupStart", "Detect Motion",       12, 3, P::kGroupStart,    0,   {},        {},        0,       {},            -1, {},            0},
    {kDetectMotion,           "detectMotion",           "Detect Motion",       16, 3, P::kPopup,         1,   {},        {},        0x400,   kDetectItems,   3, {},            kRuleModes},
    {kMaskThreshold,          "maskThreshold",          "Mask Threshold",      14, 3, P::kFloatSlider,   5,   {0, 100},  {0, 100},  0x40401, {},             5, kSlowMaskOnly, kRuleModes},
    {kMaskRadius,             "maskRadius",             "Mask Radius",         15, 3, P::kFloatSlider,   10,  {0, 100},  {0, 200},  0x40404, {},             6, kSlowMaskOnly, 0},
    {kDetectMotionGroupEnd,   "detectMotionGroupEnd",   "",                    17, 3, P::kGroupEnd,      0,   {},        {},        0,       {},            -1, {},            0},
    {kRender,                 "render",                 "Render",              18, 3, P::kPopup,         0,   {},        {},        0,       kRenderItems,  -1, {},            kRuleModes | kRuleMotionQuality},
    // The Use GPU rule also decides whether its control starts greyed out.
    {kUseGpu,                 "useGPU",                 "Use GPU",             19, 3, P::kToggle,        1,   {},        {},        0x440,   {},            -1, {},            kRuleUseGpu},
};
// clang-format on

// Host ids of parameters that earlier versions had and this one has not: projects of
// version 0 have ids up to 7, those of versions 1 and 2 up to 8. No parameter may take
// them again.
struct VersionedId {
    std::int32_t hostId, firstVersion;
};
constexpr VersionedId kRetiredIds[] = {{7, 0}, {8, 1}};

constexpr const ParameterRow &row(int index) {
    return kRows[index];
}

constexpr bool tableIsConsistent() {
    if (std::size(kRows) != std::size_t(kParameterCount))
        return false;
    int columns[kPresetColumnCount] = {};
    for (int i = 0; i < kParameterCount; ++i) {
        const ParameterRow &r = kRows[i];
        if (r.index != i || r.hostId <= 0)
            return false;
        for (int j = 0; j < i; ++j)
            if (kRows[j].hostId == r.hostId || std::string_view(kRows[j].key) == r.key)
                return false;
        for (const VersionedId &retired : kRetiredIds)
            if (retired.hostId == r.hostId)
                return false;
        if (r.kind == P::kPopup && (r.value < 0 || r.value >= double(r.items.size())))
            return false;
        if (r.presetColumn >= kPresetColumnCount || (r.presetColumn < 0 && r.presetIf.parameter >= 0))
            return false;
        if (r.presetColumn >= 0)
            ++columns[r.presetColumn];
        if (r.presetIf.parameter >= 0 && kRows[r.presetIf.parameter].presetColumn < 0)
            return false;
    }
    for (int c : columns)
        if (c != 1)
            return false;
    return true;
}
static_assert(tableIsConsistent(), "the parameter table: one row per index, unique ids and keys, each preset column "
                                   "once");

// Every id a project may hold, by the version that brought it. The version table can say
// which ids a project has only while ids grow with the versions that brought them.
constexpr std::array<VersionedId, std::size(kRows) + std::size(kRetiredIds)> versionedIds() {
    std::array<VersionedId, std::size(kRows) + std::size(kRetiredIds)> all{};
    std::size_t n = 0;
    for (const ParameterRow &r : kRows)
        all[n++] = {r.hostId, r.firstVersion};
    for (const VersionedId &r : kRetiredIds)
        all[n++] = r;
    std::sort(all.begin(), all.end(), [](const VersionedId &a, const VersionedId &b) {
        return a.firstVersion != b.firstVersion ? a.firstVersion < b.firstVersion : a.hostId < b.hostId;
    });
    return all;
}
constexpr auto kVersionedIds = versionedIds();

constexpr bool idsGrowWithVersions() {
    for (std::size_t i = 1; i < kVersionedIds.size(); ++i)
        if (kVersionedIds[i].firstVersion != kVersionedIds[i - 1].firstVersion &&
            kVersionedIds[i].hostId < kVersionedIds[i - 1].hostId)
            return false;
    return true;
}
static_assert(idsGrowWithVersions(), "a parameter of a later version needs a higher host id than every earlier one");

constexpr std::size_t versionCount() {
    std::size_t n = 1;
    for (std::size_t i = 1; i < kVersionedIds.size(); ++i)
        n += kVersionedIds[i].firstVersion != kVersionedIds[i - 1].firstVersion;
    return n;
}

// One pair per version that brought parameters: the last version before the next one that
// did (the newest: itself), and the highest id a project of those versions has.
constexpr std::array<std::array<std::int32_t, 2>, versionCount() + 1> versionTable() {
    std::array<std::array<std::int32_t, 2>, versionCount() + 1> table{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kVersionedIds.size(); ++i) {
        const bool last = i + 1 == kVersionedIds.size();
        if (!last && kVersionedIds[i + 1].firstVersion == kVersionedIds[i].firstVersion)
            continue;
        const std::int32_t end = last ? kVersionedIds[i].firstVersion : kVersionedIds[i + 1].firstVersion - 1;
        table[n++] = {end, kVersionedIds[i].hostId};
    }
    return table;
}
constexpr auto kVersionTable = versionTable();

constexpr std::array<std::int32_t, kParameterCount + 1> idTable() {
    std::array<std::int32_t, kParameterCount + 1> ids{};
    for (int i = 0; i < kParameterCount; ++i)
        ids[std::size_t(i)] = kRows[i].hostId;
    return ids;
}

// The rules a preset's values feed: applying a preset runs them again.
constexpr unsigned presetRules() {
    unsigned rules = 0;
    for (const ParameterRow &r : kRows)
        if (r.presetColumn >= 0)
            rules |= r.rules;
    return rules;
}

// The parameter set by each preset column.
constexpr std::array<int, kPresetColumnCount> columnParameters() {
    std::array<int, kPresetColumnCount> parameters{};
    for (const ParameterRow &r : kRows)
        if (r.presetColumn >= 0)
            parameters[std::size_t(r.presetColumn)] = r.index;
    return parameters;
}
constexpr auto kColumnParameters = columnParameters();

} // namespace

constexpr std::array<std::int32_t, kParameterCount + 1> kParameterIds = idTable();
constexpr std::span<const std::array<std::int32_t, 2>> kParameterVersions{kVersionTable};

namespace {

ParameterRecord recordOf(const ParameterRow &row) {
    ParameterRecord r;
    r.type = row.kind;
    r.label = row.label;
    r.key = row.key;
    r.flags = row.flags;
    switch (row.kind) {
    case P::kFloatSlider:
    case P::kIntSlider: {
        const auto number = [&](double v) {
            return row.kind == P::kFloatSlider ? ValueBlock::ofFloat(v) : ValueBlock::ofInt(std::int32_t(v));
        };
        r.value = r.defaultValue = number(row.value);
        r.sliderMin = number(row.slider.min);
        r.sliderMax = number(row.slider.max);
        r.rangeMin = number(row.range.min);
        r.rangeMax = number(row.range.max);
        break;
    }
    case P::kPopup:
        r.value = r.defaultValue = ValueBlock::ofInt(std::int32_t(row.value));
        r.sliderMin = r.rangeMin = ValueBlock::ofInt(0);
        for (const char *item : row.items)
            r.addPopupItem(item);
        break;
    case P::kToggle:
        r.value = r.defaultValue = ValueBlock::ofBool(row.value != 0.0);
        r.sliderMin = r.rangeMin = ValueBlock::ofBool(false);
        r.sliderMax = r.rangeMax = ValueBlock::ofBool(true);
        break;
    default:
        break;
    }
    return r;
}

// Whether a preset sets and matches the parameter of a row.
bool presetUses(const DeflickerPreset &preset, const ParameterRow &r) {
    const PresetCondition &c = r.presetIf;
    return c.parameter < 0 || preset.values[std::size_t(row(c.parameter).presetColumn)] == c.value;
}

// A parameter's value as a preset holds it, and a preset's value into the store.
float presetValue(Parameters &store, const ParameterRow &r) {
    switch (r.kind) {
    case P::kFloatSlider:
        return float(store.getFloat(r.index));
    case P::kToggle:
        return store.getBool(r.index) ? 1.0f : 0.0f;
    default:
        return float(store.getInt(r.index));
    }
}

void setPresetValue(Parameters &store, const ParameterRow &r, float value) {
    switch (r.kind) {
    case P::kFloatSlider:
        return store.setFloat(double(value), r.index);
    case P::kToggle:
        return store.setBool(value != 0.0f, r.index);
    default:
        return store.setInt(std::int32_t(value), r.index);
    }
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

void applyPreset(Parameters &store, const DeflickerPreset &preset) {
    for (std::size_t c = 0; c < kColumnParameters.size(); ++c)
        if (presetUses(preset, row(kColumnParameters[c])))
            setPresetValue(store, row(kColumnParameters[c]), preset.values[c]);
}

// Applies the preset the popup names; a separator stands for the first preset below it.
// False when the item names none ("Custom", or out of range).
bool applyChosenPreset(Parameters &store) {
    const int p = store.getInt(kPreset);
    if (p < 1 || p > kDeflickerPresetCount)
        return false;
    int chosen = p - 1;
    while (chosen < kDeflickerPresetCount && kDeflickerPresets[chosen].separator)
        ++chosen;
    if (chosen == kDeflickerPresetCount)
        return false;
    PresetApplyScope scope;
    if (chosen != p - 1)
        store.setInt(chosen + 1, kPreset);
    applyPreset(store, kDeflickerPresets[chosen]);
    return true;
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

void runRules(Parameters &store, unsigned rules, bool useGpuEditable) {
    if (rules & kRuleModes)
        modeRules(store);
    if (rules & kRuleUseGpu)
        store.setEnabled(useGpuEditable, kUseGpu);
    if (rules & kRuleMotionQuality)
        motionQualityRule(store);
}

} // namespace

void defineDeflickerParameters(Parameters &store, bool useGpuInitiallyDisabled) {
    for (const ParameterRow &r : kRows) {
        store.records.push_back(recordOf(r));
        if ((r.rules & kRuleUseGpu) && useGpuInitiallyDisabled)
            store.records.back().flags |= P::kFlagDisabled;
    }
}

int findMatchingPreset(Parameters &store, const DeflickerPreset *table, int count, int hint) {
    // The store's values as the presets hold them, each read once.
    std::array<float, kPresetColumnCount> current{};
    for (std::size_t c = 0; c < current.size(); ++c)
        current[c] = presetValue(store, row(kColumnParameters[c]));
    auto matches = [&](const DeflickerPreset &p) {
        if (p.separator)
            return false;
        for (std::size_t c = 0; c < current.size(); ++c)
            if (presetUses(p, row(kColumnParameters[c])) && p.values[c] != current[c])
                return false;
        return true;
    };
    if (hint >= 0 && hint < count && matches(table[hint]))
        return hint;
    for (int i = 0; i < count; ++i)
        if (matches(table[i]))
            return i;
    return -1;
}

void deflickerParameterChanged(Parameters &store, int index, bool useGpuEditable) {
    if (tPresetApplyDepth > 0)
        return;
    if (index == kPreset) {
        // The applied values change what is enabled.
        if (applyChosenPreset(store))
            runRules(store, presetRules(), useGpuEditable);
        return;
    }
    if (index < -1 || index >= kParameterCount)
        return;
    if (index >= 0 && row(index).presetColumn >= 0) {
        const int p = store.getInt(kPreset);
        const int m = findMatchingPreset(store, kDeflickerPresets, kDeflickerPresetCount, p - 1);
        if (m + 1 != p) {
            PresetApplyScope scope;
            store.setInt(m + 1, kPreset);
        }
    }
    runRules(store, index < 0 ? ~0u : row(index).rules, useGpuEditable);
}

DeflickerSettings decodeSettings(Parameters &store) {
    DeflickerSettings s;
    s.sensitivity = float(store.getFloat(kSensitivity));
    s.threshold = float(store.getFloat(kThreshold) / 100.0);
    s.maskRadius = float(store.getFloat(kMaskRadius));
    s.maskSimilarity = float(store.getFloat(kMaskThreshold) / 100.0);
    s.render = RenderMode(store.getInt(kRender));
    switch (store.getInt(kDetectMotion)) {
    case 1:
        s.mask = MaskMode::DetectMotion;
        break;
    case 2:
        s.mask = MaskMode::AffineSimilarity;
        break;
    default:
        s.mask = MaskMode::None;
        break;
    }
    s.motionCompensation = store.getBool(kMotionCompensation);
    s.fastMotion = store.getInt(kMotionQuality) != 0;
    s.timeRadius = store.getInt(kTimeRadius);
    return s;
}

int frameRadius(const DeflickerSettings &settings) {
    return settings.diagnostic() ? 1 : std::max(0, settings.timeRadius);
}

} // namespace Vek::Effect
