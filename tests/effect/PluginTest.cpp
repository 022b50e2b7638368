#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "EffectTestHost.h"
#include "effect/DeflickerParameters.h"

namespace {

using namespace Vek::Effect;
using Vek::Host::FrameRequest;
using Vek::Test::EffectClip;
using Vek::Test::TestHostLayer;
using Vek::Test::TestPlugin;

// The names and version the plug-in gives agree wherever they appear.
TEST(Plugin, Identity) {
    TestPlugin plugin;
    const std::string name = plugin.productName(), version = plugin.versionString();
    std::string lowerName = name;
    for (char &c : lowerName)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(plugin.productId(), lowerName);
    std::int32_t v[4] = {-1, -1, -1, -1};
    plugin.versionNumbers(v);
    // Every number is written; the text is the first three joined by dots.
    EXPECT_EQ(version, std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
    EXPECT_GE(v[3], 0);
    EXPECT_TRUE(plugin.parameterChangeGate());
    EXPECT_TRUE(plugin.usesHostTextures());
    EXPECT_FALSE(plugin.gpuAvailable()); // no GPU layer in this build

    // The About text opens with the product and version, then the maker, then a blank line.
    const std::string text = plugin.aboutText(0);
    EXPECT_EQ(text.rfind(name + " " + version + "\n", 0), 0u) << text;
    const std::size_t maker = text.find('\n') + 1;
    EXPECT_GT(text.find("\n\n", maker), maker) << text;
    // The lines before the GPU status do not depend on the OpenCL request.
    const std::string on = plugin.aboutText(1), off = plugin.aboutText(-1);
    const auto head = [](const std::string &s) { return s.substr(0, s.find("\n\nOpenCL")); };
    EXPECT_EQ(head(on), head(text));
    EXPECT_EQ(head(off), head(text));
    // Without a dialog backend nothing can be shown: the about box throws its text.
    EXPECT_THROW(plugin.runAboutDialog("x", "Quellix"), std::string);
    EXPECT_THROW(plugin.showAbout(), std::string);
}

TEST(Plugin, FrameSetupAndGpuMode) {
    TestPlugin plugin;
    plugin.deviceWord = 77;
    bool hardware = true, software = false;
    plugin.frameSetup(&hardware, &software, {});
    // Use GPU is on by default: the device is noted, but no context can be had.
    EXPECT_FALSE(hardware);
    EXPECT_TRUE(software);
    EXPECT_EQ(plugin.gpuDevice, 77u);
    EXPECT_EQ(plugin.gpuDeviceKind, 5);

    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    EXPECT_EQ(plugin.gpuMode(store), 2);
    store.setBool(false, kUseGpu);
    EXPECT_EQ(plugin.gpuMode(store), 0);
    EXPECT_EQ(plugin.timeRadiusActive(store), -1);
    store.setInt(0, kTimeRadius);
    EXPECT_EQ(plugin.timeRadiusActive(store), 0);

    TestPlugin fresh;
    fresh.refreshParameterStates();
    EXPECT_EQ(fresh.storesMade, 1);
}

TEST(Plugin, FrameList) {
    const struct {
        int radius, mode;
        std::vector<double> offsets;
    } cases[] = {
        {8, 0, {-8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8}},
        {8, 1, {-1, 1}},
        {8, 2, {-1, 1}},
        {0, 2, {-1, 1}},
        {1, 0, {-1, 1}},
        {0, 0, {}},
    };
    for (const auto &c : cases) {
        TestPlugin plugin;
        Vek::Host::Param::Parameters store;
        plugin.defineParameters(store);
        store.setInt(c.radius, kTimeRadius);
        store.setInt(c.mode, kRender);
        std::vector<FrameRequest> list;
        plugin.framesNeeded(store, list);
        ASSERT_EQ(list.size(), c.offsets.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].offset, c.offsets[i]);
            EXPECT_EQ(list[i].input, 0u);
            EXPECT_EQ(list[i].region, (Vek::IP::Rect{0, 0, 0, 0}));
        }
    }
}

// Every neighbour is asked for the request grown by the reach of the Sensitivity blur: the
// same on all four sides, nothing at Sensitivity 0, further for a wider blur, and less at a
// smaller render scale; never beyond the input's bounds.
TEST(Plugin, InputRegions) {
    auto grown = [](double sensitivity, float scale, const Vek::IP::Rect &request, std::vector<FrameRequest> &regions) {
        TestPlugin plugin;
        plugin.setRenderScale(scale, scale);
        Vek::Host::Param::Parameters store;
        plugin.defineParameters(store);
        store.setFloat(sensitivity, kSensitivity);
        std::vector<FrameRequest> frames{{0, {}, -2.0}, {0, {}, -1.0}, {0, {}, 1.0}, {0, {}, 2.0}};
        return plugin.inputRegions(store, request, {0, 0, 1000, 1000}, frames, regions);
    };
    const Vek::IP::Rect request{400, 420, 440, 450};
    auto margins = [&](double sensitivity, float scale) {
        std::vector<FrameRequest> regions;
        const Vek::IP::Rect r = grown(sensitivity, scale, request, regions);
        const double offsets[] = {-2.0, -1.0, 1.0, 2.0};
        EXPECT_EQ(request.x0 - r.x0, r.x1 - request.x1);
        EXPECT_EQ(request.y0 - r.y0, r.y1 - request.y1);
        EXPECT_EQ(request.x0 - r.x0, request.y0 - r.y0);
        EXPECT_EQ(regions.size(), 4u);
        for (std::size_t i = 0; i < regions.size() && i < 4; ++i) {
            EXPECT_EQ(regions[i].region, r);
            EXPECT_EQ(regions[i].offset, offsets[i]);
            EXPECT_EQ(regions[i].input, 0u);
        }
        return request.x0 - r.x0;
    };
    EXPECT_EQ(margins(0.0, 1.0f), 0);
    int previous = 0;
    for (const double sensitivity : {1.0, 3.0, 10.0, 40.0}) {
        SCOPED_TRACE(sensitivity);
        const int full = margins(sensitivity, 1.0f), half = margins(sensitivity, 0.5f);
        EXPECT_GT(full, previous);
        EXPECT_GT(half, 0);
        EXPECT_LT(half, full);
        previous = full;
    }
    // At the corner of the input the region stops at its edges.
    std::vector<FrameRequest> regions;
    const int reach = margins(10.0, 1.0f);
    EXPECT_EQ(grown(10.0, 1.0f, {0, 0, 10, 10}, regions), (Vek::IP::Rect{0, 0, 10 + reach, 10 + reach}));
}

// Pass-through: Time Radius 0 or a render scale below 1/8 copies the input and fetches
// nothing.
TEST(Plugin, PassThrough) {
    const struct {
        int radius;
        float sx, sy;
    } cases[] = {{0, 1.0f, 1.0f}, {8, 0.1f, 1.0f}, {8, 1.0f, 0.12f}};
    for (const auto &c : cases) {
        TestPlugin plugin;
        plugin.setRenderScale(c.sx, c.sy);
        Vek::Host::Param::Parameters store;
        plugin.defineParameters(store);
        store.setInt(c.radius, kTimeRadius);
        std::vector<std::shared_ptr<TestHostLayer>> clipFrames;
        for (int i = 0; i < 3; ++i) {
            auto l = std::make_shared<TestHostLayer>(&plugin);
            l->allocateRect({0, 0, 5, 3}, 8);
            for (int k = 0; k < 60; ++k)
                l->imageData()[k] = std::uint8_t(i * 50 + k);
            clipFrames.push_back(l);
        }
        std::vector<FrameRequest> requests;
        plugin.framesNeeded(store, requests);
        EffectClip clip(plugin, clipFrames, 1, requests);
        TestHostLayer output(&plugin);
        output.allocateRect({0, 0, 5, 3}, 8);
        plugin.fetchAndRender(store, clipFrames[1].get(), &output, nullptr, nullptr, &clip);
        for (int k = 0; k < 60; ++k)
            ASSERT_EQ(output.imageData()[k], std::uint8_t(50 + k)) << k;
        for (int f : clip.fetchCount)
            EXPECT_EQ(f, 0);
    }
}

} // namespace
