// The host's OpenGL contexts and textures: what their failures tell the user.

#include <gtest/gtest.h>

#include <unistd.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fxplug/GLHost.h"
#include "gpu/gl/GLTestSupport.h"

namespace {

// Set in the environment of the child that makes the host's contexts.
constexpr const char *kChildVariable = "QUELLIX_GL_HOST_CHILD";

std::string thrownBy(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// A frame wider or taller than OpenGL's textures can be names its size and the limit; one at
// the limit is made.
TEST(FxGLHost, ATextureBeyondTheLimitNamesItsSizeAndTheLimit) {
    auto gl = Fx::FxGLHost::create();
    const std::uint32_t limit = gl->maxTextureSide();
    ASSERT_GT(limit, 0u);
    GLint asked = 0;
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &asked);
    EXPECT_EQ(limit, std::uint32_t(asked));
    for (const auto &[w, h] : {std::pair{limit + 1, 8u}, {8u, limit + 1}}) {
        const Fx::FxImageInfo info{w, h, 8, 4, 1, 0, Fx::kFxPixelLayout_RGBA, true, 1.0};
        const std::string text = thrownBy([&] { gl->newTexture(info, nullptr, 0); });
        EXPECT_NE(text.find(std::to_string(w) + " x " + std::to_string(h)), std::string::npos) << text;
        EXPECT_NE(text.find("at most " + std::to_string(limit)), std::string::npos) << text;
    }
    const Fx::FxImageInfo edge{limit, 2, 8, 4, 1, 0, Fx::kFxPixelLayout_RGBA, true, 1.0};
    EXPECT_EQ(thrownBy([&] { gl->newTexture(edge, nullptr, 0); }), "");
    Fx::FxGLHost::clearCurrent();
}

// A texture holds the rows it is made or filled from, whichever way they run in memory and
// whatever lies between them, at every depth, and reads back into either order; a texture
// filled again holds the new rows, also when another thread's context of the group fills it.
TEST(FxGLHost, TexturesHoldTheirRowsInEitherOrderAtEveryDepth) {
    auto gl = Fx::FxGLHost::create();
    const std::uint32_t w = 7, h = 5;
    for (const std::uint32_t depth : {8u, 16u, 32u}) {
        SCOPED_TRACE(depth);
        const std::size_t row = w * 4 * (depth / 8), padded = row + 12;
        // Rows top-down with padding after each; bytes that float and 16-bit samples hold as given.
        const auto rows = [&](int seed) {
            std::vector<std::uint8_t> p(padded * h, 0xEE);
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::size_t i = 0; i < row; ++i)
                    p[y * padded + i] = std::uint8_t((y * 37 + i * 11 + std::size_t(seed) * 5) % 61);
            return p;
        };
        const auto tight = [&](const std::vector<std::uint8_t> &p, bool flip) {
            std::vector<std::uint8_t> t(row * h);
            for (std::uint32_t y = 0; y < h; ++y)
                std::memcpy(t.data() + y * row, p.data() + (flip ? h - 1 - y : y) * padded, row);
            return t;
        };
        const Fx::FxImageInfo info{w, h, depth, 4, 1, 0, Fx::kFxPixelLayout_RGBA, true, 1.0};
        const std::vector<std::uint8_t> first = rows(1), second = rows(2);
        // A positive stride lays the rows out bottom row first, a negative one top row first.
        auto texture = gl->newTexture(info, first.data(), std::ptrdiff_t(padded));
        std::vector<std::uint8_t> bottomUp(row * h), topDown(row * h);
        gl->readTexture(*texture, bottomUp.data(), std::ptrdiff_t(row));
        EXPECT_EQ(bottomUp, tight(first, false));
        gl->readTexture(*texture, topDown.data(), -std::ptrdiff_t(row));
        EXPECT_EQ(topDown, tight(first, true));
        std::thread other([&] {
            gl->upload(*texture, second.data(), -std::ptrdiff_t(padded));
            Fx::FxGLHost::clearCurrent();
        });
        other.join();
        gl->readTexture(*texture, bottomUp.data(), std::ptrdiff_t(row));
        EXPECT_EQ(bottomUp, tight(second, true));
    }
    Fx::FxGLHost::clearCurrent();
}

// Run as a child with the environment that takes EGL away: prints what making the host's
// contexts throws.
TEST(FxGLHost, ChildWithoutEgl) {
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of the missing-EGL test";
    std::printf("thrown=%s\n", thrownBy([] { Fx::FxGLHost::create(); }).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// Runs the child with one more variable; answers what it printed.
std::string runChild(const std::string &variable) {
    const Vek::Test::ChildRun run = Vek::Test::runWithVariables(
        "/proc/self/exe", {"gl-host-child", "--gtest_filter=FxGLHost.ChildWithoutEgl"},
        {variable, std::string(kChildVariable) + "=1"});
    return run.failure.empty() ? run.output : run.failure;
}

// Without an EGL vendor library, or without Mesa's drivers, the failure says that the host's
// textures need OpenGL through EGL, and how EGL failed.
TEST(FxGLHost, WithoutEglTheFailureSaysWhatIsMissing) {
    char empty[] = "/tmp/quellix-no-egl-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    const struct {
        std::string variable;
        const char *error;
    } cases[] = {
        {std::string("__EGL_VENDOR_LIBRARY_DIRS=") + empty, "EGL_BAD_PARAMETER"},
        {std::string("LIBGL_DRIVERS_PATH=") + empty, "EGL_NOT_INITIALIZED"},
    };
    for (const auto &k : cases) {
        const std::string out = runChild(k.variable);
        const std::size_t at = out.find("thrown=");
        ASSERT_NE(at, std::string::npos) << k.variable << "\n" << out;
        const std::string text = out.substr(at + 7, out.find('\n', at) - at - 7);
        EXPECT_NE(text.find("textures need OpenGL through EGL"), std::string::npos) << k.variable << ": " << text;
        EXPECT_NE(text.find(k.error), std::string::npos) << k.variable << ": " << text;
    }
    std::filesystem::remove(empty);
}

} // namespace
