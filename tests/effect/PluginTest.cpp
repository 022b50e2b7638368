#include <gtest/gtest.h>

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

TEST(Plugin, Identity) {
    TestPlugin plugin;
    EXPECT_STREQ(plugin.productName(), "Quellix");
    EXPECT_STREQ(plugin.productDescription(), "Flicker removal");
    EXPECT_STREQ(plugin.versionString(), "2.2.1");
    EXPECT_STREQ(plugin.productId(), "quellix");
    EXPECT_STREQ(plugin.downloadSuffix(), "_FX3");
    std::int32_t v[4] = {9, 9, 9, 9};
    plugin.versionNumbers(v);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[3], 0);
    EXPECT_TRUE(plugin.parameterChangeGate());
    EXPECT_TRUE(plugin.usesHostTextures());
    EXPECT_FALSE(plugin.gpuAvailable()); // no GPU layer in this build

    const std::string text = plugin.aboutText(0);
    EXPECT_EQ(text.rfind("Quellix 2.2.1\nKorvane\n\n", 0), 0u);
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

TEST(Plugin, InputRegions) {
    TestPlugin plugin;
    Vek::Host::Param::Parameters store;
    plugin.defineParameters(store);
    store.setFloat(0.0, kSensitivity);
    std::vector<FrameRequest> frames{{0, {}, -1.0}, {0, {}, 1.0}}, regions;
    const Vek::IP::Rect r = plugin.inputRegions(store, {10, 20, 30, 40}, {0, 0, 100, 100}, frames, regions);
    EXPECT_EQ(r, (Vek::IP::Rect{10, 20, 30, 40}));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[1].region, r);
    EXPECT_EQ(regions[1].offset, 1.0);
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
