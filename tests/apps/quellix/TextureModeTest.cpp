// The host program's texture mode: renders whose frame setup answers hardware get host
// textures of the program's OpenGL contexts; the others, and the effect with Use GPU off,
// get bitmaps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <dlfcn.h>

#include "Commands.h"
#include "CommandLineHost.h"
#include "Render.h"
#include "Settings.h"
#include "TempDir.h"
#include "cgl/CGL.h"
#include "gpu/DeviceConfig.h"
#include "gpu/opencl/OpenCLDevices.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

using namespace Vek::App;
namespace fs = std::filesystem;

namespace {

// Every byte, alpha included, comes from its index and the seed, so swapped channels, shifted rows
// or the wrong frame show up in a comparison. Seed 1 starts 97, 128, 159, 190 and seed 2 starts
// 194, 225, 5, 36, the third being 256 % 251.
Picture picture(int w, int h, int seed) {
    Picture p;
    p.allocate(w, h, Depth::U8);
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = std::uint8_t((i * 31 + std::size_t(seed) * 97) % 251);
    return p;
}

// A filter that answers the frame setup as told and records what its render was given.
struct ProbeFilter final : Fx::FxFilter {
    // Must be set before a render: renderOutput asks this host for its interfaces.
    CommandLineHost *host = nullptr;
    // The answer frameSetup gives: true asks for hardware only, false for software only, so the
    // host is left no choice between the two.
    bool hardware = false;
    Fx::FxImageInfo seen{};
    std::uint32_t inputType = 0, outputType = 0;
    bool contextCurrent = false;
    bool neighbourTexture = false, neighbourBitmap = false;
    std::vector<std::uint8_t> neighbour; // its pixels, rows top-down
    bool fanOut = false;                 // runs work on the host's threads, as a CPU render does
    // Kept only to compare addresses; the filter holds no ownership of it, so it is not to be read
    // through once the render is over.
    const Fx::FxImage *inputImage = nullptr;
    std::shared_ptr<Fx::FxTexture> neighbourImage; // kept, so that no later image takes its place
    // Atomic because the host may run performSelector on several of its threads at once.
    std::atomic<int> calls{0};
    void performSelector(Fx::Selector, Fx::NSObject *) override { ++calls; }

    bool variesOverTime() override { return true; }
    bool addParameters() override { return true; }
    bool getOutputWidth(std::uint32_t *, std::uint32_t *, const Fx::FxImageInfo &, const Fx::FxRenderInfo &) override {
        return true;
    }
    // Exactly one of the two answers is true, so the kind of image that arrives in renderOutput
    // shows whether the host followed it.
    bool frameSetup(const Fx::FxRenderInfo &, const Fx::FxImageInfo &, bool *hw, bool *sw) override {
        *hw = hardware;
        *sw = !hardware;
        return true;
    }
    bool frameCleanup() override { return true; }
    Fx::NSObject *createViewForParm(std::uint32_t) override { return nullptr; }
    bool parameterChanged(std::uint32_t) override { return true; }
    bool finishInitialSetup(std::shared_ptr<Fx::NSError> *) override { return true; }
    std::shared_ptr<Fx::NSDictionary> properties() override { return nullptr; }
    std::uint32_t numberOfFramesToScheduleAtRenderTime(double) override { return 1; }
    // Writes a single time, in step with the 1 that numberOfFramesToScheduleAtRenderTime answers;
    // a caller sizes its array by that count.
    void schedule(std::uint32_t, double *frames, double time) override { frames[0] = time + 1; }
    // Records the images and the context it was given, then asks for the frame one time unit later
    // both as texture and as bitmap. It draws only when the output is a texture; over bitmaps the
    // output is left as it came.
    bool renderOutput(Fx::FxImage *output, Fx::FxImage *input, const Fx::FxRenderInfo &info) override {
        inputType = input->imageType();
        inputImage = input;
        outputType = output->imageType();
        // The null check matters: with no context given and none current, the two would compare
        // equal and a software render would count as having one.
        contextCurrent = info.glContext != nullptr && info.glContext == CGLGetCurrentContext();
        auto *temporal = Fx::apiFor<Fx::FxTemporalImageAPI>(host);
        std::shared_ptr<Fx::FxTexture> texture;
        std::shared_ptr<Fx::FxBitmap> bitmap;
        neighbourTexture = temporal->getInputTexture(&texture, info, info.time + 1);
        neighbourBitmap = temporal->getInputBitmap(&bitmap, info, info.time + 1);
        // The pixels are copied out here, while the render's context is current, so that a test
        // can compare them after the render without touching OpenGL.
        if (neighbourTexture) {
            neighbourImage = texture;
            neighbour.resize(std::size_t(texture->width()) * texture->height() * 4);
            // The negative stride turns the rows over, so that they lie top-down as in a Picture
            // and compare byte for byte with its pixels. A texture 5 wide gives a stride of -20.
            texture->group()->readTexture(*texture, neighbour.data(), -std::ptrdiff_t(texture->width() * 4));
        }
        // One request for three runs of performSelector on this filter: calls then reads 3, while
        // the host is expected to count a single fan-out.
        if (fanOut)
            Fx::apiFor<Fx::FxHostResourcesAPI>(host)->performSelector(Fx::sel("band:"), this, nullptr, 3, true,
                                                                      nullptr);
        if (outputType == Fx::kFxImageType_Texture) {
            // Draws into the framebuffer the host set up over the output texture.
            glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
            // In 8 bits the clear colour is 51, 102, 153, 255 (0.2 * 255 = 51, and so on), which
            // the tests look for in the output picture. Finding it there shows that the texture
            // was read back into the picture after the render.
            glClear(GL_COLOR_BUFFER_BIT);
        }
        return true;
    }
    void destroyAllWindows() override {}
};

} // namespace

// One host renders twice, first for a filter that asks for hardware and then for one that asks for
// software, so the kind of image has to follow each frame's set-up and not the host's mode alone.
TEST(QuellixTextureMode, HardwareRendersGetTexturesAndSoftwareRendersBitmaps) {
    // Keeps Mesa from using its shader cache on disk, so that a run does not depend on what an
    // earlier one left there. It is set before the host is made, and so before any context of the
    // host's.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    CommandLineHost host(2, Depth::U8);
    host.useTextures();
    // Different seeds, so that the input handed out in place of the neighbour would fail the
    // comparison below.
    const Picture current = picture(5, 3, 1), next = picture(5, 3, 2);
    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "hardware" : "software");
        ProbeFilter filter;
        filter.host = &host;
        filter.hardware = hardware;
        RenderFrames frames;
        // The render is at time 10 and the filter asks for time + 1, so 11 is the one neighbour to
        // announce, and the one time for which fetch has a picture.
        frames.scheduled = {11};
        frames.fetch = [&](double t) { return t == 11 ? std::make_shared<const Picture>(next) : nullptr; };
        Picture output;
        output.allocate(5, 3, Depth::U8);
        Fx::FxRenderInfo info;
        info.time = 10;
        ASSERT_TRUE(host.render(filter, current, output, info, frames));
        const std::uint32_t kind = hardware ? Fx::kFxImageType_Texture : Fx::kFxImageType_Bitmap;
        EXPECT_EQ(filter.inputType, kind);
        EXPECT_EQ(filter.outputType, kind);
        EXPECT_EQ(filter.contextCurrent, hardware);
        EXPECT_EQ(filter.neighbourTexture, hardware);
        // A bitmap of the neighbour is to be had in both modes; only the texture depends on the
        // hardware answer.
        EXPECT_TRUE(filter.neighbourBitmap);
        if (hardware) {
            EXPECT_EQ(filter.neighbour, next.pixels);
            // Steps a pixel at a time, four bytes each, and stops at the first that differs from
            // the clear colour.
            for (std::size_t i = 0; i < output.pixels.size(); i += 4)
                ASSERT_EQ((std::vector<int>(output.pixels.begin() + long(i), output.pixels.begin() + long(i) + 4)),
                          (std::vector<int>{51, 102, 153, 255}));
        }
    }
    // Leaves no context current on this thread for the tests that run after this one.
    CGLSetCurrentContext(nullptr);
}

// A GPU render over textures runs nothing on the host's threads: work it hands them is
// work that fell back to the CPU, which the host counts; a render over bitmaps is a CPU
// render anyway.
TEST(QuellixTextureMode, HostThreadWorkOfARenderOverTexturesIsCounted) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    CommandLineHost host(2, Depth::U8);
    host.useTextures();
    const Picture current = picture(5, 3, 1);
    // Only the pairing of hardware with a fan-out counts. The first case shows that a texture
    // render alone adds nothing, the last that the same fan-out over bitmaps is not held against
    // the render.
    const struct {
        bool hardware, fanOut;
        std::size_t counted;
    } cases[] = {{true, false, 0}, {true, true, 1}, {false, true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware " << c.hardware << ", fan-out " << c.fanOut);
        ProbeFilter filter;
        filter.host = &host;
        filter.hardware = c.hardware;
        filter.fanOut = c.fanOut;
        RenderFrames frames;
        // No time has a picture, so the filter's requests for a neighbour find nothing and the
        // fan-out is all that differs between the cases.
        frames.fetch = [](double) { return nullptr; };
        Picture output;
        output.allocate(5, 3, Depth::U8);
        Fx::FxRenderInfo info;
        info.time = 10;
        ASSERT_TRUE(host.render(filter, current, output, info, frames));
        // Counts requests and not runs: the three runs of one performSelector request make 1 here,
        // while filter.calls makes 3.
        EXPECT_EQ(frames.cpuFanOuts, c.counted);
        EXPECT_EQ(filter.calls, c.fanOut ? 3 : 0);
    }
    CGLSetCurrentContext(nullptr);
}

// A frame the program holds is one texture for every render that takes it: a render's
// input is the texture it was given as the neighbour of the render before.
TEST(QuellixTextureMode, AFrameIsTheSameTextureAsNeighbourAndAsInput) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    CommandLineHost host(2, Depth::U8);
    host.useTextures();
    // The clip owns its pictures for the whole test and fetch hands out these same objects. A
    // fresh copy per fetch, as other tests here make, would be a different frame to the host and
    // so could not show the sharing.
    std::vector<std::shared_ptr<const Picture>> clip;
    for (int t = 0; t < 3; ++t)
        clip.push_back(std::make_shared<const Picture>(picture(6, 4, t + 1)));
    // One filter serves both renders, so that the neighbour texture it kept from the first can be
    // compared with the input of the second.
    ProbeFilter filter;
    filter.host = &host;
    filter.hardware = true;
    std::shared_ptr<Fx::FxTexture> before;
    // Two renders cover the three frames: the first takes frame 0 with neighbour 1, the second
    // frame 1 with neighbour 2. A render of frame 2 would have no neighbour to keep.
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(testing::Message() << "frame " << t);
        RenderFrames frames;
        frames.scheduled = {double(t + 1)};
        frames.fetch = [&](double time) { return time >= 0 && time < 3 ? clip[std::size_t(time)] : nullptr; };
        Picture output;
        output.allocate(6, 4, Depth::U8);
        Fx::FxRenderInfo info;
        info.time = t;
        ASSERT_TRUE(host.render(filter, *clip[std::size_t(t)], output, info, frames));
        ASSERT_TRUE(filter.neighbourTexture);
        EXPECT_EQ(filter.neighbour, clip[std::size_t(t + 1)]->pixels);
        // Nothing to compare at frame 0. At frame 1 the input must be the very texture object that
        // was frame 0's neighbour; before still holds it, though the filter has replaced its own
        // neighbourImage by then.
        if (before) {
            EXPECT_EQ(filter.inputImage, before.get());
        }
        EXPECT_EQ(std::vector<int>(output.pixels.begin(), output.pixels.begin() + 4),
                  (std::vector<int>{51, 102, 153, 255}));
        before = filter.neighbourImage;
    }
    // Both holds on the textures are given up while a context may still be current, and not at the
    // end of the scope, which comes after the context is unbound.
    before.reset();
    filter.neighbourImage.reset();
    CGLSetCurrentContext(nullptr);
}

// Renders frame 1 of the same clip on a host without textures and on one with them, Use GPU being
// off both times. The effect must then answer software, so the two outputs have to agree in every
// byte.
TEST(QuellixTextureMode, UseGpuOffRendersBitmapsAsWithoutTextures) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const std::vector<Picture> clip = {picture(16, 12, 1), picture(16, 12, 5), picture(16, 12, 9), picture(16, 12, 3)};
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const bool textures : {false, true}) {
        CommandLineHost host(2, Depth::U8);
        if (textures)
            host.useTextures();
        // Declared after the host, so it is destroyed before the host it refers to.
        Instance instance(host, pluginPath());
        RenderOptions o;
        o.sets = {{"useGPU", "0"}};
        applySettings(host, instance, o);
        RenderFrames frames;
        // The effect is asked only after the settings are applied, so that its answer fits the
        // render to come. The count comes first because schedule writes that many times into the
        // array.
        const std::uint32_t n = instance.filter().numberOfFramesToScheduleAtRenderTime(1);
        std::vector<double> times(n);
        instance.filter().schedule(n, times.data(), 1);
        frames.scheduled.insert(times.begin(), times.end());
        // Only whole times inside the clip have a frame: -1, 4 and 1.5 all give null. The range is
        // tested first, so the conversion to int sees only values that fit.
        frames.fetch = [&](double t) -> std::shared_ptr<const Picture> {
            return t >= 0 && t < double(clip.size()) && t == double(int(t))
                       ? std::make_shared<const Picture>(clip[std::size_t(t)])
                       : nullptr;
        };
        Picture output;
        output.allocate(16, 12, Depth::U8);
        Fx::FxRenderInfo info;
        info.time = 1;
        ASSERT_TRUE(host.render(instance.filter(), clip[1], output, info, frames));
        // The host was offering textures in the second round; the effect's set-up is what turned
        // them down.
        EXPECT_FALSE(frames.textures);
        outputs.push_back(output.pixels);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    CGLSetCurrentContext(nullptr);
}

namespace {

// Kernel runs of the plug-in's OpenCL so far: the loaded library keeps its own count.
std::uint64_t pluginKernelRuns() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for the
    // count does not load it. Before that the count is 0.
    void *library = ::dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return 0;
    using Count = std::uint64_t (*)();
    // dlsym knows a C++ function by its mangled name, so renaming it, moving its namespace or
    // changing its parameters makes the lookup fail and the count read 0. The return type is not
    // part of that name and must be kept in step with Count by hand.
    const auto count = reinterpret_cast<Count>(::dlsym(library, "_ZN3Vek5GPGPU6OpenCL14kernelRunCountEv"));
    // Called before dlclose gives the handle back, while the library is sure to be loaded.
    const std::uint64_t runs = count ? count() : 0;
    ::dlclose(library);
    return runs;
}

// A still picture whose brightness flickers from frame to frame, opaque.
Picture flickering(int w, int h, Depth depth, int frame) {
    Picture p;
    p.allocate(w, h, depth);
    // Frames 0 to 4 get gains of 0.6, 0.75, 0.9, 0.675 and 0.825, then the cycle repeats. Frame 4,
    // for one, has 28 % 5 = 3, hence 0.6 + 0.3 * 3 / 4.
    const double gain = 0.6 + 0.3 * ((frame * 7) % 5) / 4.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                // Colour stays between 0.6 * 0.2 = 0.12 and 0.9 * 0.8 = 0.72, away from both ends
                // of the range, so the flicker is not lost to clipping.
                const double v = c == 3 ? 1.0 : gain * (0.2 + 0.6 * ((x * 5 + y * 3 + c * 7) % 11) / 10.0);
                // Rows are found by rowBytes and samples by the depth's size, so one loop fills
                // both depths.
                std::uint8_t *s = p.pixels.data() + std::size_t(y) * p.rowBytes + std::size_t(x * 4 + c) * std::size_t(bytesPerChannel(depth));
                if (depth == Depth::U8) {
                    *s = std::uint8_t(std::lround(v * 255));
                } else {
                    const float f = float(v);
                    // Copied as bytes, since the picture's storage is an array of bytes and not of
                    // floats.
                    std::memcpy(s, &f, 4);
                }
            }
    return p;
}

// The index counts samples, not bytes, and runs straight through the buffer, so it suits pictures
// with no padding between rows. Values stay in the depth's own units: 0 to 255 for 8-bit, the
// stored number for float.
double sampleAt(const Picture &p, std::size_t i) {
    if (p.depth == Depth::U8)
        return p.pixels[i];
    float f;
    std::memcpy(&f, p.pixels.data() + i * 4, 4);
    return f;
}

struct Rendered {
    Picture output;
    bool textures = false;
    // Neighbours handed over as textures, and neighbours given in any form; the two are equal when
    // none came only as a bitmap.
    std::size_t neighbourTextures = 0, neighbours = 0;
    // Runs during this one render, not since the library was loaded.
    std::uint64_t kernelRuns = 0;
};

// One frame from the middle of the clip, through the host as quellix renders it.
Rendered renderMiddle(const std::vector<Picture> &clip, Depth depth, bool textures,
                      const std::vector<std::pair<std::string, std::string>> &sets) {
    // Each call has a host and an instance of its own, so the CPU and GPU renders share no
    // settings or frames.
    CommandLineHost host(2, depth);
    if (textures)
        host.useTextures();
    Instance instance(host, pluginPath());
    RenderOptions o;
    o.sets = sets;
    applySettings(host, instance, o);
    // The halving is done in whole numbers, so nine frames give time 4, a time at which fetch has
    // a picture.
    const double time = double(clip.size() / 2);
    RenderFrames frames;
    const std::uint32_t n = instance.filter().numberOfFramesToScheduleAtRenderTime(time);
    std::vector<double> times(n);
    instance.filter().schedule(n, times.data(), time);
    frames.scheduled.insert(times.begin(), times.end());
    frames.fetch = [&](double t) -> std::shared_ptr<const Picture> {
        return t >= 0 && t < double(clip.size()) && t == double(int(t))
                   ? std::make_shared<const Picture>(clip[std::size_t(t)])
                   : nullptr;
    };
    Rendered r;
    const int w = clip[0].width, h = clip[0].height;
    r.output.allocate(w, h, depth);
    Fx::FxRenderInfo info;
    info.time = time;
    // The library's count goes on rising from one case to the next, so it is read on either side
    // of the render and the difference taken.
    const std::uint64_t runs = pluginKernelRuns();
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(host.render(instance.filter(), clip[std::size_t(time)], r.output, info, frames));
    r.kernelRuns = pluginKernelRuns() - runs;
    r.textures = frames.textures;
    r.neighbourTextures = frames.texturesHanded;
    // Times the effect asked for but got no frame for, such as those past the clip's ends, add
    // nothing.
    for (const auto &[t, given] : frames.asked)
        r.neighbours += given;
    return r;
}

} // namespace

// In texture mode the effect's set-up answers hardware with Use GPU on: the render runs its
// GPU path into the host's output texture, takes its neighbours as textures, and gives the
// picture that bitmap mode gives on the CPU.
TEST(QuellixTextureMode, TheEffectRendersOnTheGpuIntoTexturesAsBitmapModeDoes) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    struct Case {
        const char *name;
        Depth depth;
        std::vector<std::pair<std::string, std::string>> sets;
        double tolerance; // in the depth's own units
    };
    // The tolerance is one step of 255 for 8-bit and 1e-4 for float, whose samples are on a scale
    // where 1.0 is full.
    const Case cases[] = {
        {"default, 8-bit", Depth::U8, {}, 1.0},
        {"default, float", Depth::Float, {}, 1e-4},
        {"show mask, 8-bit", Depth::U8, {{"render", "2"}}, 1.0},
        {"show mask, float", Depth::Float, {{"render", "2"}}, 1e-4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int W = 48, H = 32;
        std::vector<Picture> clip;
        for (int t = 0; t < 9; ++t)
            clip.push_back(flickering(W, H, c.depth, t));
        const Rendered cpu = renderMiddle(clip, c.depth, false, c.sets);
        const Rendered gpu = renderMiddle(clip, c.depth, true, c.sets);
        // Stops here if either render ran in the wrong mode, since comparing two CPU renders would
        // prove nothing about the GPU.
        ASSERT_FALSE(cpu.textures);
        EXPECT_EQ(cpu.kernelRuns, 0u);
        ASSERT_TRUE(gpu.textures) << "the frame set-up answered software";
        EXPECT_GT(gpu.kernelRuns, 0u) << "nothing ran on the device";
        EXPECT_GT(gpu.neighbours, 0u);
        EXPECT_EQ(gpu.neighbourTextures, gpu.neighbours) << "neighbours came as bitmaps";
        // Both modes must have worked from the same number of neighbours, or the pictures compared
        // would come from different inputs.
        EXPECT_EQ(gpu.neighbours, cpu.neighbours);
        const std::size_t samples = std::size_t(W) * H * 4;
        double largest = 0;
        std::size_t where = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            const double d = std::fabs(sampleAt(gpu.output, i) - sampleAt(cpu.output, i));
            // The place of the worst sample is kept for the message. It reads back as (y * 48 + x)
            // * 4 + channel: sample 200 is the first channel of x = 2, y = 1.
            if (d > largest)
                largest = d, where = i;
        }
        EXPECT_LE(largest, c.tolerance) << "at sample " << where;
        // The effect changed the frame: a pass-through would match trivially.
        double changed = 0;
        // Frame 4 is the one renderMiddle took as its input from the nine, so this measures the
        // output against its own source.
        for (std::size_t i = 0; i < samples; ++i)
            changed = std::max(changed, std::fabs(sampleAt(cpu.output, i) - sampleAt(clip[4], i)));
        EXPECT_GT(changed, c.tolerance);
    }
    CGLSetCurrentContext(nullptr);
}

// With Use GPU on and --textures, a render that did not get the GPU says so in one line,
// with the plug-in's reason; with the GPU, with Use GPU off or without --textures, nothing.
TEST(QuellixTextureMode, ARenderThatAskedForTheGpuAndRanOnTheCpuSaysWhy) {
    Vek::App::Test::TempDir dir;
    // The sample's three frames are the 3 in the warnings expected below; change them together.
    Vek::App::Test::makeSample(dir / "f.mkv", dir / "c.mkv", 3, "32x16");
    // Left empty: pointed at it, the OpenCL loader finds no vendor's driver and so no device,
    // whatever the machine has.
    const std::string noVendors = dir / "no-vendors";
    fs::create_directory(noVendors);
    // OpenCL switched off for every device, as the device file does it.
    struct SwitchedOff {
        SwitchedOff() {
            bool off = false;
            Vek::GPGPU::Config block(Vek::GPGPU::kDeviceFileName, 6);
            for (const char *key : {"Name", "Vendor", "Driver"})
                block.addTextMatch(key, "*");
            block.addBool("Enabled", &off);
            written = block.write();
        }
        // Removes the file on every way out of the scope, a failed assertion's early return
        // included; left behind, it would switch OpenCL off for later tests.
        ~SwitchedOff() { Vek::Test::removeDeviceFile(); }
        bool written = false;
    };
    // The pieces are pasted into one command line, so an environment ends with a space and the
    // options begin with one.
    const struct {
        const char *name;
        std::string environment, options;
        const char *said; // or nothing
        bool off;
    } cases[] = {
        {"the GPU", "", " --textures", nullptr, false},
        {"no device", "OCL_ICD_VENDORS=" + noVendors + " ", " --textures",
         "quellix: warning: Use GPU is on, but all 3 frames rendered on the CPU: the plug-in says: OpenCL: "
         "CL_DEVICE_NOT_FOUND",
         false},
        {"OpenCL switched off", "", " --textures",
         "quellix: warning: Use GPU is on, but all 3 frames rendered on the CPU: the plug-in says: OpenCL: Disabled "
         "OpenCL",
         true},
        {"Use GPU off", "OCL_ICD_VENDORS=" + noVendors + " ", " --textures --set useGPU=0", nullptr, false},
        {"bitmaps", "OCL_ICD_VENDORS=" + noVendors + " ", "", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the device file is there while the program runs and
        // gone before the next case.
        std::optional<SwitchedOff> off;
        if (c.off) {
            off.emplace();
            ASSERT_TRUE(off->written);
        }
        // The assignments before the program's name hold for that one command and leave this
        // process's environment alone. Every case writes the same o.mkv, hence -y.
        const auto [rc, err] =
            Vek::App::Test::run("MESA_SHADER_CACHE_DISABLE=true " + c.environment + QUELLIX_BIN + " render " +
                                dir / "f.mkv" + " " + dir / "o.mkv -y --quiet" + c.options);
        // Falling back to the CPU is worth a warning but is not a failure, so the status is 0 in
        // all cases.
        EXPECT_EQ(rc, 0) << err;
        if (c.said) {
            // Searching backwards from position 0 can match only at the very start, so the warning
            // must open the output. The single newline checked next shows that it came once and
            // not for each frame.
            EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Frames rendered at once over textures each go through their own thread's OpenGL context:
// several at a time give the bits of one at a time, and none fails for want of a context
// another frame's render holds.
TEST(QuellixTextureMode, FramesRenderedAtOnceGiveTheBitsOfOneAtATime) {
    Vek::App::Test::TempDir dir;
    Vek::App::Test::makeSample(dir / "f.mkv", dir / "c.mkv", 6, "48x24");
    std::vector<Picture> first;
    // The order matters: the run with one job comes first and becomes the reference for the run
    // with three.
    for (const int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        const std::string out = dir / ("o" + std::to_string(jobs) + ".mkv");
        const auto [rc, err] =
            Vek::App::Test::run(std::string("MESA_SHADER_CACHE_DISABLE=true ") + QUELLIX_BIN + " render " +
                                dir / "f.mkv" + " " + out + " --quiet --textures --threads 6 --jobs " +
                                std::to_string(jobs));
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(err, "");
        auto frames = Vek::App::Test::readAll(out, Depth::U8);
        // Fatal, because the comparison below indexes the frames of this run by the count of the
        // first.
        ASSERT_EQ(frames.size(), 6u);
        if (first.empty()) {
            // The first run has nothing to be compared with; its frames are moved away, so the
            // rest of the round must be skipped.
            first = std::move(frames);
            continue;
        }
        for (std::size_t f = 0; f < first.size(); ++f)
            EXPECT_EQ(frames[f].pixels, first[f].pixels) << "frame " << f;
    }
}
