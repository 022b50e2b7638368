// The host bridge with real host textures: rectangle textures of a compatibility context
// current on the render thread, as an OpenGL host hands them out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostFixtures.h"
#include "cgl/CGL.h"
#include "fxplug/GLHost.h"

namespace Vek::Test {
namespace {

using Vek::Host::FrameRequest;

// Bottom-up rows of four channels, R, G, B, A in memory; every sample its own value.
struct Pixels {
    // Depth is in bits per channel: 8 for bytes, 32 for floats.
    std::uint32_t width, height, depth;
    std::vector<std::uint8_t> bytes;

    Pixels(std::uint32_t w, std::uint32_t h, std::uint32_t d, int seed) : width(w), height(h), depth(d) {
        // A 7 by 5 image takes 7 * 5 * 4 = 140 bytes at 8 bits and 560 as floats, with no padding
        // between rows.
        bytes.resize(std::size_t(w) * h * 4 * (d / 8));
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (unsigned c = 0; c < 4; ++c)
                    set(x, y, c, sample(x, y, c, seed));
    }
    // Exact in 8 bits and in floats.
    double sample(std::uint32_t x, std::uint32_t y, unsigned c, int seed) const {
        // The remainder stays below 251 and so fits a byte. As 251 is prime, two seeds less than
        // 251 apart never agree at the same position, so a mixed-up image shows in every sample.
        // Position (0, 0), channel 0, seed 1 gives 40, or 40 / 256 = 0.15625 as a float.
        const int v = int((x * 37 + y * 71 + c * 53 + unsigned(seed) * 29 + 11) % 251);
        return depth == 8 ? v : v / 256.0;
    }
    std::size_t rowBytes() const { return std::size_t(width) * 4 * (depth / 8); }
    void set(std::uint32_t x, std::uint32_t y, unsigned c, double v) {
        // For a float image 7 wide, a row is 112 bytes, so x = 2, y = 1, c = 3 lies at 112 + (8 +
        // 3) * 4 = 156.
        std::uint8_t *p = bytes.data() + y * rowBytes() + (x * 4 + c) * (depth / 8);
        if (depth == 8) {
            *p = std::uint8_t(v);
        } else {
            const float f = float(v);
            std::memcpy(p, &f, 4);
        }
    }
    // The layout goes into the description only; the bytes keep their R, G, B, A order whatever is
    // reported.
    Fx::FxImageInfo info(std::uint32_t layout = Fx::kFxPixelLayout_RGBA) const {
        return Fx::FxImageInfo{width, height, depth, 4, 1, 0, layout, true, 1.0};
    }
};

// A channel of a layer's pixel (x, y) (image coordinates, rows bottom-up).
double channel(const FX::Layer &layer, std::uint32_t x, std::uint32_t y, unsigned memoryChannel) {
    // The channel is a place in memory, not a colour. Callers translate a colour through the
    // layer's channelOrder first.
    const std::uint8_t *p = layer.imageData() + std::int64_t(y) * layer.rowBytes() +
                            (x * 4 + memoryChannel) * std::uint32_t(layer.bytesPerChannel());
    if (layer.depth() == 8)
        return *p;
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Writes to the same address that channel reads. The 8-bit branch drops fractions, which loses
// nothing for samples from an 8-bit Pixels because they are whole numbers.
void setChannel(FX::Layer &layer, std::uint32_t x, std::uint32_t y, unsigned memoryChannel, double v) {
    std::uint8_t *p = layer.imageData() + std::int64_t(y) * layer.rowBytes() +
                      (x * 4 + memoryChannel) * std::uint32_t(layer.bytesPerChannel());
    if (layer.depth() == 8) {
        *p = std::uint8_t(v);
    } else {
        const float f = float(v);
        std::memcpy(p, &f, 4);
    }
}

// The layer holds the pixels at the positions its channel order gives; answers the number
// of samples that differ.
int mismatches(const FX::Layer &layer, const Pixels &expected, int seed) {
    // Entry c tells where colour c lies in memory: with A, R, G, B pixels, red is at 1, so
    // order[0] is 1.
    unsigned order[4];
    if (!layer.channelOrder(order) || !layer.imageData())
        return -1;
    // The loops run over the expected size, so the layer must be at least that large. Values are
    // compared exactly, which works because the samples survive the trip through a float
    // unchanged.
    int bad = 0;
    for (std::uint32_t y = 0; y < expected.height; ++y)
        for (std::uint32_t x = 0; x < expected.width; ++x)
            for (unsigned c = 0; c < 4; ++c)
                bad += channel(layer, x, y, order[c]) != expected.sample(x, y, c, seed);
    return bad;
}

// Gives each test a GL host of its own with its context current on the test's thread, which the
// texture helpers then use. TearDown releases the thread's context before the host object goes
// away.
class HostTextures : public ::testing::Test {
protected:
    // Has to be set before the first context exists; the suite's setup runs ahead of every SetUp.
    // It keeps Mesa from using its shader cache on disk.
    static void SetUpTestSuite() { setenv("MESA_SHADER_CACHE_DISABLE", "true", 1); }
    void SetUp() override {
        gl = Fx::FxGLHost::create();
        context = gl->makeCurrent();
    }
    void TearDown() override { Fx::FxGLHost::clearCurrent(); }

    std::shared_ptr<Fx::FxTexture> texture(const Pixels &p, std::uint32_t layout = Fx::kFxPixelLayout_RGBA) {
        return gl->newTexture(p.info(layout), p.bytes.data(), std::ptrdiff_t(p.rowBytes()));
    }
    // The buffer starts with the pattern of seed 0 and is then overwritten by the texture's
    // content.
    Pixels read(const Fx::FxTexture &t) {
        Pixels p(t.width(), t.height(), t.depth(), 0);
        gl->readTexture(t, p.bytes.data(), std::ptrdiff_t(p.rowBytes()));
        return p;
    }

    std::shared_ptr<Fx::FxGLHost> gl;
    // Kept so that a test can compare it with the context a layer carries.
    CGLContextObj context = nullptr;
};

TEST_F(HostTextures, ATextureOutputRendersOnTheCpuWithTheChannelsInPlace) {
    // The effect takes no host textures: the input is read into a bitmap, the output bitmap
    // is drawn back into the output texture when the render ends, both packed as the
    // bitmap's layout says.
    struct Case {
        const char *name;
        std::uint32_t depth;
        std::int32_t appCode;
        std::uint32_t reportedLayout;
        unsigned firstOf; // where red lies in memory
    };
    // Two things move red to the second place: the application code, even when the texture reports
    // R, G, B, A, and the layout that is reported.
    const Case cases[] = {
        {"8-bit, this host", 8, FX::HostApp::kAppOther, Fx::kFxPixelLayout_RGBA, 0},
        {"8-bit, a host with A, R, G, B bitmaps", 8, FX::HostApp::kAppMotion, Fx::kFxPixelLayout_RGBA, 1},
        {"float, this host", 32, FX::HostApp::kAppOther, Fx::kFxPixelLayout_RGBA, 0},
        {"float, reported A, R, G, B", 32, FX::HostApp::kAppOther, Fx::kFxPixelLayout_ARGB, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Unequal sides make swapped width and height show up.
        const std::uint32_t W = 7, H = 5;
        // The input has seed 1, the expected result seed 2 and the output texture starts with seed
        // 3, so an output that was never drawn back cannot pass.
        const Pixels in(W, H, c.depth, 1), out(W, H, c.depth, 2);
        auto input = texture(in, c.reportedLayout);
        auto output = texture(Pixels(W, H, c.depth, 3), c.reportedLayout);
        Bound b;
        int renders = 0;
        b.plugin.onRender = [&](auto &, FX::Layer *inputLayer, FX::Layer *outputLayer, FX::Layer **) {
            // Counted before the assertions, because a fatal one returns from this lambda only and
            // the test goes on.
            ++renders;
            ASSERT_FALSE(inputLayer->isTextureImage());
            ASSERT_FALSE(outputLayer->isTextureImage());
            unsigned order[4];
            ASSERT_TRUE(outputLayer->channelOrder(order));
            EXPECT_EQ(order[0], c.firstOf);
            EXPECT_EQ(mismatches(*inputLayer, in, 1), 0);
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < W; ++x)
                    for (unsigned ch = 0; ch < 4; ++ch)
                        setChannel(*outputLayer, x, y, order[ch], out.sample(x, y, ch, 2));
        };
        Fx::FxRenderInfo info;
        b.plugin.bindRender(&b.host, &b.principal, info, output->imageInfo());
        b.plugin.appCode = c.appCode;
        {
            // The inner scope ends the target and the log capture before the textures are read
            // back below.
            Fx::FxGLHost::Target target(*gl, *output);
            Fx::LogCapture log;
            ASSERT_TRUE(b.plugin.renderOutput(input.get(), output.get(), info));
            EXPECT_TRUE(log.lines().empty());
        }
        EXPECT_EQ(renders, 1);
        EXPECT_EQ(read(*output).bytes, out.bytes);
        // Reading the input into a bitmap must not change the texture.
        EXPECT_EQ(read(*input).bytes, in.bytes);
        // Blocks taken from the host for the bitmaps must all be given back by the end of the
        // render.
        EXPECT_EQ(b.host.outstandingBlocks(), 0u);
    }
}

TEST_F(HostTextures, NeighboursThatComeOnlyAsTexturesAreReadBack) {
    // A host without bitmaps of other times: the frames are read back, into a render whose
    // output is a bitmap (through a framebuffer of the frame's own) and into one whose output
    // is a texture (drawn where the output lies).
    for (const std::uint32_t depth : {8u, 32u})
        for (const bool textureOutput : {false, true}) {
            SCOPED_TRACE(std::to_string(depth) + (textureOutput ? " texture output" : " bitmap output"));
            const std::uint32_t W = 6, H = 4;
            // Three seeds, so that a frame swapped with the other one or with the input is
            // noticed.
            const Pixels before(W, H, depth, 4), after(W, H, depth, 5), current(W, H, depth, 6);
            Bound b;
            b.host.capabilities.temporalBitmaps = false;
            // The requests are offsets from the render time of 10: -1 asks for time 9 and 1 for
            // time 11.
            b.host.setInputTexture(9, texture(before));
            b.host.setInputTexture(11, texture(after));
            b.plugin.needed = {FrameRequest{0, {0, 0, int(W), int(H)}, -1.0},
                               FrameRequest{0, {0, 0, int(W), int(H)}, 1.0}};
            int renders = 0;
            b.plugin.onRender = [&](auto &, FX::Layer *inputLayer, FX::Layer *, FX::Layer **frames) {
                ++renders;
                ASSERT_NE(frames, nullptr);
                ASSERT_TRUE(frames[0] && frames[1]);
                // The frames meet the input in one pixel format.
                unsigned in[4], frame[4];
                // Compares where each colour lies in memory, so that an effect can use one channel
                // order for the input and its neighbours.
                ASSERT_TRUE(inputLayer->channelOrder(in) && frames[0]->channelOrder(frame));
                EXPECT_TRUE(std::equal(in, in + 4, frame));
                EXPECT_EQ(frames[0]->depth(), inputLayer->depth());
                EXPECT_EQ(frames[0]->dataRect, (Vek::IP::Rect{0, 0, int(W), int(H)}));
                EXPECT_EQ(mismatches(*frames[0], before, 4), 0);
                EXPECT_EQ(mismatches(*frames[1], after, 5), 0);
            };
            Fx::FxRenderInfo info;
            info.time = 10;
            auto inputBitmap = Fx::FxBitmap::withStorage(current.info());
            auto outputBitmap = Fx::FxBitmap::withStorage(current.info());
            auto inputTexture = texture(current);
            auto outputTexture = texture(current);
            // The casts give both branches a common type, as a bitmap pointer and a texture
            // pointer have none by themselves.
            Fx::FxImage *input = textureOutput ? static_cast<Fx::FxImage *>(inputTexture.get()) : inputBitmap.get();
            Fx::FxImage *output = textureOutput ? static_cast<Fx::FxImage *>(outputTexture.get()) : outputBitmap.get();
            b.plugin.bindRender(&b.host, &b.principal, info, output->imageInfo());
            // Made only for a texture output and held here so that it lasts through renderOutput.
            std::unique_ptr<Fx::FxGLHost::Target> target;
            if (textureOutput)
                target = std::make_unique<Fx::FxGLHost::Target>(*gl, *outputTexture);
            Fx::LogCapture log;
            ASSERT_TRUE(b.plugin.renderOutput(input, output, info));
            EXPECT_TRUE(log.lines().empty());
            EXPECT_EQ(renders, 1);
            EXPECT_EQ(b.host.outstandingBlocks(), 0u);
        }
}

TEST_F(HostTextures, ANeighbourThatCannotBeReadBackIsMissingAndSaidOncePerRender) {
    const std::uint32_t W = 3, H = 2;
    const Pixels p(W, H, 8, 7);
    Bound b;
    b.host.capabilities.temporalBitmaps = false;
    // One texture for each request around time 10: offsets -2, -1, 1 and 2.
    for (double t : {8.0, 9.0, 11.0, 12.0})
        b.host.setInputTexture(t, texture(p));
    b.plugin.needed = {FrameRequest{0, {0, 0, 3, 2}, -2.0}, FrameRequest{0, {0, 0, 3, 2}, -1.0},
                       FrameRequest{0, {0, 0, 3, 2}, 1.0}, FrameRequest{0, {0, 0, 3, 2}, 2.0}};
    // Counts frames that are handed over but hold no image. The effect still runs, and it has to
    // check hasImage before reading a frame.
    int missing = 0;
    b.plugin.onRender = [&](auto &, FX::Layer *, FX::Layer *, FX::Layer **frames) {
        for (int i = 0; i < 4; ++i)
            missing += frames[i] && !frames[i]->hasImage();
    };
    auto bitmap = Fx::FxBitmap::withStorage(p.info());
    Fx::FxRenderInfo info;
    info.time = 10;
    // No context of the host current on the render thread.
    Fx::FxGLHost::clearCurrent();
    for (int render = 0; render < 2; ++render) {
        b.plugin.bindRender(&b.host, &b.principal, info, bitmap->imageInfo());
        Fx::LogCapture log;
        ASSERT_TRUE(b.plugin.renderOutput(bitmap.get(), bitmap.get(), info));
        // Four frames fail in each render, yet one line is logged. The second pass expects a line
        // again, so the message is held back per render and not for good.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("cannot be read back"), std::string::npos);
    }
    // Four frames in each of two renders.
    EXPECT_EQ(missing, 8);
    EXPECT_EQ(b.host.outstandingBlocks(), 0u);
}

TEST_F(HostTextures, AnEffectThatTakesTexturesGetsTheHostsContextAndTextureFrames) {
    const std::uint32_t W = 4, H = 4;
    const Pixels p(W, H, 32, 8);
    auto input = texture(p);
    auto output = texture(p);
    // The bounds expected in the render are still bottom 0 and top 4 with this origin.
    output->setOrigin(Fx::kFxImageOrigin_TopLeft);
    Bound b;
    b.plugin.textures = true;
    // The render time is left at its default, and the request adds 1.0 to reach this texture's
    // time of 1.
    b.host.setInputTexture(1, texture(p));
    b.plugin.needed = {FrameRequest{0, {0, 0, 4, 4}, 1.0}};
    int renders = 0;
    b.plugin.onRender = [&](auto &, FX::Layer *inputLayer, FX::Layer *outputLayer, FX::Layer **frames) {
        ++renders;
        EXPECT_TRUE(inputLayer->isTextureImage());
        EXPECT_EQ(outputLayer->glContext, static_cast<void *>(context));
        unsigned id = 0;
        float l, r, bottom, top;
        ASSERT_TRUE(outputLayer->texture(id, l, r, bottom, top));
        // The layer has to name the host's own output texture, not a copy.
        EXPECT_EQ(id, output->textureId());
        EXPECT_EQ((std::vector<float>{l, r, bottom, top}), (std::vector<float>{0, 4, 0, 4}));
        ASSERT_TRUE(frames[0] && frames[0]->isTextureImage());
        // A fetched frame carries no context of its own.
        EXPECT_FALSE(frames[0]->texture(id, l, r, bottom, top));
    };
    Fx::FxRenderInfo info;
    b.plugin.bindRender(&b.host, &b.principal, info, output->imageInfo());
    Fx::FxGLHost::Target target(*gl, *output);
    ASSERT_TRUE(b.plugin.renderOutput(input.get(), output.get(), info));
    EXPECT_EQ(renders, 1);
    // One request leads to one fetch, with no second call for the same frame.
    EXPECT_EQ(b.host.callsOf("getInputTexture").size(), 1u);
}

TEST_F(HostTextures, TexturesMadeOnOneThreadAreUsedAndFreedOnAnother) {
    const Pixels p(5, 3, 8, 9);
    auto t = texture(p);
    std::vector<std::uint8_t> seen;
    // The thread works on t and seen by reference. The join below makes it fine to look at seen
    // without a lock.
    std::thread other([&] {
        Pixels q(5, 3, 8, 0);
        // No context was made current on this thread beforehand; the read provides one, which the
        // reset then relies on.
        gl->readTexture(*t, q.bytes.data(), std::ptrdiff_t(q.rowBytes()));
        seen = q.bytes;
        t.reset(); // this thread's context deletes it
        // Releases the thread's context before the thread ends.
        Fx::FxGLHost::clearCurrent();
    });
    other.join();
    EXPECT_EQ(seen, p.bytes);
    // A thread without a current context frees a texture through the group.
    auto u = texture(p);
    // This thread never touches the host before the reset, so it has no context when the last
    // reference goes.
    std::thread([&] { u.reset(); }).join();
    EXPECT_FALSE(u);
}

} // namespace
} // namespace Vek::Test

// EGL, Mesa's drivers and their LLVM keep process-lifetime allocations they never free.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer calls this hook for its suppressions, one per line; a leak is ignored when a
    // frame of its stack matches the text after the colon.
    return "leak:libEGL_mesa\nleak:swrast_dri\nleak:libLLVM\n";
}
