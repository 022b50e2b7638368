/*
 * Checks the effect's parameter store, the rules of its Preset popup, the decoding of a store into
 * render settings, and the text files presets are saved in. Most tests fill a store with
 * defineDeflickerParameters and address its records by the index constants; the file format tests
 * use everyType, whose records are addressed by plain position. Files go into a TempDir that
 * vanishes with the test. A preset file is written from one store and usually read into a second,
 * fresh one, so that a value found there can only have come from the file or the defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "effect/DeflickerParameters.h"
#include "effect/Parameters.h"

namespace {

namespace fs = std::filesystem;
using namespace Vek::Host::Param;
using namespace Vek::Effect;

// A folder of its own for each test, removed with all its content at the end of the scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the name needs a writable buffer and is
        // final only after the call.
        std::string t = (fs::temp_directory_path() / "vek-preset-XXXXXX").string();
        if (!mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp");
        path = t;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string readText(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content of an existing file but leaves its mode alone, which the test of file modes
// relies on.
void writeText(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A store with one record of every type a preset file holds, plus a group and a local.
Parameters everyType() {
    // The order below fixes the indexes the tests use: 0 Int, 1 Float, 2 Toggle, 3 Text, 4 Popup,
    // 5 Colour, 6 Point, 7 Image, 8 Group, 9 Hidden.
    Parameters s;
    // Value and default start out equal, so a test sees a change only where it made one. The label
    // is what a preset file names the record by.
    auto add = [&](std::int32_t type, const char *label, ValueBlock def, std::uint32_t flags = 0) {
        ParameterRecord r;
        r.type = type;
        r.label = label;
        r.key = label;
        r.value = r.defaultValue = def;
        r.flags = flags;
        // Limits are stored in the record's own kind of number, and are wide enough that the
        // clamping setters leave the tests' values alone.
        r.rangeMin = type == kFloatSlider ? ValueBlock::ofFloat(-1e9) : ValueBlock::ofInt(-1000);
        r.rangeMax = type == kFloatSlider ? ValueBlock::ofFloat(1e9) : ValueBlock::ofInt(1000);
        s.records.push_back(r);
    };
    add(kIntSlider, "Int", ValueBlock::ofInt(3));
    add(kFloatSlider, "Float", ValueBlock::ofFloat(1.5));
    add(kToggle, "Toggle", ValueBlock::ofBool(false));
    ValueBlock text;
    text.s = "plain";
    add(kText, "Text", text);
    add(kPopup, "Popup", ValueBlock::ofInt(1));
    add(kColour, "Colour", ValueBlock{{0.1, 0.2, 0.3}, {}});
    add(kPoint, "Point", ValueBlock{{5.0, 6.0, 0.0}, {}});
    add(kImageReference, "Image", ValueBlock::ofInt(0));
    // Carries no value and gets no line in a file, but it does take up index 8.
    add(kGroupStart, "Group", ValueBlock{});
    // The disabled flag is what keeps this record out of preset files.
    add(kIntSlider, "Hidden", ValueBlock::ofInt(7), kFlagDisabled);
    return s;
}

TEST(ParameterStore, DefinesTheEffectsThirteenRecords) {
    Parameters s;
    defineDeflickerParameters(s, false);
    ASSERT_EQ(s.records.size(), 13u);
    const char *keys[] = {"preset",
                          "blurRadius",
                          "timeRadius",
                          "threshold",
                          "motion",
                          "motionQuality",
                          "detectMotionGroupStart",
                          "detectMotion",
                          "maskThreshold",
                          "maskRadius",
                          "detectMotionGroupEnd",
                          "render",
                          "useGPU"};
    // Plain numbers, not the named constants, so that renumbering a type or a flag fails here. The
    // 5s are popups, 2 a float slider, 1 an integer slider, 3 a toggle, and 9 and 10 open and
    // close the group.
    const std::int32_t types[] = {5, 2, 1, 2, 3, 5, 9, 5, 2, 2, 10, 5, 3};
    const std::uint32_t flags[] = {0x40400, 0x40404, 0x40400, 0x40401, 0x40400, 0x10, 0,
                                   0x400,   0x40401, 0x40404, 0,       0,       0x440};
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.records[i].key, keys[i]);
        EXPECT_EQ(s.records[i].type, types[i]);
        EXPECT_EQ(s.records[i].flags, flags[i]);
    }
    // Item 0 is Custom, so sixteen items give a largest value of 15.
    EXPECT_EQ(s.records[0].popupItems.size(), 16u);
    EXPECT_EQ(s.records[0].rangeMax.asInt(), 15);
    EXPECT_EQ(s.records[7].popupItems[2], "Slow, sometimes better. See Manual");
    EXPECT_EQ(s.records[7].rangeMax.asInt(), 2);
    EXPECT_EQ(s.records[9].rangeMax.d[0], 200.0);
    EXPECT_EQ(s.getInt(kPreset), 2);
    EXPECT_EQ(s.getFloat(kSensitivity), 3.0);
    EXPECT_TRUE(s.getBool(kUseGpu));

    Parameters disabled;
    defineDeflickerParameters(disabled, true);
    // The second argument adds 0x10 to the 0x440 of Use GPU, the same bit that Motion Quality has
    // from the start.
    EXPECT_EQ(disabled.records[kUseGpu].flags, 0x450u);

    // The defaults are the default preset's values.
    EXPECT_EQ(findMatchingPreset(s, kDeflickerPresets, kDeflickerPresetCount, -1), 1);
    // Thirteen ids, one for each record, followed by a 0 that closes the table.
    EXPECT_EQ(kParameterIds[12], 19);
    EXPECT_EQ(kParameterIds[13], 0);
}

// Projects name parameters by host id and by the effect versions that had them: the
// tables stay as released.
TEST(ParameterStore, HostIdsAndVersionsStayAsReleased) {
    const std::vector<std::int32_t> ids(kParameterIds.begin(), kParameterIds.end());
    EXPECT_EQ(ids, (std::vector<std::int32_t>{9, 1, 2, 5, 10, 11, 12, 16, 14, 15, 17, 18, 19, 0}));
    // Copied into pairs so that one comparison covers the whole table, its closing {0, 0}
    // included, and a failure prints all of it.
    std::vector<std::pair<std::int32_t, std::int32_t>> versions;
    for (const auto &v : kParameterVersions)
        versions.emplace_back(v[0], v[1]);
    EXPECT_EQ(versions, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 7}, {2, 8}, {3, 19}, {0, 0}}));
}

// Every item of the Preset popup sets the values it always set (a heading stands for the
// preset below it) and leaves the mask pair alone unless it uses the slow mask; the rules
// then recognise the values as that preset, whichever of them a host reports as changed.
TEST(ParameterStore, EveryPresetSetsItsValuesAndIsRecognisedAgain) {
    const struct {
        int item;
        const char *label;
        // Differs from `item` only for the two headings: 1 shows 2, and 9 shows 10.
        int shown; // the item the popup shows afterwards
        double sensitivity;
        int timeRadius;
        double threshold;
        bool motion;
        int detect;
        double maskThreshold, maskRadius;
    } cases[] = {
        {1, "--- Faster ---", 2, 3, 8, 100, false, 1, 77, 33},
        {2, "Rolling Bands (default)", 2, 3, 8, 100, false, 1, 77, 33},
        {3, "Time Lapse", 3, 30, 8, 20, false, 1, 77, 33},
        {4, "Rolling Bands 2", 4, 10, 7, 20, false, 0, 77, 33},
        {5, "Slow Motion", 5, 10, 10, 20, false, 0, 77, 33},
        {6, "Slow Motion 2", 6, 3, 8, 20, false, 1, 77, 33},
        {7, "Archival/Old Footage", 7, 10, 10, 10, false, 0, 77, 33},
        {8, "Stage Lights", 8, 5, 5, 10, false, 0, 77, 33},
        {9, "--- Slower (camera/subject motion) ---", 10, 3, 9, 100, true, 1, 77, 33},
        {10, "Rolling Bands - Motion", 10, 3, 9, 100, true, 1, 77, 33},
        {11, "Rolling Bands - Motion 2", 11, 5, 10, 100, true, 0, 77, 33},
        {12, "Extreme Motion", 12, 5, 6, 100, false, 2, 5, 10},
        {13, "Extreme Motion - Slow", 13, 3, 10, 20, true, 2, 10, 2},
        {14, "Projection Screen", 14, 3, 10, 100, false, 2, 10, 2},
        {15, "Slow Motion", 15, 5, 8, 50, false, 2, 10, 2},
    };
    for (const auto &c : cases) {
        // The label alone is not unique, as items 5 and 15 are both "Slow Motion".
        SCOPED_TRACE(c.label);
        Parameters s;
        defineDeflickerParameters(s, false);
        ASSERT_EQ(s.records[kPreset].popupItems.size(), 16u);
        EXPECT_EQ(s.records[kPreset].popupItems[0], "Custom");
        EXPECT_EQ(s.records[kPreset].popupItems[std::size_t(c.item)], c.label);
        // 77 and 33 are values no preset uses, so finding them afterwards proves the mask pair was
        // not touched. Items 12 to 15, with Detect Motion 2, replace them.
        s.setFloat(77, kMaskThreshold);
        s.setFloat(33, kMaskRadius);
        // Storing the item changes nothing else; the call below is what applies the preset's
        // values.
        s.setInt(c.item, kPreset);
        deflickerParameterChanged(s, kPreset, true);
        EXPECT_EQ(s.getInt(kPreset), c.shown);
        EXPECT_EQ(s.getFloat(kSensitivity), c.sensitivity);
        EXPECT_EQ(s.getInt(kTimeRadius), c.timeRadius);
        EXPECT_EQ(s.getFloat(kThreshold), c.threshold);
        EXPECT_EQ(s.getBool(kMotionCompensation), c.motion);
        EXPECT_EQ(s.getInt(kDetectMotion), c.detect);
        EXPECT_EQ(s.getFloat(kMaskThreshold), c.maskThreshold);
        EXPECT_EQ(s.getFloat(kMaskRadius), c.maskRadius);
        // The preset table has no entry for Custom, so its index is one below the popup item: item
        // 10 is preset 9. Headings keep their place in the count.
        EXPECT_EQ(findMatchingPreset(s, kDeflickerPresets, kDeflickerPresetCount, -1), c.shown - 1);
        // Reporting a value that did not really change must not drop the popup to Custom. This
        // includes the mask pair, which still holds 77 and 33 for presets that do not use it.
        for (int index :
             {kSensitivity, kTimeRadius, kThreshold, kMotionCompensation, kDetectMotion, kMaskThreshold, kMaskRadius}) {
            deflickerParameterChanged(s, index, true);
            EXPECT_EQ(s.getInt(kPreset), c.shown) << index;
        }
    }
}

// What a render works with: the percentage sliders as fractions, the mask by the Detect
// Motion item (an item the popup does not have is no mask), and how many frames on each
// side it needs.
TEST(ParameterStore, DecodesTheSettingsOfARender) {
    // A negative radius asks for no frames, and the two diagnostic modes ask for one on each side
    // whether the radius is 8 or 0.
    const struct {
        int detect, render, timeRadius;
        MaskMode mask;
        int frames;
    } cases[] = {
        {0, kRenderDeflicker, 8, MaskMode::None, 8},
        {1, kRenderDeflicker, 3, MaskMode::DetectMotion, 3},
        {2, kRenderDeflicker, 10, MaskMode::AffineSimilarity, 10},
        {3, kRenderDeflicker, 0, MaskMode::None, 0},
        {-1, kRenderDeflicker, -4, MaskMode::None, 0},
        {1, kRenderShowMotion, 8, MaskMode::DetectMotion, 1},
        {2, kRenderShowMask, 0, MaskMode::AffineSimilarity, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.detect << " " << c.render << " " << c.timeRadius);
        Parameters s;
        defineDeflickerParameters(s, false);
        // Unclamped, as a host may hand them over.
        s.setIntAt(c.detect, kDetectMotion, 0.0);
        s.setIntAt(c.render, kRender, 0.0);
        s.setIntAt(c.timeRadius, kTimeRadius, 0.0);
        // Threshold and mask threshold are percentages and are divided by 100, while mask radius
        // and sensitivity pass through unchanged.
        s.setFloat(20, kThreshold);
        s.setFloat(35, kMaskThreshold);
        s.setFloat(2.5, kMaskRadius);
        s.setFloat(7, kSensitivity);
        s.setBool(true, kMotionCompensation);
        s.setInt(0, kMotionQuality);
        const DeflickerSettings d = decodeSettings(s);
        EXPECT_EQ(d.mask, c.mask);
        EXPECT_EQ(d.render, c.render);
        // The radius is handed on as stored, -4 included; only frameRadius brings it down to a
        // usable count.
        EXPECT_EQ(d.timeRadius, c.timeRadius);
        EXPECT_EQ(frameRadius(d), c.frames);
        // An exact comparison: 20 percent has to end up as the very float that 0.2f is.
        EXPECT_EQ(d.threshold, 0.2f);
        EXPECT_EQ(d.maskSimilarity, 0.35f);
        EXPECT_EQ(d.maskRadius, 2.5f);
        EXPECT_EQ(d.sensitivity, 7.0f);
        EXPECT_TRUE(d.motionCompensation);
        EXPECT_FALSE(d.fastMotion);
    }
}

// The plain setters hold a value to the record's range, 0 to 10 for Time Radius and up to 200 for
// Sensitivity. The setters that take a time store what they are given.
TEST(ParameterStore, SettersClampAndTimeSettersDoNot) {
    Parameters s;
    defineDeflickerParameters(s, false);
    s.setInt(20, kTimeRadius);
    EXPECT_EQ(s.getInt(kTimeRadius), 10);
    s.setInt(-5, kTimeRadius);
    EXPECT_EQ(s.getInt(kTimeRadius), 0);
    s.setIntAt(20, kTimeRadius, 3.0);
    // Set at time 3 and read at time 0: this store keeps one value for all times.
    EXPECT_EQ(s.getIntAt(kTimeRadius, 0.0), 20);
    s.setFloat(500.0, kSensitivity);
    EXPECT_EQ(s.getFloat(kSensitivity), 200.0);
    s.setFloatAt(500.0, kSensitivity, 0.0);
    EXPECT_EQ(s.getFloat(kSensitivity), 500.0);
    // A NaN passes the clamp unchanged. The preset writer deals with it later by saving the
    // default instead.
    s.setFloat(std::nan(""), kThreshold);
    EXPECT_TRUE(std::isnan(s.getFloat(kThreshold)));
    // The last record has index 12, so 13 is the first one refused.
    EXPECT_THROW(s.getInt(13), std::out_of_range);

    s.resetToDefaults();
    EXPECT_EQ(s.getInt(kTimeRadius), 8);
    EXPECT_EQ(s.getFloat(kSensitivity), 3.0);
    // A store without records must survive the reset too.
    Parameters empty;
    empty.resetToDefaults();
    EXPECT_TRUE(empty.records.empty());
}

TEST(PresetFile, WritesTheEffectsDefaults) {
    TempDir dir;
    Parameters s;
    defineDeflickerParameters(s, false);
    ASSERT_TRUE(s.writePreset((dir.path / "p.txt").string(), "Quellix", "2.2.1"));
    // Two header lines, then a line for each saved record in store order. The group records and
    // Motion Quality, which has the 0x10 flag, get no line.
    EXPECT_EQ(readText(dir.path / "p.txt"), "Plugin Name: Quellix\n"
                                            "Version Number: 2.2.1\n"
                                            "Preset: 2\n"
                                            "Sensitivity: 3\n"
                                            "Time Radius: 8\n"
                                            "Threshold: 100\n"
                                            "Motion Compensation: false\n"
                                            "Detect Motion: 1\n"
                                            "Mask Threshold: 5\n"
                                            "Mask Radius: 10\n"
                                            "Render: 0\n"
                                            "Use GPU: true\n");
}

TEST(PresetFile, RoundTripsEveryType) {
    TempDir dir;
    const auto path = (dir.path / "all.txt").string();
    Parameters s = everyType();
    s.setInt(-42, 0);
    // Numbers are written with six significant digits, so this one comes back as 3.14159. The
    // comparison further down is tight enough to tell the two apart.
    s.setFloat(3.14159265, 1);
    s.setBool(true, 2);
    // Quotes and backslashes have to be escaped in the file, or the text would end at the first
    // inner quote.
    s.setString("say \"hi\" \\ back\\slash", 3);
    s.setInt(2, 4);
    // The small and the large component check that exponents survive being written and read.
    s.setColour(Colour{0.5, 1e-7, 250.0}, 5);
    s.setPoint(Point{-1.25, 1e6}, 6);
    s.setInt(9, 7);
    s.setInt(99, 9); // not saved: returns to its default
    ASSERT_TRUE(s.writePreset(path, "Quellix", "2.2.1"));

    Parameters t = everyType();
    ASSERT_TRUE(t.readPreset(path));
    EXPECT_EQ(t.getInt(0), -42);
    EXPECT_FLOAT_EQ(t.getFloat(1), 3.14159f);
    EXPECT_TRUE(t.getBool(2));
    EXPECT_EQ(t.getString(3), "say \"hi\" \\ back\\slash");
    EXPECT_EQ(t.getInt(4), 2);
    EXPECT_EQ(t.getColour(5).red, 0.5);
    EXPECT_EQ(t.getColour(5).green, 1e-7);
    EXPECT_EQ(t.getColour(5).blue, 250.0);
    EXPECT_EQ(t.getPoint(6).x, -1.25);
    EXPECT_EQ(t.getPoint(6).y, 1e6);
    EXPECT_EQ(t.getInt(7), 9);
    // 7 is the default; the 99 set above was never written.
    EXPECT_EQ(t.getInt(9), 7);
}

TEST(PresetFile, PartialValuesAndSharedLabels) {
    TempDir dir;
    const auto path = dir.path / "p.txt";
    // Two numbers of a colour set red and green; an unquoted text reads as empty; a key
    // of no record is ignored; every record with the label gets the value.
    writeText(path, "whatever header: x\nVersion Number: 1\nColour: 0.9 0.8\nText: unquoted\nNobody: 5\n");
    Parameters s = everyType();
    s.setInt(5, 0); // not in the file: back to its default
    ASSERT_TRUE(s.readPreset(path.string()));
    // The two numbers given are used and blue keeps its default of 0.3.
    EXPECT_EQ(s.getColour(5).red, 0.9);
    EXPECT_EQ(s.getColour(5).green, 0.8);
    EXPECT_EQ(s.getColour(5).blue, 0.3);
    EXPECT_EQ(s.getString(3), "");
    EXPECT_EQ(s.getInt(0), 3);
    // A text whose closing quote is missing was cut short.
    writeText(path, "H: x\nInt: 9\nText: \"open\n");
    EXPECT_FALSE(s.readPreset(path.string()));
    // The line "Int: 9" came before the bad one and was well formed, yet the value is still 3:
    // nothing is applied until the whole file has been accepted.
    EXPECT_EQ(s.getInt(0), 3);

    Parameters e;
    defineDeflickerParameters(e, false);
    writeText(path, "Plugin Name: Quellix\nDetect Motion: 2\nTime Radius: 40\n");
    ASSERT_TRUE(e.readPreset(path.string()));
    EXPECT_EQ(e.getInt(kDetectMotion), 2);
    EXPECT_EQ(e.getInt(kTimeRadius), 10); // clamped to the range
}

TEST(PresetFile, BadFilesChangeNothing) {
    TempDir dir;
    const std::string good = "Plugin Name: Quellix\nVersion Number: 2.2.1\nTime Radius: 3\nSensitivity: 7\n";
    const struct {
        const char *name;
        // A std::string because the garbage case contains zero bytes, which would end a C string
        // early; that case gives its length of 10 for the same reason.
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut after a key", "Plugin Name: Quellix\nTime Radius:\n"},
        {"no colon", "Plugin Name: Quellix\nTime Radius 3\n"},
        {"garbage", std::string("\x7f\x45LF\x02\x01\x01\0\0\0", 10) + "\n"},
        {"integer overflow", "Plugin Name: Quellix\nTime Radius: 99999999999999999999\n"},
        {"not a number", "Plugin Name: Quellix\nSensitivity: 3x\n"},
        {"infinite", "Plugin Name: Quellix\nSensitivity: inf\n"},
        {"bad toggle", "Plugin Name: Quellix\nUse GPU: yes\n"},
        {"long key", "Plugin Name: Quellix\n" + std::string(300, 'k') + ": 1\n"},
        {"long value", "Plugin Name: Quellix\nSensitivity: " + std::string(300, '1') + "\n"},
        {"oversized", "Plugin Name: Quellix\n" + std::string(2 << 20, '\n')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path / "bad.txt";
        writeText(path, c.text);
        Parameters s;
        defineDeflickerParameters(s, false);
        // Neither 5 nor 42 is a default (8 and 3), so a refused file that had reset the store
        // would show up as clearly as one that was applied halfway.
        s.setInt(5, kTimeRadius);
        s.setFloat(42.0, kSensitivity);
        EXPECT_FALSE(s.readPreset(path.string()));
        EXPECT_EQ(s.getInt(kTimeRadius), 5);
        EXPECT_EQ(s.getFloat(kSensitivity), 42.0);
    }
    Parameters s;
    defineDeflickerParameters(s, false);
    s.setInt(5, kTimeRadius);
    EXPECT_FALSE(s.readPreset((dir.path / "missing.txt").string()));
    // Opening a folder for reading can succeed on some systems, so it has to be refused in its own
    // right.
    EXPECT_FALSE(s.readPreset(dir.path.string())); // a folder
    EXPECT_EQ(s.getInt(kTimeRadius), 5);
    // The same store then accepts a good file, which shows that the refusals above came from the
    // files and left the store usable.
    writeText(dir.path / "ok.txt", good);
    EXPECT_TRUE(s.readPreset((dir.path / "ok.txt").string()));
    EXPECT_EQ(s.getInt(kTimeRadius), 3);
}

// A hand-edited file often lacks the line end of its last line; that line still counts.
TEST(PresetFile, LastLineWithoutLineEndIsRead) {
    TempDir dir;
    const auto path = dir.path / "p.txt";
    // Both forms must give the same result, so the closing line end makes no difference.
    for (const char *text : {"Plugin Name: Quellix\nTime Radius: 3\nSensitivity: 7",
                             "Plugin Name: Quellix\nTime Radius: 3\nSensitivity: 7\n"}) {
        SCOPED_TRACE(text);
        writeText(path, text);
        Parameters s;
        defineDeflickerParameters(s, false);
        ASSERT_TRUE(s.readPreset(path.string()));
        EXPECT_EQ(s.getInt(kTimeRadius), 3);
        EXPECT_EQ(s.getFloat(kSensitivity), 7.0);
    }
    // A text cut short inside its quotes is still refused.
    writeText(path, "H: x\nText: \"open");
    // The missing quote counts as an error even where the end of the file, not a line end, cuts
    // the text off.
    Parameters t = everyType();
    EXPECT_FALSE(t.readPreset(path.string()));
}

// Whatever a store holds, the file it writes reads back; a value that is not a number is
// saved as the parameter's default.
TEST(PresetFile, WhatTheStoreWritesReadsBack) {
    TempDir dir;
    const auto path = (dir.path / "p.txt").string();
    Parameters s = everyType();
    s.setFloat(std::nan(""), 1);
    // Takes the place of the NaN just set. The time setter is needed because the plain one would
    // clamp infinity to the upper limit of 1e9.
    s.setFloatAt(INFINITY, 1, 0.0);
    s.setColour(Colour{std::nan(""), 0.25, -INFINITY}, 5);
    s.setPoint(Point{std::nan(""), 2.5}, 6);
    s.setInt(7, 0);
    ASSERT_TRUE(s.writePreset(path, "Quellix", "2.2.1"));
    Parameters t = everyType();
    // Moves the value off its default of 3, so the 7 checked below has to come from the file.
    t.setInt(1, 0);
    ASSERT_TRUE(t.readPreset(path)) << readText(path);
    EXPECT_EQ(t.getInt(0), 7);
    const Parameters defaults = everyType();
    EXPECT_EQ(t.getFloat(1), defaults.records[1].defaultValue.d[0]);
    // The default is put in component by component: red falls back to 0.1 and blue to 0.3, while
    // green keeps its own 0.25.
    EXPECT_EQ(t.getColour(5).red, defaults.records[5].defaultValue.d[0]);
    EXPECT_EQ(t.getColour(5).green, 0.25);
    EXPECT_EQ(t.getColour(5).blue, defaults.records[5].defaultValue.d[2]);
    EXPECT_EQ(t.getPoint(6).y, 2.5);
}

// Saving over a file keeps its mode; a new file gets the mode the umask leaves.
TEST(PresetFile, ModesOfRewrittenAndNewFiles) {
    TempDir dir;
    Parameters s;
    defineDeflickerParameters(s, false);
    const auto path = dir.path / "p.txt";
    // 0444 is the telling case: a write-protected file must still be replaced, and be
    // write-protected again afterwards.
    for (const auto mode : {fs::perms(0640), fs::perms(0444), fs::perms(0664)}) {
        writeText(path, "old\n");
        fs::permissions(path, mode);
        ASSERT_TRUE(s.writePreset(path.string(), "Quellix", "2.2.1"));
        EXPECT_EQ(fs::status(path).permissions(), mode);
        EXPECT_NE(readText(path).find("Time Radius: 8\n"), std::string::npos);
        // Without this the next round's writeText could not open the file left at 0444.
        fs::permissions(path, fs::perms(0644));
    }
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        // The umask belongs to the whole process, so the old one is put back before the assertion,
        // which would leave the test at once on failure.
        const mode_t previous = ::umask(mask);
        // The mask in the name gives each round a file that does not exist yet; an old one would
        // keep its mode.
        const auto fresh = dir.path / ("new" + std::to_string(mask) + ".txt");
        const bool ok = s.writePreset(fresh.string(), "Quellix", "2.2.1");
        ::umask(previous);
        ASSERT_TRUE(ok);
        // For example, 0666 with umask 077 leaves 0600, and with 022 it leaves 0644.
        EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0666 & ~mask));
    }
}

TEST(PresetFile, WriteReplacesALinkAndReportsFailure) {
    TempDir dir;
    const auto victim = dir.path / "victim.txt";
    writeText(victim, "keep me\n");
    const auto link = dir.path / "preset.txt";
    fs::create_symlink(victim, link);
    Parameters s;
    defineDeflickerParameters(s, false);
    // The link itself is replaced by a regular file; what it pointed to keeps its content.
    ASSERT_TRUE(s.writePreset(link.string(), "Quellix", "2.2.1"));
    EXPECT_EQ(readText(victim), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_NE(readText(link).find("Time Radius: 8\n"), std::string::npos);

    // A missing folder is reported as a failure and is not created.
    EXPECT_FALSE(s.writePreset((dir.path / "no-such-folder" / "p.txt").string(), "Quellix", "2.2.1"));
    // No temporary file is left behind.
    int files = 0;
    for (const auto &e : fs::directory_iterator(dir.path)) {
        (void)e;
        ++files;
    }
    // Just victim.txt and preset.txt, after one successful and one failed write.
    EXPECT_EQ(files, 2);
}

// A host-backed store keeps values elsewhere than in the records; files must use those.
class ElsewhereStore : public Parameters {
public:
    // Starts at 4 while the record holds its default of 8, so the file shows which of the two was
    // read.
    std::int32_t hostRadius = 4;
    std::int32_t getInt(int index) override { return index == kTimeRadius ? hostRadius : Parameters::getInt(index); }
    // Only Time Radius is diverted; other indexes still go to the records.
    void setInt(std::int32_t v, int index) override {
        if (index == kTimeRadius)
            hostRadius = v;
        else
            Parameters::setInt(v, index);
    }
};

TEST(PresetFile, UsesTheStoresCurrentValues) {
    TempDir dir;
    const auto path = (dir.path / "p.txt").string();
    ElsewhereStore s;
    defineDeflickerParameters(s, false);
    ASSERT_TRUE(s.writePreset(path, "Quellix", "2.2.1"));
    // An 8 here would mean the writer had read the record directly instead of calling getInt.
    EXPECT_NE(readText(path).find("Time Radius: 4\n"), std::string::npos);
    writeText(path, "Plugin Name: Quellix\nTime Radius: 6\n");
    ASSERT_TRUE(s.readPreset(path));
    // Reading has to go through setInt as well, or the 6 would land in the record and hostRadius
    // would stay at 4.
    EXPECT_EQ(s.hostRadius, 6);
}

} // namespace
