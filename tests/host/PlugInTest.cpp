#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fxplug/GLHost.h"
#include "fxplug/PlugIn.h"
#include "fxplug/Runtime.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"
#include "testing/RecordingAPIManager.h"

// The plug-in as a host sees it: a library loaded with dlopen, one principal class, the
// host's APIs behind a recording manager.

namespace {

Fx::FxImageInfo rgba8(std::uint32_t w, std::uint32_t h) {
    return Fx::FxImageInfo{w, h, 8, 4, 1, 0, 0, true, 1.0};
}

struct Loaded {
    Fx::PlugInLibrary library{QUELLIX_PLUGIN_PATH};
    Fx::Testing::RecordingAPIManager host;
    std::shared_ptr<Fx::FxFilter> filter;
    Loaded() { filter = library.instantiate("QuellixFxFilter", &host); }
};

} // namespace

TEST(QuellixPlugIn, ExportsItsPrincipalClass) {
    Fx::PlugInLibrary library(QUELLIX_PLUGIN_PATH);
    ASSERT_EQ(library.descriptors().size(), 1u);
    const Fx::FxPlugInDescriptor *d = library.find("QuellixFxFilter");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->protocol, "FxFilter");
    EXPECT_THROW(library.instantiate("Other", nullptr), std::invalid_argument);
}

TEST(QuellixPlugIn, AddParametersCreatesTheAboutButtonThenTheThirteenParameters) {
    Loaded p;
    ASSERT_TRUE(p.filter);
    EXPECT_TRUE(p.filter->addParameters());
    // The group end (id 17) is made without an id, as the host's call has none.
    EXPECT_EQ(p.host.creationOrder(), (std::vector<std::uint32_t>{1000, 9, 1, 2, 5, 10, 11, 12, 16, 14, 15, 18, 19}));
    const auto params = p.host.parameters();
    EXPECT_EQ(params.at(1000).kind, "help");
    EXPECT_EQ(params.at(1000).flags, 49u);
    EXPECT_EQ(params.at(1000).selector, Fx::sel("doAbout:"));
    const std::vector<std::string> expected = {
        "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Sensitivity\" 1 3 0 200 0 100 0.01 0",
        "addIntSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Time Radius\" 2 8 0 10 0 10 1 0",
        "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Threshold\" 5 100 0 100 0 100 0.01 0",
        "addToggleButtonWithName:parmId:defaultValue:parmFlags: \"Motion Compensation\" 10 NO 0",
        "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Motion Quality\" 11 1 [\"Best\", \"Fast\"] "
        "4",
        "startParameterSubGroup:parmId:parmFlags: \"Detect Motion\" 12 0",
        "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Detect Motion\" 16 1 [\"Off\", \"Good / "
        "Fast\", \"Slow, sometimes better. See Manual\"] 0",
        "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Mask Threshold\" 14 5 0 100 0 100 0.01 0",
        "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:sliderMax:delta:parmFlags: "
        "\"Mask Radius\" 15 10 0 200 0 100 0.01 0",
        "endParameterSubGroup",
        "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Render\" 18 0 [\"Deflicker\", \"Show "
        "Motion\", \"Show Mask\"] 0",
        "addToggleButtonWithName:parmId:defaultValue:parmFlags: \"Use GPU\" 19 YES 1",
    };
    std::vector<std::string> calls;
    for (const auto &c : p.host.calls())
        if (c.rfind("add", 0) == 0 || c.rfind("start", 0) == 0 || c.rfind("end", 0) == 0)
            calls.push_back(c);
    ASSERT_EQ(calls.size(), 14u);
    EXPECT_EQ(calls[0].rfind("addHelpButtonWithName:parmId:selector:parmFlags: ", 0), 0u);
    EXPECT_EQ(
        calls[1].rfind("addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Preset\" 9 2 [\"Custom\"", 0),
        0u)
        << calls[1];
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), expected);
    EXPECT_EQ(params.at(9).entries.size(), 16u);
}

// The description names, without an instance, the key of each parameter an instance
// creates, by the id it creates it under; the about button, no record of the effect, has none.
TEST(QuellixPlugIn, ItsDescriptionNamesEachParameterItCreatesByItsKey) {
    Loaded p;
    const Fx::FxPlugInDescriptor *d = p.library.find("QuellixFxFilter");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->parameterKeys, nullptr);
    std::size_t count = 0;
    const Fx::FxParameterKey *rows = d->parameterKeys(&count);
    std::map<std::uint32_t, std::string> keys;
    for (std::size_t i = 0; i < count; ++i)
        keys.emplace(rows[i].parmId, rows[i].key);
    EXPECT_EQ(keys.size(), count);
    EXPECT_EQ(keys, (std::map<std::uint32_t, std::string>{{9, "preset"},
                                                          {1, "blurRadius"},
                                                          {2, "timeRadius"},
                                                          {5, "threshold"},
                                                          {10, "motion"},
                                                          {11, "motionQuality"},
                                                          {12, "detectMotionGroupStart"},
                                                          {16, "detectMotion"},
                                                          {14, "maskThreshold"},
                                                          {15, "maskRadius"},
                                                          {18, "render"},
                                                          {19, "useGPU"}}));
    ASSERT_TRUE(p.filter && p.filter->addParameters());
    std::vector<std::uint32_t> created = p.host.creationOrder(), named;
    created.erase(std::remove(created.begin(), created.end(), 1000u), created.end());
    for (const auto &[id, key] : keys)
        named.push_back(id);
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, named);
}

TEST(QuellixPlugIn, OlderHostsGetTheParametersTheyCanMake) {
    {
        Loaded p; // first creation API only: no strings or buttons in this effect anyway
        p.host.withhold("FxParameterCreationAPI_v2");
        p.host.withhold("FxParameterCreationAPI_v4");
        EXPECT_TRUE(p.filter->addParameters());
        EXPECT_EQ(p.host.creationOrder().size(), 12u);
        EXPECT_FALSE(p.host.hasParameter(1000));
    }
    {
        Loaded p;
        p.host.withhold("FxParameterCreationAPI");
        EXPECT_FALSE(p.filter->addParameters());
        EXPECT_TRUE(p.host.creationOrder().empty());
    }
}

TEST(QuellixPlugIn, TheScheduleMatchesTheFrameListAndRadiusZeroPassesTheFrameThrough) {
    Loaded p;
    ASSERT_TRUE(p.filter->addParameters());
    EXPECT_TRUE(p.filter->finishInitialSetup(nullptr));
    // Motion Quality starts disabled; the initial setup leaves it so with Motion
    // Compensation off.
    EXPECT_EQ(p.host.parameters().at(11).flags & 4u, 4u);
    Fx::MainLoop::main().runUntilIdle();

    EXPECT_EQ(p.filter->numberOfFramesToScheduleAtRenderTime(20), 16u);
    double times[16];
    p.filter->schedule(16, times, 20);
    EXPECT_EQ(times[0], 12);
    EXPECT_EQ(times[7], 19);
    EXPECT_EQ(times[8], 21);
    EXPECT_EQ(times[15], 28);

    // Time Radius 0: the input passes through unchanged, through the host's layers.
    p.host.parameter(2).intValue = 0;
    EXPECT_EQ(p.filter->numberOfFramesToScheduleAtRenderTime(20), 0u);
    const std::uint32_t W = 37, H = 21;
    auto frame = Fx::FxBitmap::withStorage(rgba8(W, H));
    for (std::uint32_t i = 0; i < W * H * 4; ++i)
        frame->dataPtr()[i] = std::uint8_t((i * 2654435761u) >> 24);
    for (int t = 0; t <= 40; ++t)
        p.host.setInputBitmap(t, frame);
    auto output = Fx::FxBitmap::withStorage(rgba8(W, H));
    Fx::FxRenderInfo info;
    info.time = 20;
    bool hw = true, sw = false;
    EXPECT_TRUE(p.filter->frameSetup(info, rgba8(W, H), &hw, &sw));
    EXPECT_TRUE(sw);
    Fx::LogCapture capture;
    ASSERT_TRUE(p.filter->renderOutput(output.get(), frame.get(), info));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(std::memcmp(output->dataPtr(), frame->dataPtr(), W * H * 4), 0);
    EXPECT_EQ(p.host.outstandingBlocks(), 0u);
}

// A frame's four calls (how many frames, which, set-up, render) each make a new plug-in
// object; the instance's parameter store is built for the first of them only, and every
// call reads the parameters at its own frame's time.
TEST(QuellixPlugIn, TheParameterStoreIsBuiltOncePerInstance) {
    Loaded p;
    ASSERT_TRUE(p.filter->addParameters());
    const Fx::FxImageInfo info = rgba8(8, 6);
    auto frame = Fx::FxBitmap::withStorage(info);
    for (int t = 0; t <= 40; ++t)
        p.host.setInputBitmap(t, frame);
    p.host.clearCalls();
    for (const double time : {20.0, 21.0}) {
        SCOPED_TRACE(time);
        const std::uint32_t n = p.filter->numberOfFramesToScheduleAtRenderTime(time);
        EXPECT_EQ(n, 16u);
        std::vector<double> times(n);
        p.filter->schedule(n, times.data(), time);
        Fx::FxRenderInfo render;
        render.time = time;
        bool hw = true, sw = false;
        EXPECT_TRUE(p.filter->frameSetup(render, info, &hw, &sw));
        auto output = Fx::FxBitmap::withStorage(info);
        EXPECT_TRUE(p.filter->renderOutput(output.get(), frame.get(), render));
        // Time Radius (id 2): read by the schedule, the frame list and the render.
        const std::string at = std::string("getIntValue:fromParm:atTime: 2 ") + (time == 20.0 ? "20" : "21");
        EXPECT_GE(p.host.callsOf(at).size(), 3u);
    }
    EXPECT_EQ(p.host.callsOf("versionAtCreation").size(), 1u);
}

TEST(QuellixPlugIn, TwoInstancesShareTheContextCacheUntilTheLastGoes) {
    Fx::PlugInLibrary library(QUELLIX_PLUGIN_PATH);
    Fx::Testing::RecordingAPIManager host;
    auto a = library.instantiate("QuellixFxFilter", &host);
    auto b = library.instantiate("QuellixFxFilter", &host);
    ASSERT_TRUE(a && b);
    auto props = a->properties();
    EXPECT_TRUE(dynamic_cast<Fx::NSNumber *>(props->objectForKey("IsThreadSafe"))->boolValue());
    a.reset();
    b.reset();
    auto c = library.instantiate("QuellixFxFilter", &host);
    EXPECT_TRUE(c);
}

// Frame set-up with Use GPU on counts PoCL's device (no OpenGL sharing is asked of it, as
// the host has no GPU device to offer) and binds a preflight context to it, which records
// the device in the device file; with no OpenGL context of the host current, there is
// nothing to share images with, so the host is offered software rendering only. The last
// instance's end releases that context.
TEST(QuellixPlugIn, FrameSetupFindsPoclButOffersSoftwareOnly) {
    const std::string file = Vek::Test::openClTestRoot() + "/config/Korvane/Vek_OpenCL_Devices.txt";
    std::remove(file.c_str());
    {
        Loaded p;
        ASSERT_TRUE(p.filter->addParameters());
        Fx::FxRenderInfo info;
        bool hw = true, sw = false;
        EXPECT_TRUE(p.filter->frameSetup(info, rgba8(16, 16), &hw, &sw));
        EXPECT_FALSE(hw);
        EXPECT_TRUE(sw);
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Device [\n\tName = \""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\tEnabled = On\n"), std::string::npos) << text.str();
}

TEST(QuellixPlugIn, NeighboursThatComeOnlyAsTexturesCorrectTheFrameAsBitmapsDo) {
    // A host without bitmaps of other times hands the neighbours out as textures of its
    // OpenGL context: read back, they give the output that bitmaps give.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto gl = Fx::FxGLHost::create();
    gl->makeCurrent();
    for (const std::uint32_t depth : {8u, 32u}) {
        SCOPED_TRACE(depth);
        const std::uint32_t W = 24, H = 18, T = 20;
        const Fx::FxImageInfo info{W, H, depth, 4, 1, 0, 0, true, 1.0};
        std::vector<std::shared_ptr<Fx::FxBitmap>> frames;
        for (std::uint32_t t = 0; t <= 2 * T; ++t) {
            auto f = Fx::FxBitmap::withStorage(info);
            // A still picture whose brightness flickers from frame to frame.
            const double gain = 0.6 + 0.3 * ((t * 7) % 5) / 4.0;
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < W; ++x)
                    for (unsigned c = 0; c < 4; ++c) {
                        const double v = c == 3 ? 1.0 : gain * (0.2 + 0.6 * ((x * 5 + y * 3 + c * 7) % 11) / 10.0);
                        std::uint8_t *p = f->dataPtr() + y * f->rowBytes() + (x * 4 + c) * (depth / 8);
                        if (depth == 8) {
                            *p = std::uint8_t(v * 255);
                        } else {
                            const float fv = float(v);
                            std::memcpy(p, &fv, 4);
                        }
                    }
            frames.push_back(f);
        }
        std::vector<std::vector<std::uint8_t>> outputs;
        for (const bool texturesOnly : {false, true}) {
            Loaded p;
            ASSERT_TRUE(p.filter->addParameters());
            p.host.capabilities.temporalBitmaps = !texturesOnly;
            for (std::uint32_t t = 0; t <= 2 * T; ++t) {
                if (texturesOnly)
                    p.host.setInputTexture(
                        t, gl->newTexture(info, frames[t]->dataPtr(), std::ptrdiff_t(frames[t]->rowBytes())));
                else
                    p.host.setInputBitmap(t, frames[t]);
            }
            auto output = Fx::FxBitmap::withStorage(info);
            Fx::FxRenderInfo render;
            render.time = T;
            Fx::LogCapture capture;
            ASSERT_TRUE(p.filter->renderOutput(output.get(), frames[T].get(), render))
                << (capture.lines().empty() ? "" : capture.lines()[0]);
            EXPECT_TRUE(capture.lines().empty());
            outputs.emplace_back(output->dataPtr(), output->dataPtr() + output->rowBytes() * H);
            EXPECT_NE(outputs.back(),
                      std::vector<std::uint8_t>(frames[T]->dataPtr(), frames[T]->dataPtr() + frames[T]->rowBytes() * H))
                << "the frame passed through uncorrected";
        }
        EXPECT_EQ(outputs[0], outputs[1]);
    }
    Fx::FxGLHost::clearCurrent();
}

// The plug-in carries the OpenGL driver. Where its OpenCL device adopts no texture as an
// image (its block in the device file says ImageSupport = Off), a texture render reaches
// the host's textures through an OpenGL driver context it makes on the host's context: the
// neighbours and the input cross in, the frame crosses out where the host draws it, and it
// is the frame a bitmap render writes, to the GPU's rounding step.
TEST(QuellixPlugIn, WithoutTextureImagesATextureRenderGoesThroughAnOpenGlContextOnTheHosts) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto gl = Fx::FxGLHost::create();
    gl->makeCurrent();
    const std::uint32_t W = 23, H = 17, T = 4;
    const Fx::FxImageInfo info = rgba8(W, H);
    std::vector<std::shared_ptr<Fx::FxBitmap>> frames;
    for (std::uint32_t t = 0; t <= 2 * T; ++t) {
        auto f = Fx::FxBitmap::withStorage(info);
        const double gain = 0.6 + 0.3 * ((t * 7) % 5) / 4.0;
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x)
                for (unsigned c = 0; c < 4; ++c)
                    f->dataPtr()[y * f->rowBytes() + x * 4 + c] =
                        std::uint8_t(c == 3 ? 255 : gain * (50 + 150 * ((x * 5 + y * 3 + c * 7) % 11) / 10.0));
        frames.push_back(f);
    }
    const std::string file = Vek::Test::openClTestRoot() + "/config/Korvane/Vek_OpenCL_Devices.txt";
    Fx::FxRenderInfo render;
    render.time = T;
    std::vector<std::uint8_t> onCpu, onGpu;
    {
        Loaded p;
        ASSERT_TRUE(p.filter->addParameters());
        p.host.parameter(2).intValue = 2; // Time Radius
        for (std::uint32_t t = 0; t <= 2 * T; ++t)
            p.host.setInputBitmap(t, frames[t]);
        auto output = Fx::FxBitmap::withStorage(info);
        ASSERT_TRUE(p.filter->renderOutput(output.get(), frames[T].get(), render));
        for (std::uint32_t y = 0; y < H; ++y)
            onCpu.insert(onCpu.end(), output->dataPtr() + y * output->rowBytes(),
                         output->dataPtr() + y * output->rowBytes() + W * 4);
    }
    {
        Loaded p;
        ASSERT_TRUE(p.filter->addParameters());
        p.host.parameter(2).intValue = 2;
        p.host.capabilities.temporalBitmaps = false;
        for (std::uint32_t t = 0; t <= 2 * T; ++t)
            p.host.setInputTexture(t,
                                   gl->newTexture(info, frames[t]->dataPtr(), std::ptrdiff_t(frames[t]->rowBytes())));
        // Frame set-up finds the device and writes its block; the render contexts made after
        // the edit see its images switched off.
        bool hardware = false, software = false;
        ASSERT_TRUE(p.filter->frameSetup(render, info, &hardware, &software));
        EXPECT_TRUE(hardware);
        {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            std::string edited = text.str();
            const std::string on = "\tImageSupport = On\n";
            const std::size_t at = edited.find(on);
            ASSERT_NE(at, std::string::npos) << edited;
            edited.replace(at, on.size(), "\tImageSupport = Off\n");
            std::ofstream(file, std::ios::trunc) << edited;
        }
        auto input = gl->newTexture(info, frames[T]->dataPtr(), std::ptrdiff_t(frames[T]->rowBytes()));
        auto output = gl->newTexture(info, nullptr, 0);
        {
            Fx::FxGLHost::Target drawing(*gl, *output);
            Fx::LogCapture capture;
            ASSERT_TRUE(p.filter->renderOutput(output.get(), input.get(), render))
                << (capture.lines().empty() ? "" : capture.lines()[0]);
            EXPECT_TRUE(capture.lines().empty());
        }
        onGpu.resize(std::size_t(W) * 4 * H);
        gl->readTexture(*output, onGpu.data(), std::ptrdiff_t(W) * 4);
    }
    ASSERT_EQ(onGpu.size(), onCpu.size());
    int largest = 0, corrected = 0;
    for (std::size_t i = 0; i < onCpu.size(); ++i) {
        largest = std::max(largest, std::abs(int(onGpu[i]) - int(onCpu[i])));
        corrected += onCpu[i] != frames[T]->dataPtr()[i / (W * 4) * frames[T]->rowBytes() + i % (W * 4)];
    }
    EXPECT_LE(largest, 1);
    EXPECT_GT(corrected, 0) << "the frame passed through uncorrected";
    Fx::FxGLHost::clearCurrent();
}
