/*
 * Checks a parameter store that keeps one record per index and decides for each whether its value
 * lives in the host or in the record itself. The decision combines the two tables with the store's
 * creationVersion: hostId answers the host's id, or 0 for a local parameter, and getters and
 * setters follow that answer. A recording host stands behind each store, so the tests can compare
 * the calls made as well as the values. APIs can be withheld or selectors made to fail, which
 * covers the fallbacks and the exceptions.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/HostFixtures.h"

using namespace Vek::Test;

namespace {

// The effect's tables.
const std::uint32_t kIds[] = {9, 1, 2, 5, 10, 11, 12, 16, 14, 15, 17, 18, 19, 2000, 0};
// Each pair reads as a creation version and the highest id that existed then. At version 0 the
// limit is 7, so ids 1, 2 and 5 are in the host and 9 is not; at version 3 the limit is 19, which
// admits all thirteen.
const FX::ParameterVersion kVersions[] = {{0, 7}, {2, 8}, {3, 19}, {0, 0}};

// The store keeps a pointer to host, so the fixture must outlive it. The tests declare the fixture
// first, which destroys the store before it.
struct StoreFixture {
    Fx::Testing::RecordingAPIManager host;

    std::unique_ptr<FX::Parameters> store() {
        auto s = std::make_unique<FX::Parameters>(&host);
        s->idTable = kIds;
        s->versionTable = kVersions;
        // Thirteen records: float sliders, one toggle at index 12, one local at index 0.
        for (int i = 0; i < 13; ++i)
            s->records.push_back(floatRecord("p" + std::to_string(i), 1.5 + i, 0, 100, 0, 100));
        // Replaces the float record made by the loop. The record's own value is set to true so
        // that a local read can be told from an unset toggle.
        s->records[12] = record(P::kToggle, "useGPU");
        s->records[12].value.setBool(true);
        return s;
    }
};

} // namespace

TEST(HostParameterStore, CreationVersionDecidesWhichParametersLiveInTheHost) {
    // An answer of 0 is ambiguous: it counts as version 0 only from a host recognised as new
    // enough, and otherwise becomes 0x7FFFFFFF. A nonzero answer such as 3 is taken as it is.
    struct Case {
        const char *name;
        bool versioning;
        std::uint32_t answer;
        bool caps, fcp, motion;
        std::uint32_t hostVersion;
        std::uint32_t expected;
    } cases[] = {
        {"no versioning API", false, 0, true, false, false, 0, 0x7FFFFFFF},
        {"known version", true, 3, true, false, false, 0, 3},
        {"Final Cut Pro 7 says 0", true, 0, true, true, false, 0x7000000, 0},
        {"Final Cut Pro 5.1 says 0", true, 0, true, true, false, 0x5100000, 0x7FFFFFFF},
        {"Motion 3 says 0", true, 0, true, false, true, 0x3000000, 0},
        {"unrecognised host says 0", true, 0, true, false, false, 0x9000000, 0x7FFFFFFF},
        {"no capabilities says 0", true, 0, false, false, false, 0, 0x7FFFFFFF},
    };
    for (const Case &c : cases) {
        StoreFixture f;
        if (!c.versioning)
            f.host.withhold("FxVersioningAPI");
        if (!c.caps)
            f.host.withhold("FxHostCapabilitiesFactory");
        f.host.versionAtCreation = c.answer;
        f.host.capabilities.fcp = c.fcp;
        f.host.capabilities.motion = c.motion;
        f.host.capabilities.version = c.hostVersion;
        EXPECT_EQ(FX::Parameters::findCreationVersion(&f.host), c.expected) << c.name;
    }
}

TEST(HostParameterStore, VersionZeroKeepsLaterParametersLocal) {
    StoreFixture f;
    auto s = f.store();
    // The record at index 1 holds 1.5 + 1 = 2.5, so reading 42 proves that the value came from the
    // host.
    f.host.parameter(1).value[0] = 42.0;
    s->creationVersion = 0;
    EXPECT_EQ(s->hostId(12), 0u);
    EXPECT_EQ(s->getBool(12), true); // from the record, no host call
    EXPECT_TRUE(f.host.callsOf("getBoolValue").empty());
    EXPECT_DOUBLE_EQ(s->getFloat(1), 42.0);
    EXPECT_EQ(f.host.callsOf("getFloatValue"), std::vector<std::string>{"getFloatValue:fromParm:atTime: 1 0"});
    // Only the three oldest ids exist for versions 0 to 2; all thirteen from version 3.
    std::vector<std::uint32_t> v0, v3, unknown;
    for (int i = 0; i < 13; ++i) {
        s->creationVersion = 0;
        v0.push_back(s->hostId(i));
        s->creationVersion = 3;
        v3.push_back(s->hostId(i));
        s->creationVersion = FX::Parameters::kUnknownVersion;
        unknown.push_back(s->hostId(i));
    }
    EXPECT_EQ(v0, (std::vector<std::uint32_t>{0, 1, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v3, (std::vector<std::uint32_t>{9, 1, 2, 5, 10, 11, 12, 16, 14, 15, 17, 18, 19}));
    EXPECT_EQ(unknown, v3);
    // Without an id table the id is the index plus one, so index 4 gives 5 instead of 10.
    s->idTable = nullptr;
    EXPECT_EQ(s->hostId(4), 5u);
    // A local type wins over the id rule and gives 0 whatever the version is.
    s->records[4].type = P::kLocal2;
    EXPECT_EQ(s->hostId(4), 0u);
}

TEST(HostParameterStore, AnglesPointsAndStringsConvertAtTheHostBoundary) {
    StoreFixture f;
    auto s = f.store();
    // The host keeps angles in radians while the store speaks degrees: pi/2 reads as 90, and
    // writing 90 sends pi/2 back.
    s->records[1].flags |= P::kFlagAngle;
    f.host.parameter(1).value[0] = 1.5707963267948966;
    s->currentTime = 2.5;
    EXPECT_DOUBLE_EQ(s->getFloat(1), 90.0);
    s->setFloat(90.0, 1);
    EXPECT_EQ(f.host.callsOf("setFloatValue"),
              std::vector<std::string>{"setFloatValue:toParm:atTime: 1.5707963267948966 1 2.5"});

    // A point: local and not absolute goes through the point scale (1, 1); in the host it
    // passes unscaled.
    s->records[3] = record(P::kPoint, "pt");
    s->records[4] = record(P::kPoint, "local point");
    s->records[4].type = P::kLocal;
    // Index 3 maps to host id 5, the id expected in the recorded call below.
    f.host.parameter(5);
    s->setPoint({0.5, 0.5}, 3);
    s->setPoint({0.5, 0.5}, 4);
    EXPECT_DOUBLE_EQ(s->records[4].value.d[0], 0.5);
    EXPECT_DOUBLE_EQ(s->records[4].value.d[1], 0.5);
    // A single call is expected although two points were set: the local one at index 4 must not
    // reach the host.
    EXPECT_EQ(f.host.callsOf("setXValue"), std::vector<std::string>{"setXValue:YValue:toParm:atTime: 0.5 0.5 5 2.5"});
    s->records[5] = record(P::kPoint, "pt2");
    f.host.parameter(11);
    s->setPoint({0.25, 0.75}, 5);
    EXPECT_DOUBLE_EQ(s->getPoint(5).y, 0.75);

    // Strings on a host without the second retrieval and setting APIs: the write is
    // dropped and the read answers the default.
    s->records[6] = record(P::kText, "text");
    s->records[6].defaultValue.s = "default";
    f.host.withhold("FxParameterRetrievalAPI_v2");
    f.host.withhold("FxParameterSettingAPI_v2");
    s->setString("new", 6);
    EXPECT_EQ(s->getString(6), "default");
    f.host.offer("FxParameterRetrievalAPI_v2");
    f.host.offer("FxParameterSettingAPI_v2");
    // Index 6 maps to id 12. With the APIs back, the host's text takes the place of the default.
    f.host.parameter(12).stringValue = "host text";
    EXPECT_EQ(s->getString(6), "host text");
}

TEST(HostParameterStore, EnableAndHideFlipOnlyTheirBit) {
    StoreFixture f;
    auto s = f.store();
    // Bit 4 means disabled and bit 2 means hidden. Enabling from 6 clears 4 and leaves 2; hiding
    // from 4 adds 2 and gives 6.
    struct Case {
        const char *op;
        bool on;
        std::uint32_t before, after;
    } cases[] = {{"enable", false, 0, 4},
                 {"enable", true, 6, 2},
                 {"hide", true, 4, 6},
                 {"hide", false, 6, 4},
                 {"enable", true, 0, 0}};
    for (const Case &c : cases) {
        f.host.parameter(2).flags = c.before;
        f.host.clearCalls();
        if (std::string(c.op) == "enable")
            s->setEnabled(c.on, 2);
        else
            s->setHidden(c.on, 2);
        EXPECT_EQ(f.host.parameters().at(2).flags, c.after) << c.op << " " << c.on << " " << c.before;
        EXPECT_EQ(f.host.callsOf("setParameterFlags").size(), 1u); // written back even unchanged
    }
    // A local parameter is left alone.
    s->creationVersion = 0;
    f.host.clearCalls();
    s->setEnabled(false, 12);
    EXPECT_TRUE(f.host.calls().empty());
}

TEST(HostParameterStore, FailedHostCallsThrowTheirTexts) {
    struct Case {
        const char *selector;
        std::function<void(FX::Parameters &)> call;
        const char *text;
    };
    // The method called picks the host selector, not the record's type: index 1 is a float record
    // in every case. Setters take the value first and the index second.
    std::vector<Case> cases = {
        {"getFloatValue", [](FX::Parameters &s) { s.getFloat(1); }, "getFloatValue failed"},
        {"getIntValue", [](FX::Parameters &s) { s.getInt(1); }, "getIntValue failed"},
        {"getBoolValue", [](FX::Parameters &s) { s.getBool(1); }, "getBoolValue failed"},
        {"getRedValue", [](FX::Parameters &s) { s.getColour(1); }, "getRedValue failed"},
        {"getXValue", [](FX::Parameters &s) { s.getPoint(1); }, "getXValue failed"},
        {"getStringParameterValue", [](FX::Parameters &s) { s.getString(1); }, "getStringParameterValue failed"},
        {"getHistogramBlackIn", [](FX::Parameters &s) { s.getHistogram(1); }, "getHistogramBlackIn failed"},
        {"getGradientSamples",
         [](FX::Parameters &s) {
             P::Gradient g;
             // The caller sizes the stops before asking for samples.
             g.stops.resize(8);
             s.getGradient(1, g);
         },
         "getGradientSamples failed"},
        {"setFloatValue", [](FX::Parameters &s) { s.setFloat(1, 1); }, "setFloatValue failed"},
        {"setIntValue", [](FX::Parameters &s) { s.setInt(1, 1); }, "setIntValue failed"},
        {"setBoolValue", [](FX::Parameters &s) { s.setBool(true, 1); }, "setBoolValue failed"},
        {"setRedValue", [](FX::Parameters &s) { s.setColour({}, 1); }, "setRedValue failed"},
        {"setXValue", [](FX::Parameters &s) { s.setPoint({}, 1); }, "setXValue failed"},
        {"setStringParameterValue", [](FX::Parameters &s) { s.setString("x", 1); }, "setStringParameterValue failed"},
        {"setHistogramBlackIn",
         [](FX::Parameters &s) {
             s.setHistogram({0, 0, 1, 1, 1}, 1);
         },
         "setHistogramBlackIn failed"},
        {"getParameterFlags", [](FX::Parameters &s) { s.setEnabled(true, 1); }, "getParameterFlags failed"},
        {"setParameterFlags", [](FX::Parameters &s) { s.setHidden(true, 1); }, "setParameterFlags failed"},
    };
    for (const Case &c : cases) {
        StoreFixture f;
        auto s = f.store();
        f.host.parameter(1);
        const double before = s->records[1].value.d[0];
        f.host.failSelector(c.selector);
        // An exception of another type is not caught here and fails the whole test.
        try {
            c.call(*s);
            ADD_FAILURE() << c.selector << ": no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // A failed call, read or write, must leave the record's own value as it was.
        EXPECT_EQ(s->records[1].value.d[0], before) << c.selector;
    }
}

TEST(HostParameterStore, OptionalKindsFallBackWhenTheHostHasNoOptionalApis) {
    StoreFixture f;
    auto s = f.store();
    f.host.withhold("FxOptionalParameterRetrievalAPI");
    f.host.withhold("FxOptionalParameterSettingAPI");
    f.host.parameter(1);
    EXPECT_EQ(s->getHistogram(1), (std::array<double, 5>{0, 0, 1, 1, 1}));
    P::Gradient g;
    // The nines show whether the vector was written: without the retrieval API they stay, with it
    // the host's samples replace them.
    g.stops = {9, 9, 9, 9};
    s->getGradient(1, g);
    EXPECT_EQ(g.stops, (std::vector<double>{9, 9, 9, 9}));
    // Without the setting API the write is dropped quietly, with no exception.
    s->setHistogram({1, 2, 3, 4, 5}, 1);
    f.host.offer("FxOptionalParameterRetrievalAPI");
    s->getGradient(1, g);
    EXPECT_EQ(g.stops, (std::vector<double>{0, 0, 0, 1}));
    // The retrieval API has been offered again by now, but the setting API is still withheld.
    EXPECT_FALSE(s->typeSupported(6));
    EXPECT_FALSE(s->typeSupported(12));
    for (int t : {13, 14, 15, 1})
        EXPECT_TRUE(s->typeSupported(t));
}
