/*
 * Runs the PrincipalFilter template with small test types, to check how instances share a cache,
 * create parameters, handle failures and queue the about call. Traits hands the template its
 * object, globals and cache types. The template builds these itself, so tests steer and observe
 * them through the static members of Counters. Those statics outlive a test: a test that sets a
 * failure switch or a render function must clear it again, and every instance must be gone at the
 * end for the shared cache to be freed.
 */
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "core/Exception.h"
#include "host/HostFixtures.h"
#include "host/fxplug/PrincipalFilter.h"

using namespace Vek::Test;

namespace {

struct Counters {
    static inline int objects = 0;
    static inline bool failObject = false;
    static inline bool failCache = false;
    static inline int caches = 0;
    static inline int cachesAlive = 0;
    static inline int abouts = 0;
    // Called inside a render, to throw from there; while it is empty, a render does nothing and
    // succeeds.
    static inline std::function<void()> render;
};

// An effect with a single toggle, which is created under id 1. The constructor throws before it
// counts, so objects holds only those that were completed.
class TestObject final : public TestPlugin {
public:
    explicit TestObject(bool) {
        if (Counters::failObject)
            throw std::bad_alloc();
        ++Counters::objects;
        records = {record(P::kToggle, "Use GPU")};
        // Looks at Counters::render when the render runs, so a test can change it after the
        // instance was made.
        onRender = [](Store &, FX::Layer *, FX::Layer *, FX::Layer **) {
            if (Counters::render)
                Counters::render();
        };
        // Two frames are needed, one before and one after the current time: at time 4 these are 3
        // and 5.
        needed = {{0, {}, -1}, {0, {}, 1}};
    }
    void showAbout() override {
        EXPECT_TRUE(Fx::isMainThread());
        ++Counters::abouts;
    }
};

// The throw comes before the counting because a constructor that fails gets no destructor call,
// and cachesAlive would then stay one too high.
struct TestCache {
    TestCache() {
        if (Counters::failCache)
            throw std::bad_alloc();
        ++Counters::caches;
        ++Counters::cachesAlive;
    }
    ~TestCache() { --Counters::cachesAlive; }
    // Starts at 0, so the 6 seen later shows that prepareCache ran.
    int deviceSelector = 0;
};

// State shared by all instances. The pointer is set while at least one instance holds a reference,
// and goes back to null with the last one.
struct TestGlobals {
    static inline std::atomic<TestCache *> gContextCache{nullptr};
    static inline std::atomic<std::int32_t> gContextCacheRefs{0};
    static inline std::atomic<bool> lock{false};
    static void lockCache() {
        // exchange returns the old value, so the loop ends for the one thread that found the lock
        // free. Acquire here pairs with release in unlockCache, which makes the previous holder's
        // writes visible. A thread that locks twice waits forever.
        while (lock.exchange(true, std::memory_order_acquire)) {
        }
    }
    static void unlockCache() { lock.store(false, std::memory_order_release); }
};

struct Traits {
    using Object = TestObject;
    using Globals = TestGlobals;
    using Cache = TestCache;
    static void prepareCache(Cache &c) { c.deviceSelector = 6; }
    static void retireCache(Cache &, Object &) {}
    static const char *aboutLabel() { return "About"; }
};

using Principal = FX::PrincipalFilter<Traits>;

// Takes ownership of the raw pointer, which is null when the set-up failed. Resetting the result
// ends the instance and gives up its reference.
std::unique_ptr<Principal> make(Fx::FxAPIManager *host) {
    return std::unique_ptr<Principal>(Principal::initWithAPIManager(host, nullptr));
}

} // namespace

TEST(Principal, InstancesShareOneCacheThatTheLastDeallocFrees) {
    Fx::Testing::RecordingAPIManager host;
    // caches only ever grows, so it is set back here; cachesAlive returns to 0 by itself when the
    // instances are gone.
    Counters::caches = 0;
    auto a = make(&host);
    auto b = make(&host);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Counters::caches, 1);
    EXPECT_EQ(TestGlobals::gContextCacheRefs.load(), 2);
    EXPECT_EQ(TestGlobals::gContextCache.load()->deviceSelector, 6);
    a.reset();
    // One reference is left, so the cache must survive the first instance.
    EXPECT_EQ(Counters::cachesAlive, 1);
    b.reset();
    EXPECT_EQ(Counters::cachesAlive, 0);
    EXPECT_EQ(TestGlobals::gContextCache.load(), nullptr);
    auto c = make(&host);
    EXPECT_EQ(Counters::caches, 2); // a later instance makes a new cache
    c.reset();
    EXPECT_EQ(TestGlobals::gContextCacheRefs.load(), 0);
}

TEST(Principal, AFailedInitGivesItsReferenceBack) {
    Fx::Testing::RecordingAPIManager host;
    Counters::failCache = true;
    // The exception from the cache's constructor does not reach the caller; the failure shows as a
    // null instance.
    EXPECT_EQ(make(&host), nullptr);
    Counters::failCache = false;
    EXPECT_EQ(TestGlobals::gContextCacheRefs.load(), 0);
    // A lock left held would make the next make() spin without end.
    EXPECT_FALSE(TestGlobals::lock.load());
    auto a = make(&host);
    ASSERT_TRUE(a);
    EXPECT_EQ(TestGlobals::gContextCacheRefs.load(), 1);
    a.reset();
    EXPECT_EQ(Counters::cachesAlive, 0);
}

TEST(Principal, AddParametersPutsTheAboutButtonFirst) {
    {
        Fx::Testing::RecordingAPIManager host;
        auto p = make(&host);
        EXPECT_TRUE(p->addParameters());
        // Id 1000 is the about button and 1 the effect's toggle.
        EXPECT_EQ(host.creationOrder(), (std::vector<std::uint32_t>{1000, 1}));
        const auto params = host.parameters();
        const auto &button = params.at(1000);
        EXPECT_EQ(button.kind, "help");
        EXPECT_EQ(button.flags, 49u);
        EXPECT_EQ(button.selector, Fx::sel("doAbout:"));
    }
    {
        Fx::Testing::RecordingAPIManager host;
        // Without this API the button is left out, yet the call still succeeds with the effect's
        // own parameter.
        host.withhold("FxParameterCreationAPI_v4");
        auto p = make(&host);
        EXPECT_TRUE(p->addParameters());
        EXPECT_EQ(host.creationOrder(), (std::vector<std::uint32_t>{1}));
    }
    {
        Fx::Testing::RecordingAPIManager host;
        // Without the basic creation API the call fails before anything is made, the about button
        // included.
        host.withhold("FxParameterCreationAPI");
        auto p = make(&host);
        EXPECT_FALSE(p->addParameters());
        EXPECT_TRUE(host.creationOrder().empty());
    }
    {
        Fx::Testing::RecordingAPIManager host;
        auto p = make(&host);
        // Set after the instance exists, so the calls below are what fails: they build their
        // effect object anew and meet the exception.
        Counters::failObject = true;
        Fx::LogCapture capture;
        EXPECT_FALSE(p->addParameters());
        EXPECT_FALSE(p->parameterChanged(1));
        EXPECT_FALSE(p->finishInitialSetup(nullptr));
        bool hw, sw;
        EXPECT_FALSE(p->frameSetup({}, {}, &hw, &sw));
        EXPECT_THROW(p->numberOfFramesToScheduleAtRenderTime(0), std::bad_alloc); // not caught
        EXPECT_FALSE(p->renderOutput(nullptr, nullptr, {}));
        Counters::failObject = false;
        // Six calls failed, but together they leave a single line.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Quellix: Out of memory!"});
    }
}

TEST(Principal, RendersLogWithoutPrefixInsideAndSilentlyOnCancel) {
    Fx::Testing::RecordingAPIManager host;
    auto p = make(&host);
    Fx::LogCapture capture;
    // An exception from inside the render is logged without the "Quellix: " prefix that a failure
    // to build the object gets.
    Counters::render = [] { throw std::bad_alloc(); };
    EXPECT_FALSE(p->renderOutput(nullptr, nullptr, {}));
    // A cancel also returns false but adds no line, which the final comparison of the log shows.
    Counters::render = [] { throw Vek::Interrupted(); };
    EXPECT_FALSE(p->renderOutput(nullptr, nullptr, {}));
    // The static would otherwise keep throwing in this last render and in later tests.
    Counters::render = nullptr;
    EXPECT_TRUE(p->renderOutput(nullptr, nullptr, {}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Out of memory!"});
}

TEST(Principal, SmallAnswers) {
    Fx::Testing::RecordingAPIManager host;
    auto p = make(&host);
    std::uint32_t w = 0;
    // The height pointer may be null when only the width is wanted.
    EXPECT_TRUE(p->getOutputWidth(&w, nullptr, Fx::FxImageInfo{640, 480}, {}));
    EXPECT_EQ(w, 640u);
    auto props = p->properties();
    EXPECT_TRUE(dynamic_cast<Fx::NSNumber *>(props->objectForKey("IsThreadSafe"))->boolValue());
    EXPECT_EQ(dynamic_cast<Fx::NSNumber *>(props->objectForKey("DesiredProcessingColorInfo"))->intValue(), 2);
    EXPECT_FALSE(p->variesOverTime());
    EXPECT_TRUE(p->frameCleanup());
    EXPECT_EQ(p->createViewForParm(3), nullptr);
    EXPECT_EQ(p->numberOfFramesToScheduleAtRenderTime(4), 2u);
    double times[2];
    p->schedule(2, times, 4);
    EXPECT_EQ(times[0], 3);
    EXPECT_EQ(times[1], 5);
    p->destroyAllWindows(); // nothing on screen: nothing happens
    EXPECT_EQ(Fx::MainLoop::main().runUntilIdle(), 0u);
}

TEST(Principal, AboutRunsOnTheMainQueueAndNotAfterDealloc) {
    Fx::Testing::RecordingAPIManager host;
    auto p = make(&host);
    Counters::abouts = 0;
    // Sends the selector from another thread. The join makes sure it has been queued before the
    // count is checked, and showAbout itself checks that it runs on the main thread.
    std::thread([&] { p->performSelector(Fx::sel("doAbout:"), nullptr); }).join();
    EXPECT_EQ(Counters::abouts, 0); // queued, not run
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(Counters::abouts, 1);
    p->performSelector(Fx::sel("doAbout:"), nullptr);
    // The instance goes while its call is still queued. Running the loop must then skip the call
    // and not touch the destroyed object, so the count stays at 1.
    p.reset();
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(Counters::abouts, 1);
}
