// The host's frame textures in texture mode: one texture a frame for as long as the program
// holds the frame, filled once, and textures that go round again once let go.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "PicturePool.h"
#include "TextureCache.h"
#include "fxplug/GLHost.h"

using namespace Vek::App;

namespace {

void fill(Picture &p, int w, int h, int seed) {
    p.reshape(w, h, Depth::U8);
    for (int y = 0; y < h; ++y)
        for (std::size_t i = 0; i < std::size_t(w) * 4; ++i)
            p.row(y)[i] = std::uint8_t((i * 29 + std::size_t(y) * 7 + std::size_t(seed) * 89) % 251);
}

std::shared_ptr<const Picture> frameOf(int w, int h, int seed) {
    auto p = std::make_shared<Picture>();
    fill(*p, w, h, seed);
    return p;
}

// The texture's pixels, rows top-down as the picture holds them.
std::vector<std::uint8_t> pixelsOf(TextureCache &cache, const Fx::FxTexture &texture) {
    Picture p;
    p.allocate(int(texture.width()), int(texture.height()), Depth::U8);
    cache.read(texture, p);
    return p.pixels;
}

struct HostTextureCache : ::testing::Test {
    void SetUp() override { setenv("MESA_SHADER_CACHE_DISABLE", "true", 1); }
    void TearDown() override { Fx::FxGLHost::clearCurrent(); }
    std::shared_ptr<Fx::FxGLHost> gl = Fx::FxGLHost::create();
    TextureCache cache{gl};
};

} // namespace

// Every request for a frame the program holds, by owner or by reference, gets the texture
// made at the first; once the program lets the frame go, its texture serves the next frame
// of its size, filled with that frame's pixels.
TEST_F(HostTextureCache, AFrameIsOneTextureWhileHeldAndItsTextureServesTheNextFrame) {
    auto first = frameOf(7, 5, 1);
    auto texture = cache.frame(first);
    EXPECT_EQ(cache.frame(first), texture);
    EXPECT_EQ(cache.texture(*first), texture);
    EXPECT_EQ(cache.frames(), 1u);
    EXPECT_EQ(pixelsOf(cache, *texture), first->pixels);

    const unsigned name = texture->textureId();
    texture.reset();
    first.reset();
    const auto second = frameOf(7, 5, 2);
    const auto next = cache.frame(second);
    EXPECT_EQ(next->textureId(), name);
    EXPECT_EQ(cache.frames(), 1u);
    EXPECT_EQ(pixelsOf(cache, *next), second->pixels);

    // A frame of another size gets a texture of its own size.
    const auto other = frameOf(3, 9, 3);
    const auto small = cache.frame(other);
    EXPECT_NE(small->textureId(), name);
    EXPECT_EQ(small->width(), 3u);
    EXPECT_EQ(small->height(), 9u);
    EXPECT_EQ(pixelsOf(cache, *small), other->pixels);
}

// A frame let go may come back from the program's pool as the same picture at the same
// address with other pixels: it is a new frame, whichever way it is asked for.
TEST_F(HostTextureCache, APictureBackFromThePoolIsANewFrame) {
    for (const bool byReference : {false, true}) {
        SCOPED_TRACE(byReference ? "by reference" : "by owner");
        PicturePool pool(2);
        auto picture = pool.take();
        fill(*picture, 6, 4, 1);
        const Picture *address = picture.get();
        const auto old = pixelsOf(cache, *cache.frame(picture));
        picture.reset();

        auto again = pool.take();
        ASSERT_EQ(again.get(), address);
        fill(*again, 6, 4, 2);
        ASSERT_NE(again->pixels, old);
        const auto texture = byReference ? cache.texture(*again) : cache.frame(again);
        EXPECT_EQ(pixelsOf(cache, *texture), again->pixels);
    }
}

// A picture the cache does not hold is filled for the one use; output textures are never
// lent to two renders at once, and go round once handed back.
TEST_F(HostTextureCache, LentTexturesGoRoundOnceHandedBack) {
    const Picture loose = *frameOf(5, 3, 4);
    auto input = cache.texture(loose);
    EXPECT_EQ(pixelsOf(cache, *input), loose.pixels);
    EXPECT_EQ(cache.frames(), 0u);

    auto output = cache.output(loose);
    EXPECT_NE(output->textureId(), input->textureId());
    auto second = cache.output(loose);
    EXPECT_NE(second->textureId(), output->textureId());
    EXPECT_NE(second->textureId(), input->textureId());

    const unsigned inputName = input->textureId(), outputName = output->textureId();
    input.reset();
    output.reset();
    const auto a = cache.output(loose), b = cache.output(loose);
    EXPECT_EQ((std::set{a->textureId(), b->textureId()}), (std::set{inputName, outputName}));
    EXPECT_EQ(a->imageInfo(), imageInfoOf(loose));
}

// Renders on several threads asking for one frame at once share one texture, which holds the
// frame's pixels for each of them.
TEST_F(HostTextureCache, RendersAskingForAFrameAtOnceShareOneTexture) {
    const auto frame = frameOf(640, 360, 5);
    constexpr int kThreads = 6;
    std::vector<std::shared_ptr<Fx::FxTexture>> got(kThreads);
    std::vector<std::vector<std::uint8_t>> seen(kThreads);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                got[std::size_t(i)] = cache.frame(frame);
                seen[std::size_t(i)] = pixelsOf(cache, *got[std::size_t(i)]);
                Fx::FxGLHost::clearCurrent();
            });
        for (auto &t : threads)
            t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(got[std::size_t(i)], got[0]);
        EXPECT_EQ(seen[std::size_t(i)], frame->pixels);
    }
    EXPECT_EQ(cache.frames(), 1u);
}
