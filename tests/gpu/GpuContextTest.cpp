/*
 * Checks how a GPU context is set up for a layer format, locked and torn down, against a fake
 * driver that records its calls and can be told to throw. The lock tests turn on a per-thread
 * marker that names the mutex the thread holds: GpuContextUnlock uses it to release that mutex for
 * a while and retakes it when its scope ends. The lifetime tests compare the recorded calls, since
 * memory and programs have to be freed before the driver context they belong to.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "gpu/GpuTypes.h"
#include "support/FakeDriver.h"

namespace {

using Vek::IP::GPGPUContext;
using Vek::IP::GPGPULayer;
using Vek::IP::GPGPUProgram;
using Vek::IP::GpuContextLock;
using Vek::IP::GpuContextUnlock;
using Vek::IP::PixelFormat;
using Vek::Test::FakeDriver;
namespace Q = Vek::GPGPU::DriverQuery;

// The context keeps plain pointers to the driver's table and to f's context and uses them again in
// its destructor, so f has to outlive it.
std::shared_ptr<GPGPUContext> boundContext(FakeDriver &f) {
    auto ctx = std::make_shared<GPGPUContext>();
    ctx->driver = &FakeDriver::table();
    ctx->driverContext = f.context();
    return ctx;
}

// Whether another thread can take the mutex right now.
bool freeForOthers(std::mutex &m) {
    // try_lock on a mutex the calling thread already owns is undefined, so the probe runs on a
    // thread of its own. A successful probe unlocks again and leaves the mutex as it was found.
    return std::async(std::launch::async,
                      [&m] {
                          if (!m.try_lock())
                              return false;
                          m.unlock();
                          return true;
                      })
        .get();
}

TEST(GPGPUContext, WithoutADriverNothingIsUsableAndNothingIsCalled) {
    auto ctx = std::make_shared<GPGPUContext>();
    EXPECT_FALSE(ctx->usable());
    EXPECT_TRUE(ctx->fallBack);
    EXPECT_TRUE(ctx->memoryBound);
    ctx->conversionAllowed = true;
    PixelFormat f;
    f.order = 147;
    f.max = 32768;
    ctx->setLayerFormat(f);
    EXPECT_EQ(ctx->prefix, "");
    EXPECT_NO_THROW(ctx->teardown());
    FakeDriver fake;
    auto bound = boundContext(fake);
    EXPECT_TRUE(bound->usable());
    bound->disabled = true;
    EXPECT_FALSE(bound->usable());
}

// One setLayerFormat call with its expected result. For the two driver answers, 1 means that
// programs converted that way are taken; both -1 and 0 mean that they are not.
struct FormatCase {
    const char *what;
    bool conversionAllowed;
    int swizzledAnswer, scaledAnswer; // queries SwizzledPrograms and ScaledPrograms
    std::uint8_t order;
    int type, max;
    bool (*supported)(const PixelFormat &);
    bool swizzling, scaling;
    const char *prefix;
};

bool all(const PixelFormat &) {
    return true;
}
// Refuses order 147 just for types 4 and 5. The cases using it pass types 0 and 3, which it
// accepts, and still expect swizzling, so the choice has to look at other types of the same order
// too.
bool no147Float(const PixelFormat &f) {
    return !(f.order == 147 && (f.type == 4 || f.type == 5));
}
bool nothing(const PixelFormat &) {
    return false;
}

// The scale in the prefix is max divided by the largest value of the sample type, to six decimals:
// 32768 / 65535 = 0.500008 for type 2, 16384 / 32767 = 0.500015 for type 3. The swizzle part comes
// first when both apply.
TEST(GPGPUContext, SetLayerFormatChoosesSwizzleScaleAndPrefix) {
    const FormatCase cases[] = {
        {"conversion not allowed", false, 1, 1, 147, 2, 32768, nothing, false, false, ""},
        {"driver takes no conversion", true, -1, 0, 147, 2, 32768, nothing, false, false, ""},
        {"order 147 without float and half images in it", true, 1, -1, 147, 0, 0, no147Float, true, false,
         "swizzle147_"},
        {"order 147 the device holds", true, 1, -1, 147, 0, 0, all, false, false, ""},
        {"white level 32768 of 16-bit samples", true, 1, -1, 27, 2, 32768, all, false, true, "scale0.500008_"},
        {"format the device cannot hold", true, 1, -1, 27, 0, 0, nothing, true, false, "swizzle27_"},
        {"scaling alone is enough to convert", true, -1, 1, 147, 3, 16384, no147Float, true, true,
         "swizzle147_scale0.500015_"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver f;
        f.queries = {{Q::SwizzledPrograms, c.swizzledAnswer}, {Q::ScaledPrograms, c.scaledAnswer}};
        f.onFormatSupported = [&c](const PixelFormat &p, int) { return c.supported(p); };
        auto ctx = boundContext(f);
        ctx->conversionAllowed = c.conversionAllowed;
        // A leftover prefix has to go even when no conversion is chosen, as in the cases that
        // expect an empty one.
        ctx->prefix = "stale_";
        PixelFormat host;
        host.order = c.order;
        host.type = c.type;
        host.max = c.max;
        ctx->setLayerFormat(host);
        EXPECT_EQ(ctx->swizzling, c.swizzling);
        EXPECT_EQ(ctx->scaling, c.scaling);
        EXPECT_EQ(ctx->prefix, c.prefix);
        // How programs see a host layer of that format.
        const PixelFormat seen = ctx->layerFormat(host);
        EXPECT_EQ(seen.order, c.swizzling ? 27 : c.order);
        EXPECT_EQ(seen.max, c.swizzling || c.scaling ? 0 : c.max);
    }
}

TEST(GPGPUContext, PixelScaleFollowsScaling) {
    FakeDriver f;
    f.queries = {{Q::SwizzledPrograms, 1}};
    auto ctx = boundContext(f);
    ctx->conversionAllowed = true;
    PixelFormat host;
    host.type = 2;
    host.max = 32768;
    ctx->setLayerFormat(host);
    EXPECT_FLOAT_EQ(ctx->pixelScale(), 32768.0f / 65535.0f);
    // Without a white level there is nothing to scale by, so the same context must go back to
    // exactly 1 and not keep the earlier factor.
    host.max = 0;
    ctx->setLayerFormat(host);
    EXPECT_EQ(ctx->pixelScale(), 1.0f);
}

TEST(GpuContextLock, AFetchInsideALockedRenderLetsAnotherThreadLock) {
    auto ctx = std::make_shared<GPGPUContext>();
    // Constructing the record does not take the mutex; lock() does. The second lock() must return
    // the context without locking again, because std::mutex is not recursive.
    GpuContextLock render(ctx);
    EXPECT_EQ(render.lock(), ctx.get());
    EXPECT_EQ(render.lock(), ctx.get()); // once only
    EXPECT_EQ(GpuContextLock::threadMarker(), &ctx->mutex);
    EXPECT_FALSE(freeForOthers(ctx->mutex));
    {
        GpuContextUnlock fetch;
        EXPECT_EQ(GpuContextLock::threadMarker(), nullptr);
        // A second render takes the context meanwhile, through its own lock.
        std::async(std::launch::async, [ctx] {
            // If fetch had not released the mutex, this would wait for ever. get() returns after
            // other is destroyed, so fetch finds the mutex free when its own scope ends.
            GpuContextLock other(ctx);
            EXPECT_EQ(other.lock(), ctx.get());
            EXPECT_EQ(GpuContextLock::threadMarker(), &ctx->mutex);
        }).get();
    }
    EXPECT_EQ(GpuContextLock::threadMarker(), &ctx->mutex);
    EXPECT_FALSE(freeForOthers(ctx->mutex));
}

TEST(GpuContextLock, UnlockReleasesALockHandedOverAlreadyHeld) {
    auto ctx = std::make_shared<GPGPUContext>();
    ctx->mutex.lock(); // as the cache's random pick leaves it
    {
        // true says that the mutex is already held, so the record adopts it and sets the marker
        // without locking. Its destructor then unlocks a mutex it did not lock itself.
        GpuContextLock picked = GpuContextLock::fromContext(ctx, true);
        EXPECT_TRUE(picked.locked());
        EXPECT_EQ(GpuContextLock::threadMarker(), &ctx->mutex);
        {
            GpuContextUnlock fetch;
            EXPECT_TRUE(freeForOthers(ctx->mutex));
        }
        EXPECT_FALSE(freeForOthers(ctx->mutex));
    }
    EXPECT_EQ(GpuContextLock::threadMarker(), nullptr);
    EXPECT_TRUE(freeForOthers(ctx->mutex));
}

TEST(GpuContextLock, EmptyRecordsMovesAndThreadsWithoutALock) {
    GpuContextLock empty;
    EXPECT_EQ(empty.lock(), nullptr);
    EXPECT_FALSE(empty.locked());
    {
        GpuContextUnlock nothingHeld;
        EXPECT_EQ(GpuContextLock::threadMarker(), nullptr);
    }
    EXPECT_EQ(GpuContextLock::threadMarker(), nullptr);

    auto a = std::make_shared<GPGPUContext>(), b = std::make_shared<GPGPUContext>();
    GpuContextLock first(a);
    first.lock();
    GpuContextLock moved(std::move(first));
    EXPECT_FALSE(first.locked());
    EXPECT_TRUE(moved.locked());
    // Move-assignment gives up the lock the target held.
    moved = GpuContextLock(b);
    EXPECT_TRUE(freeForOthers(a->mutex));
    // b was not locked yet, so once a's mutex is given up this thread holds nothing.
    EXPECT_EQ(GpuContextLock::threadMarker(), nullptr);
    EXPECT_EQ(moved.context(), b);
    EXPECT_FALSE(moved.locked());
}

TEST(GPGPUContext, ACachedProgramsContextDiesWithItsLastUser) {
    FakeDriver f;
    std::weak_ptr<GPGPUContext> watch;
    {
        auto ctx = boundContext(f);
        watch = ctx;
        for (const char *name : {"A", "B"}) {
            auto p = std::make_shared<GPGPUProgram>();
            // A raw pointer back, because the context stores the program: shared ownership both
            // ways would be a cycle, and neither would be destroyed.
            p->context = ctx.get();
            p->driverProgram = FakeDriver::table().buildProgram(nullptr, f.context(), name, "", nullptr, nullptr);
            ctx->storeProgram(p, name);
        }
        auto layer = std::make_shared<GPGPULayer>(ctx);
        layer->memory = FakeDriver::table().createImage(nullptr, f.context(), {0, 0, 2, 2}, PixelFormat{}, 2);
        // Drops the calls made while building. At the closing brace layer goes first, being
        // declared last, and frees its memory; ctx, then the last reference, frees both programs
        // and after them the driver context.
        f.clearCalls();
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"freeMemory", "freeProgram", "freeProgram", "destroyContext"}));
    EXPECT_EQ(f.livePrograms(), 0u);
    EXPECT_EQ(f.liveMemory(), 0u);
}

TEST(GPGPUContext, FailingFreesInDestructorsAreLoggedNotFatal) {
    struct Case {
        const char *slot;
        void (*run)(FakeDriver &);
    };
    const Case cases[] = {
        {"freeProgram",
         [](FakeDriver &f) {
             auto ctx = boundContext(f);
             auto p = std::make_shared<GPGPUProgram>();
             p->context = ctx.get();
             p->driverProgram = FakeDriver::table().buildProgram(nullptr, f.context(), "x", "", nullptr, nullptr);
             ctx->storeProgram(p, "x");
         }},
        {"freeMemory",
         [](FakeDriver &f) {
             auto ctx = boundContext(f);
             GPGPULayer layer(ctx);
             layer.memory = FakeDriver::table().createImage(nullptr, f.context(), {0, 0, 1, 1}, PixelFormat{}, 2);
         }},
        {"destroyContext", [](FakeDriver &f) { boundContext(f); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        FakeDriver f;
        f.throwIn = {c.slot};
        testing::internal::CaptureStderr();
        // Destructors are noexcept by default, so an exception leaving one would end the process.
        // The failure has to appear on stderr instead, and the count of 1 shows that the failed
        // free is not tried again.
        EXPECT_NO_THROW(c.run(f));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("FakeDriver: " + std::string(c.slot)), std::string::npos) << log;
        EXPECT_EQ(f.count(c.slot), 1u);
    }
}

TEST(GPGPUContext, TeardownFreesProgramsThroughTheBoundDriverThenLetsFailuresPass) {
    FakeDriver f;
    auto ctx = boundContext(f);
    auto p = std::make_shared<GPGPUProgram>();
    p->context = ctx.get();
    p->driverProgram = FakeDriver::table().buildProgram(nullptr, f.context(), "x", "", nullptr, nullptr);
    ctx->storeProgram(p, "x");
    // Leaves the context's store as the program's last holder, so that teardown is what frees it.
    p.reset();
    f.clearCalls();
    f.throwIn = {"destroyContext"};
    // Unlike the destructor, teardown lets the driver's failure reach the caller. The pointers are
    // null afterwards even so, which keeps the destructor from destroying the same driver context
    // again.
    EXPECT_THROW(ctx->teardown(), Vek::Exception);
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"freeProgram", "destroyContext"}));
    EXPECT_EQ(ctx->driver, nullptr);
    EXPECT_EQ(ctx->driverContext, nullptr);
    EXPECT_TRUE(ctx->programs.empty());
}

} // namespace
