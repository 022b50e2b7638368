/*
 * Plays parameter edits against the deflicker rules on a RecordingStore, then compares the stored
 * values and the enable flags with expectations. An edit has two halves whose order matters: the
 * new value goes into the store first, then deflickerParameterChanged is told which index changed
 * and reads the store. The three tests run once quiet and once echoing. In the echoing run the
 * store's echo hook calls the rules again with the index it is given, so a rule that writes a
 * parameter must end in the same state when it is re-entered.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"

namespace {

using namespace Vek::Effect;
using Vek::Test::RecordingStore;

// One edit: set writes the value, and index is what the rules are told afterwards. The two are
// separate, so a step has to name the same parameter in both places.
struct Step {
    int index; // parameter changed by the user
    std::function<void(RecordingStore &)> set;
};

// The steps run in order on one store, so a later step sees what the rules did after an earlier
// one. preset is compared in all cases; check may be nullptr when that value says enough.
struct RuleCase {
    const char *name;
    std::vector<Step> steps;
    int preset; // Preset value afterwards
    std::function<void(RecordingStore &)> check;
};

// The qualified call takes the Parameters version of the setter and bypasses an override in
// RecordingStore. Note the swapped arguments: index then value here, value then index in the
// setter.
void setI(RecordingStore &s, int i, int v) {
    s.Parameters::setInt(v, i);
}
void setF(RecordingStore &s, int i, double v) {
    s.Parameters::setFloat(v, i);
}

class ParameterRules : public ::testing::TestWithParam<bool> {};

TEST_P(ParameterRules, Table) {
    const bool echoing = GetParam();
    const std::vector<RuleCase> cases = {
        {"separator Faster selects the default", {{kPreset, [](auto &s) { setI(s, kPreset, 1); }}}, 2, nullptr},
        {"separator Slower selects Rolling Bands - Motion",
         {{kPreset, [](auto &s) { setI(s, kPreset, 9); }}},
         10,
         [](auto &s) {
             // The step wrote 9, a separator, and the rules moved on to row 10, so these are the
             // values of row 10.
             EXPECT_EQ(s.getInt(kTimeRadius), 9);
             EXPECT_TRUE(s.getBool(kMotionCompensation));
         }},
        {"Extreme Motion writes the mask pair",
         {{kMaskThreshold, [](auto &s) { setF(s, kMaskThreshold, 77); }},
          {kPreset, [](auto &s) { setI(s, kPreset, 12); }}},
         12,
         [](auto &s) {
             // The first step stored 77, so reading 5 shows that the preset wrote the threshold
             // and did not just find it there.
             EXPECT_EQ(s.getFloat(kMaskThreshold), 5.0);
             EXPECT_EQ(s.getFloat(kMaskRadius), 10.0);
             EXPECT_EQ(s.getInt(kDetectMotion), 2);
             EXPECT_EQ(s.getInt(kTimeRadius), 6);
         }},
        {"Time Lapse leaves the mask pair",
         {{kMaskThreshold, [](auto &s) { setF(s, kMaskThreshold, 77); }},
          {kPreset, [](auto &s) { setI(s, kPreset, 3); }}},
         3,
         [](auto &s) {
             // 77 comes from the first step and outlives the preset, while Sensitivity and
             // Threshold below take the values of row 3.
             EXPECT_EQ(s.getFloat(kMaskThreshold), 77.0);
             EXPECT_EQ(s.getFloat(kMaskRadius), 10.0);
             EXPECT_EQ(s.getFloat(kSensitivity), 30.0);
             EXPECT_EQ(s.getFloat(kThreshold), 20.0);
         }},
        {"an edit selects Custom", {{kSensitivity, [](auto &s) { setF(s, kSensitivity, 3.5); }}}, 0, nullptr},
        {"and back",
         {{kSensitivity, [](auto &s) { setF(s, kSensitivity, 3.5); }},
          {kSensitivity, [](auto &s) { setF(s, kSensitivity, 3.0); }}},
         2,
         nullptr},
        {"an edit can select another row",
         {{kSensitivity, [](auto &s) { setF(s, kSensitivity, 30); }},
          {kThreshold, [](auto &s) { setF(s, kThreshold, 20); }}},
         3,
         nullptr},
        {"mask values do not matter without Detect Motion 2",
         {{kMaskThreshold, [](auto &s) { setF(s, kMaskThreshold, 50); }}},
         2,
         nullptr},
        {"the second Slow Motion is found by its values",
         {{kPreset, [](auto &s) { setI(s, kPreset, 15); }},
          {kSensitivity, [](auto &s) { setF(s, kSensitivity, 5.0); }}},
         15,
         nullptr},
        {"a preset index out of range does nothing",
         {{kPreset, [](auto &s) { s.Parameters::setIntAt(16, kPreset, 0.0); }},
          {kPreset, [](auto &s) { s.Parameters::setIntAt(-3, kPreset, 0.0); }}},
         -3,
         [](auto &s) { EXPECT_EQ(s.getFloat(kThreshold), 100.0); }},
        {"Custom applies nothing",
         {{kSensitivity, [](auto &s) { setF(s, kSensitivity, 9); }}, {kPreset, [](auto &s) { setI(s, kPreset, 0); }}},
         0,
         [](auto &s) { EXPECT_EQ(s.getFloat(kSensitivity), 9.0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps the values and flags of one row of the table out of the
        // next.
        RecordingStore s;
        defineDeflickerParameters(s, false);
        // The hook lives inside the store it refers to, so the captured reference cannot outlast
        // its target.
        if (echoing)
            s.echo = [&s](int index) { deflickerParameterChanged(s, index, true); };
        for (const auto &step : c.steps) {
            // The value must be stored before the rules run. In the case "and back", 3.5 gives
            // Preset 0 after the first step, and 3.0 brings it back to 2 after the second.
            step.set(s);
            deflickerParameterChanged(s, step.index, true);
        }
        // An index out of range is left as it was written, which is why one case expects -3 here.
        EXPECT_EQ(s.getInt(kPreset), c.preset);
        // An empty std::function converts to false; calling it would throw std::bad_function_call.
        if (c.check)
            c.check(s);
    }
}

// Covers 3 x 3 x 2 = 18 combinations and states the expected enable flags as formulas, independent
// of the order in which the values were set.
TEST_P(ParameterRules, EnableMatrix) {
    const bool echoing = GetParam();
    // Render x Detect Motion x Mask Threshold (100 or not).
    for (int render = 0; render < 3; ++render)
        for (int detect = 0; detect < 3; ++detect)
            for (double mt : {5.0, 100.0}) {
                SCOPED_TRACE(testing::Message() << render << " " << detect << " " << mt);
                RecordingStore s;
                defineDeflickerParameters(s, false);
                if (echoing)
                    s.echo = [&s](int index) { deflickerParameterChanged(s, index, true); };
                setI(s, kRender, render);
                setI(s, kDetectMotion, detect);
                setF(s, kMaskThreshold, mt);
                // Index -1 names no parameter, yet the flags checked below must all be set by this
                // one call.
                deflickerParameterChanged(s, -1, true);
                const bool noMotion = render != 1;
                EXPECT_EQ(s.enabled[kMaskThreshold], detect == 2 && noMotion);
                // With Detect Motion 2 and Render 0, a threshold of 5 enables both mask controls,
                // while 100 leaves the threshold enabled and turns the radius off.
                EXPECT_EQ(s.enabled[kMaskRadius], detect == 2 && noMotion && mt != 100.0);
                // Stricter than noMotion: Render 2 keeps Detect Motion enabled but turns these
                // three off.
                for (int i : {kSensitivity, kTimeRadius, kThreshold})
                    EXPECT_EQ(s.enabled[i], render == 0);
                EXPECT_EQ(s.enabled[kDetectMotion], noMotion);
                EXPECT_EQ(s.enabled[kMotionQuality], render == 1);
                // Follows the last argument of the call, which is true here; the next test passes
                // false and expects 0.
                EXPECT_EQ(s.enabled[kUseGpu], 1);
            }
}

TEST_P(ParameterRules, BlocksRunForTheirIndexesOnly) {
    RecordingStore s;
    defineDeflickerParameters(s, false);
    if (GetParam())
        s.echo = [&s](int index) { deflickerParameterChanged(s, index, true); };
    // A change of Motion Quality triggers no rule at all, so neither a flag nor a write may be
    // recorded.
    deflickerParameterChanged(s, kMotionQuality, true);
    EXPECT_TRUE(s.enabled.empty());
    EXPECT_TRUE(s.writes.empty());
    deflickerParameterChanged(s, kUseGpu, false);
    // An assertion that stops the test, because the lines below index into this container.
    ASSERT_EQ(s.enabled.size(), 13u);
    EXPECT_EQ(s.enabled[kUseGpu], 0);
    // The kUseGpu call must leave other flags alone; -1 is neither on (1) nor off (0).
    EXPECT_EQ(s.enabled[kSensitivity], -1);
    s.Parameters::setBool(true, kMotionCompensation);
    deflickerParameterChanged(s, kMotionCompensation, true);
    EXPECT_EQ(s.enabled[kMotionQuality], 1);
    EXPECT_EQ(s.getInt(kPreset), 0); // no row has these values with motion on
    // Applying a preset runs the enable rules afterwards.
    s.Parameters::setInt(12, kPreset);
    // Motion Quality was enabled a few lines up, so its 0 below shows that the flags were worked
    // out again from the values the preset wrote.
    deflickerParameterChanged(s, kPreset, true);
    EXPECT_EQ(s.enabled[kMaskThreshold], 1);
    EXPECT_EQ(s.enabled[kMotionQuality], 0);
}

// The bool becomes the last part of the test name, so a failure shows at once whether the echo
// hook was involved.
INSTANTIATE_TEST_SUITE_P(Host, ParameterRules, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Echoing" : "Quiet"; });

} // namespace
