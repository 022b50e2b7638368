// The decode-ahead window the renders take their frames from, and the pool of pictures it
// and the renders recycle.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClipWindow.h"
#include "MediaReader.h"
#include "PatternClip.h"
#include "PicturePool.h"
#include "TempDir.h"

using namespace Vek::App;
using namespace Vek::App::Test;
namespace fs = std::filesystem;

TEST(PicturePoolTest, HandsBackMemoryAsLeftAndKeepsNoMoreThanAsked) {
    PicturePool pool(2);
    const std::uint8_t *memory = nullptr;
    {
        auto p = pool.take();
        p->reshape(3, 2, Depth::U16);
        p->pixels[5] = 42;
        p->seconds = 7.0;
        memory = p->pixels.data();
    }
    EXPECT_EQ(pool.kept(), 1u);
    {
        auto p = pool.take();
        EXPECT_EQ(pool.kept(), 0u);
        EXPECT_EQ(p->seconds, -1.0);
        p->reshape(3, 2, Depth::U16);
        EXPECT_EQ(p->pixels.data(), memory);
        EXPECT_EQ(p->pixels[5], 42) << "a reshape to the same size must not clear";
        EXPECT_EQ(p->rowBytes, 24u);
    }
    std::vector<std::shared_ptr<Picture>> many{pool.take(), pool.take(), pool.take()};
    many.clear();
    EXPECT_EQ(pool.kept(), 2u);
}

TEST(PicturePoolTest, PictureMayOutliveItsPool) {
    std::shared_ptr<Picture> p;
    {
        PicturePool pool;
        p = pool.take();
        p->reshape(4, 4, Depth::Float);
    }
    EXPECT_EQ(p->pixels.size(), 4u * 4u * 16u);
    p.reset(); // freed, not handed to the pool that is gone
}

TEST(ClipWindowTest, DecodesEachFrameOnceAndAnswersNullOutsideTheClip) {
    TempDir dir;
    writeClip(dir / "c.mkv", 12, 8, 4, Depth::U8);
    ClipWindow window(MediaReader::open(dir / "c.mkv", Depth::U8), 2, 9, 5);
    // Frames 2..9 of the file are the clip's 0..7.
    auto f0 = window.frame(0);
    ASSERT_TRUE(f0);
    EXPECT_EQ(f0->pixels, pattern(8, 4, Depth::U8, 2).pixels);
    EXPECT_EQ(window.frame(-1), nullptr);
    for (std::int64_t i = 0; i < 8; ++i) {
        window.releaseBelow(i - 1);
        auto f = window.frame(i);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->pixels, pattern(8, 4, Depth::U8, int(i) + 2).pixels);
        EXPECT_EQ(window.frame(i + 1) != nullptr, i + 1 < 8);
    }
    EXPECT_FALSE(window.exists(8));
    EXPECT_EQ(window.decodedCount(), 8);
    // Frames released are gone.
    EXPECT_EQ(window.frame(2), nullptr);
}

// Renders running at once with the one that meets a bad frame still get the frames decoded
// before it; the bad frame and those after it raise the decoder's error.
TEST(ClipWindowTest, FramesBeforeADecodingFailureAreStillAnswered) {
    TempDir dir;
    writeClip(dir / "f_%d.png", 5, 8, 4, Depth::U8);
    writeClip(dir / "g_%d.png", 1, 6, 4, Depth::U8);
    fs::rename(dir / "g_0.png", dir / "f_5.png");
    ClipWindow window(MediaReader::open(dir / "f_%d.png", Depth::U8), 0, -1, 8);
    auto raisesSizeChange = [](auto &&call) {
        try {
            call();
        } catch (const std::exception &e) {
            return std::string(e.what()).find("frame size changes") != std::string::npos;
        }
        return false;
    };
    EXPECT_TRUE(raisesSizeChange([&] { window.exists(5); }));
    for (std::int64_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(window.exists(i)) << i;
        auto f = window.frame(i);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->pixels, pattern(8, 4, Depth::U8, int(i)).pixels);
    }
    EXPECT_TRUE(raisesSizeChange([&] { window.frame(5); }));
    EXPECT_TRUE(raisesSizeChange([&] { window.frame(6); }));
}
