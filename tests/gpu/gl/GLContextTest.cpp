#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/ContextCache.h"
#include "gpu/DriverCodes.h"
#include "gpu/DriverGuards.h"
#include "gpu/GpuTypes.h"
#include "gpu/gl/GLDriverContext.h"
#include "gpu/gl/GLMemory.h"
#include "gpu/gl/GLProgram.h"
#include "gpu/gl/GLTestSupport.h"

namespace {

using Vek::GL::GLDriverContext;
using Vek::GL::GLMemory;
using Vek::IP::Rect;
using Vek::Test::GlTestContext;
using Vek::Test::HostGlContext;
namespace Q = Vek::GPGPU::DriverQuery;

// Kind 0 makes its own four contexts of one share group, core profile first, and answers the
// context queries; the float context is the one it works on.
TEST(GlContext, OwnContextsAnswerTheirQueries) {
    GlTestContext t;
    ASSERT_NE(t.c, nullptr);
    GLDriverContext &c = Vek::GL::record(t.c);
    for (const auto &slot : c.slots) {
        EXPECT_NE(slot.context, nullptr);
        EXPECT_TRUE(slot.owned);
    }
    EXPECT_EQ(c.working.context, c.slots[3].context);
    EXPECT_EQ(CGLGetCurrentContext(), c.slots[3].context);
    EXPECT_GE(c.caps.version, 32);
    GLint mask = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    EXPECT_EQ(mask & GL_CONTEXT_CORE_PROFILE_BIT, GL_CONTEXT_CORE_PROFILE_BIT);

    EXPECT_GT(t.d.query(&t.host, t.c, Q::MaxImageWidth, nullptr), 0);
    EXPECT_GT(t.d.query(&t.host, t.c, Q::MaxImageHeight, nullptr), 0);
    const char *vendor = nullptr;
    EXPECT_EQ(t.d.query(&t.host, t.c, Q::VendorName, &vendor), 1);
    ASSERT_NE(vendor, nullptr);
    EXPECT_GT(std::strlen(vendor), 0u);
    for (int number : {Q::LinearFilter16, Q::LinearFilterHalf, Q::LinearFilterFloat})
        EXPECT_EQ(t.d.query(&t.host, t.c, number, nullptr), 1) << number;
    EXPECT_EQ(t.d.query(&t.host, t.c, Q::GlSharing, nullptr), 1);
    EXPECT_EQ(t.d.query(&t.host, t.c, Q::SyncObjects, nullptr), 1);
    for (int number : {999, int{Q::Unassigned}, 1071, int{Q::HostWaitEvent}})
        EXPECT_EQ(t.d.query(&t.host, t.c, number, nullptr), -1) << number;
    // Control CompilesKernels with 1 keeps the streaming usage; 0 turns new pixel buffers static.
    t.d.control(&t.host, t.c, Q::CompilesKernels, 1, nullptr);
    EXPECT_EQ(c.bufferUsage, GLenum(GL_STREAM_COPY));
    t.d.control(&t.host, t.c, Q::CompilesKernels, 0, nullptr);
    EXPECT_EQ(c.bufferUsage, GLenum(GL_STATIC_DRAW));
    // A fence made by query QueueMarker is released by ReleaseEvent.
    void *sync = nullptr;
    EXPECT_EQ(t.d.query(&t.host, t.c, Q::QueueMarker, &sync), 1);
    EXPECT_NE(sync, nullptr);
    t.d.control(&t.host, t.c, Q::HostWaitEvent, 0, &sync);
    EXPECT_EQ(t.d.query(&t.host, t.c, Q::ReleaseEvent, &sync), 1);
    EXPECT_EQ(sync, nullptr);
}

// "version=2" asks for the compatibility profile; a host context of the compatibility
// profile taken with kind 1 is worked on as it is, and the driver makes no context.
TEST(GlContext, CompatibilityByVersionAndTheHostsOwnContext) {
    {
        GlTestContext t("device=1 version=2");
        ASSERT_NE(t.c, nullptr);
        GLint mask = 0;
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
        EXPECT_EQ(mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT, GL_CONTEXT_COMPATIBILITY_PROFILE_BIT);
    }
    HostGlContext host;
    {
        GlTestContext t("", 1);
        ASSERT_NE(t.c, nullptr);
        GLDriverContext &c = Vek::GL::record(t.c);
        for (const auto &slot : c.slots)
            EXPECT_EQ(slot.context, nullptr);
        EXPECT_EQ(c.hostContext.context, host.context);
        EXPECT_EQ(c.working.context, host.context);
        EXPECT_EQ(CGLGetCurrentContext(), host.context);
    }
    EXPECT_EQ(CGLGetCurrentContext(), host.context);
}

// saveState and restoreState give the caller's context back after the driver's work;
// beginUse and flush do the same; clearCurrent leaves none.
TEST(GlContext, CallersContextComesBack) {
    HostGlContext host;
    const Driver &d = Vek::GPGPU::openGLDriver();
    Vek::Test::GlHeapHost h;
    void *c = d.createContext(&h, nullptr, nullptr, nullptr, 0, "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CGLGetCurrentContext(), host.context);
    void *state = d.saveState(&h, c);
    d.beginUse(&h, c);
    EXPECT_NE(CGLGetCurrentContext(), host.context);
    d.restoreState(&h, state);
    EXPECT_EQ(CGLGetCurrentContext(), host.context);
    d.beginUse(&h, c);
    d.flush(&h, c);
    EXPECT_EQ(CGLGetCurrentContext(), host.context);
    d.clearCurrent(&h, c);
    EXPECT_EQ(CGLGetCurrentContext(), nullptr);
    d.destroyContext(&h, c);
    CGLSetCurrentContext(host.context);
}

// Two threads making their first contexts at once set GLEW up once; each works on its own
// current context.
TEST(GlContext, ThreadsCreatingAtOnceInitialiseGlewOnce) {
    std::vector<std::string> vendors(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            GlTestContext t;
            const char *v = nullptr;
            if (t.c != nullptr && t.d.query(&t.host, t.c, Q::VendorName, &v) == 1)
                vendors[std::size_t(i)] = v;
            t.d.clearCurrent(&t.host, t.c);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(vendors[0].empty());
    EXPECT_EQ(vendors[0], vendors[1]);
    EXPECT_EQ(Vek::GL::glewInitialisations(), 1);
}

// Teardown goes on past a pending GL error: the error is logged, every context is released,
// and a built-in program still held without a flush goes too (the leak checker watches).
TEST(GlContext, TeardownWithAPendingErrorReleasesEverything) {
    const Driver &d = Vek::GPGPU::openGLDriver();
    Vek::Test::GlHeapHost h;
    void *c = d.createContext(&h, nullptr, nullptr, nullptr, 0, "");
    ASSERT_NE(c, nullptr);
    d.beginUse(&h, c);
    ASSERT_NE(Vek::GL::builtInProgram(&h, Vek::GL::record(c), "null", Vek::GL::kPassThroughText), nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glEnable(GLenum(0x1234)); // GL_INVALID_ENUM stays pending
    d.destroyContext(&h, c);
    EXPECT_EQ(CGLGetCurrentContext(), nullptr);
}

// Framebuffer status names follow the entry points the context uses.
TEST(GlContext, FramebufferStatusNames) {
    struct Case {
        GLenum status;
        const char *core;
        const char *ext;
    };
    const Case cases[] = {
        {GL_FRAMEBUFFER_UNDEFINED, "GL_FRAMEBUFFER_UNDEFINED", "unknown error"},
        {GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT, "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT",
         "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT"},
        {GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT, "unknown error", "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT"},
        {GL_FRAMEBUFFER_UNSUPPORTED, "GL_FRAMEBUFFER_UNSUPPORTED", "GL_FRAMEBUFFER_UNSUPPORTED"},
        {GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE, "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE", "unknown error"},
        {0x1234, "unknown error", "unknown error"},
    };
    for (const Case &k : cases) {
        EXPECT_STREQ(Vek::GL::framebufferStatusName(k.status, true), k.core);
        EXPECT_STREQ(Vek::GL::framebufferStatusName(k.status, false), k.ext);
    }
}

// With the OpenGL driver bound to the context cache, a request for driver type 1 on the
// host's OpenGL context (share kind 2) binds it to that context, records no failure, and,
// with the rebind flag set, saves this driver's state in the plug-in's state saver.
TEST(GlContext, ACacheWithTheDriverBindsRequestsForOpenGl) {
    using namespace Vek::Image::Plugin;
    HostGlContext host;
    Vek::Test::GlHeapHost h;
    ContextCacheBase cache;
    cache.openGlDriver = &Vek::GPGPU::openGLDriver();
    Vek::GPGPU::DriverStateSaver saver;
    GpuRequester plugin;
    plugin.host = &h;
    plugin.deviceObject = host.context;
    plugin.shareKind = 2;
    plugin.rebindState = true;
    plugin.stateSaver = &saver;
    {
        Vek::IP::GPGPUContext context;
        GpuBinding binding;
        createGpuContext(&cache, plugin, Rect{0, 0, 16, 16}, context, &binding, -1, 1, true);
        ASSERT_EQ(binding.driver, &Vek::GPGPU::openGLDriver());
        EXPECT_FALSE(binding.disabled);
        EXPECT_TRUE(binding.glSharing);
        EXPECT_EQ(cache.failureFlags.load(), 0u);
        EXPECT_EQ(Vek::GL::record(context.driverContext).hostContext.context, host.context);
        EXPECT_EQ(saver.driver, &Vek::GPGPU::openGLDriver());
        EXPECT_EQ(saver.host, &h);
        EXPECT_FALSE(plugin.rebindState);
    }
    saver.restore();
    EXPECT_EQ(CGLGetCurrentContext(), host.context);
}

} // namespace
