// What the host program knows of the plug-in, which it links nothing of: the parameters'
// keys, learnt from the plug-in's description as a host learns them, and the names
// VEK_MAX_TIER takes, a list of its own held here against the plug-in's.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "CommandLineHost.h"
#include "Commands.h"
#include "ParameterKeys.h"
#include "Render.h"
#include "core/CpuFeatures.h"
#include "fxplug/PlugIn.h"

using namespace Vek::App;
using namespace Vek::App::Test;

// Every parameter the plug-in creates, the group start among them, keeps the key the
// plug-in's description names it by; the about button, which it names none for, has none.
TEST(QuellixPlugInKnowledge, TheHostKeepsTheKeyThePlugInNamesEachParameterBy) {
    CommandLineHost host(1, Depth::U8);
    Instance instance(host, pluginPath());
    const std::map<std::string, std::uint32_t> expected = {{"preset", 9},
                                                           {"blurRadius", 1},
                                                           {"timeRadius", 2},
                                                           {"threshold", 5},
                                                           {"motion", 10},
                                                           {"motionQuality", 11},
                                                           {"detectMotionGroupStart", 12},
                                                           {"detectMotion", 16},
                                                           {"maskThreshold", 14},
                                                           {"maskRadius", 15},
                                                           {"render", 18},
                                                           {"useGPU", 19}};
    EXPECT_EQ(parameterKeys(host), expected);
    const HostParameter *about = host.parameter(1000);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->key, "");
}

// Rows without an id or a key are passed over; the first row for an id counts.
TEST(QuellixPlugInKnowledge, ADescriptionsRowsWithoutIdOrKeyNameNothing) {
    static const Fx::FxParameterKey rows[] = {{0, "none"}, {3, nullptr}, {4, ""}, {5, "five"}, {5, "again"}};
    Fx::FxPlugInDescriptor d{};
    EXPECT_TRUE(parameterKeysOf(d).empty());
    d.parameterKeys = [](std::size_t *count) {
        *count = std::size(rows);
        return &rows[0];
    };
    EXPECT_EQ(parameterKeysOf(d), (std::map<std::uint32_t, std::string>{{5, "five"}}));
}

// `quellix params` lists each parameter by its key beside the label the plug-in shows.
TEST(QuellixPlugInKnowledge, ParamsListsEachParameterByItsKeyBesideItsLabel) {
    const std::string said = output(std::string(QUELLIX_BIN) + " params");
    const struct {
        const char *key, *label;
    } cases[] = {{"preset", "Preset"},          {"blurRadius", "Sensitivity"},
                 {"timeRadius", "Time Radius"}, {"motion", "Motion Compensation"},
                 {"maskRadius", "Mask Radius"}, {"useGPU", "Use GPU"}};
    for (const auto &c : cases)
        EXPECT_TRUE(std::regex_search(said, std::regex(std::string("(^|\n)") + c.key + " +" + c.label + " ")))
            << c.key << " in:\n"
            << said;
}

// `quellix --version` tells its own version from the plug-in's, which it reads from the
// library it loads (the version the About box shows); one it cannot load is named.
TEST(QuellixPlugInKnowledge, VersionNamesThePlugInsOwnVersionApartFromTheHosts) {
    const std::string version = Fx::PlugInLibrary(pluginPath()).infoObjectForKey("CFBundleShortVersionString");
    ASSERT_FALSE(version.empty());
    const std::string said = output(std::string(QUELLIX_BIN) + " --version");
    EXPECT_TRUE(std::regex_search(said, std::regex("^quellix [0-9.]+ \\(this command-line host\\)\n"))) << said;
    EXPECT_NE(said.find("\nplug-in: Quellix " + version +
                        " (the plug-in's own version, as its About box shows it), loaded from " + pluginPath() + "\n"),
              std::string::npos)
        << said;

    const auto [rc, err] = run("QUELLIX_PLUGIN=/nonexistent/plug-in.so " + std::string(QUELLIX_BIN) + " --version");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "quellix: cannot load plug-in: /nonexistent/plug-in.so: cannot open shared object file: No such "
                   "file or directory\n");
}

// `quellix params` shows what each preset sets, as the host learns it by choosing the preset:
// "Time Lapse" differs from the default, the two "Slow Motion" presets from each other, and
// the headings and "Custom" set nothing.
TEST(QuellixPlugInKnowledge, ParamsShowsWhatEachPresetSets) {
    const std::string said = output(std::string(QUELLIX_BIN) + " params");
    const struct {
        int item;
        const char *label, *settings;
    } cases[] = {
        {0, "Custom", ""},
        {1, "--- Faster ---", ""},
        {2, "Rolling Bands (default)", "blurRadius=3 timeRadius=8 threshold=100 motion=off detectMotion=1"},
        {3, "Time Lapse", "blurRadius=30 timeRadius=8 threshold=20 motion=off detectMotion=1"},
        {5, "Slow Motion", "blurRadius=10 timeRadius=10 threshold=20 motion=off detectMotion=0"},
        {10, "Rolling Bands - Motion", "blurRadius=3 timeRadius=9 threshold=100 motion=on detectMotion=1"},
        {15, "Slow Motion",
         "blurRadius=5 timeRadius=8 threshold=50 motion=off detectMotion=2 maskThreshold=10 maskRadius=2"},
    };
    for (const auto &c : cases) {
        const std::string settings = *c.settings ? std::string(" +") + c.settings : std::string();
        EXPECT_TRUE(std::regex_search(said, std::regex("\n +" + std::to_string(c.item) + "  " +
                                                       std::regex_replace(c.label, std::regex("[()]"), "\\$&") +
                                                       settings + "\n")))
            << c.item << " " << c.label << " in:\n"
            << said;
    }
    EXPECT_NE(said.find("\n\"Slow Motion\" names presets 5 and 15, each with settings of its own: --preset takes the "
                        "number."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("same settings"), std::string::npos) << said;
}

// The host's own list of the names VEK_MAX_TIER takes warns about none the plug-in takes.
TEST(QuellixPlugInKnowledge, NoTierNameThePlugInTakesIsWarnedAbout) {
    for (int i = 0; i < Vek::kTierCount; ++i) {
        const std::string name = Vek::tierName(Vek::Tier(i));
        const auto [rc, err] = run("VEK_MAX_TIER=" + name + " " + QUELLIX_BIN + " params >/dev/null");
        EXPECT_EQ(rc, 0) << name;
        EXPECT_EQ(err, "") << name;
    }
}
