#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "gpu/ContextCache.h"
#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace {

using namespace Vek::Image::Plugin;
using Vek::IP::GPGPUContext;

class HeapHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

bool deviceFileExists() {
    auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config);
    return folder && std::filesystem::exists(std::filesystem::path(folder->path()) / Vek::GPGPU::kDeviceFileName);
}

class ContextCache : public ::testing::Test {
protected:
    void SetUp() override {
        plugin.host = &host;
        plugin.noConfig = true;
    }
    HeapHost host;
    GpuRequester plugin;
};

// Keys: one share group gives one render context, two give two; a preflight context
// never serves a render; an unknown context has the empty key.
TEST_F(ContextCache, KeysSeparateShareGroupsAndPreflights) {
    ContextCacheBase cache;
    int groupA = 0, groupB = 0;
    GPGPUContext::GlRecord a{&groupA, 0}, a2{&groupA, 0}, b{&groupB, 0};
    std::vector<ContextCacheBase::ContextPtr> one, two, three;
    cache.collectContexts(one, &a, 6, 2, false, false);
    cache.collectContexts(two, &a2, 6, 2, false, false);
    cache.collectContexts(three, &b, 6, 2, false, false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], two[0]);
    EXPECT_NE(one[0], three[0]);
    const auto preflight = cache.findOrCreate(ContextKey::make(2, &a, 6, -1, true));
    EXPECT_NE(preflight, one[0]);
    EXPECT_TRUE(cache.keyOf(preflight.get()).probeOnly);
    GPGPUContext stranger;
    const ContextKey empty = cache.keyOf(&stranger);
    EXPECT_EQ(empty.driverType, -1);
    EXPECT_EQ(empty.deviceIndex, -1);
    EXPECT_EQ(empty, ContextKey());
}

// With two of three contexts held elsewhere the pick waits for and returns the free one,
// already locked: locking it again would deadlock.
TEST_F(ContextCache, PickReturnsTheFreeContextLocked) {
    std::vector<ContextCacheBase::ContextPtr> list;
    for (int i = 0; i < 3; ++i)
        list.push_back(std::make_shared<GPGPUContext>());
    for (int free = 0; free < 3; ++free) {
        for (int i = 0; i < 3; ++i)
            if (i != free)
                list[static_cast<std::size_t>(i)]->mutex.lock();
        {
            auto lock = ContextCacheBase::pickContext(list);
            EXPECT_EQ(lock.context(), list[static_cast<std::size_t>(free)]);
            EXPECT_TRUE(lock.locked());
            EXPECT_FALSE(list[static_cast<std::size_t>(free)]->mutex.try_lock());
            EXPECT_EQ(lock.lock(), list[static_cast<std::size_t>(free)].get());
        }
        EXPECT_TRUE(list[static_cast<std::size_t>(free)]->mutex.try_lock()) << "released with the lock";
        for (auto &c : list)
            c->mutex.unlock();
    }
    auto single = ContextCacheBase::pickContext({list[0]});
    EXPECT_FALSE(single.locked());
    EXPECT_FALSE(ContextCacheBase::pickContext({}).context());
}

// Eight renders starting at once on a fresh cache all see the device count and all get an
// OpenCL driver; the device file holds no guard afterwards.
TEST_F(ContextCache, ConcurrentFirstRendersAllGetADriver) {
    // OpenCL starts on this thread: its compiler's signal stack must not belong to a thread
    // that ends within the test (the address checker cannot take that one down).
    Vek::GPGPU::countUsableDevices(0);
    ContextCacheBase cache;
    std::vector<ContextCacheBase::ContextPtr> contexts(8);
    std::vector<GpuRequester> plugins(8, plugin);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            contexts[i] = std::make_shared<GPGPUContext>();
            ready.fetch_add(1);
            while (ready.load() < 8)
                std::this_thread::yield();
            createGpuContext(&cache, plugins[i], Vek::IP::Rect{0, 0, 16, 16}, *contexts[i], nullptr, -1, 2, false);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_GE(cache.deviceCount(2), 1u);
    EXPECT_EQ(cache.deviceCount(-1), cache.deviceCount(2));
    for (auto &c : contexts) {
        EXPECT_FALSE(c->disabled);
        EXPECT_EQ(c->driver, &Vek::GPGPU::openCLDriver());
        c->host = &host;
    }
    EXPECT_EQ(cache.failureFlags.load(), 0u);
    contexts.clear();
    EXPECT_FALSE(deviceFileExists());
}

// The failure flag: after a failed OpenCL creation a bound context asked for OpenCL is
// torn down to no driver (not disabled), a disabled one stays as it is, and an unbound one
// still makes one attempt and ends disabled when it fails.
TEST_F(ContextCache, FailureFlagResolvesLaterRequests) {
    ContextCacheBase cache;
    GpuBinding binding = acquireGpuContext(&cache, plugin, 2, false);
    ASSERT_EQ(binding.driver, &Vek::GPGPU::openCLDriver());
    EXPECT_FALSE(binding.disabled);

    GpuRequester failing = plugin;
    std::uint64_t bad = 0x7777; // a device identity no device has
    failing.deviceObject = &bad;
    failing.shareKind = 12;
    GPGPUContext fresh;
    GpuBinding failed;
    createGpuContext(&cache, failing, Vek::IP::Rect{0, 0, 16, 16}, fresh, &failed, -1, 2, false);
    EXPECT_TRUE(failed.disabled);
    EXPECT_EQ(failed.driver, nullptr);
    EXPECT_EQ(cache.failureFlags.load() & FailureFlag::OpenCL, FailureFlag::OpenCL);
    EXPECT_EQ(failing.failureFlags & FailureFlag::OpenCL, FailureFlag::OpenCL);

    // The preflight context is bound: it now resolves to no driver.
    binding = acquireGpuContext(&cache, plugin, 2, false);
    EXPECT_EQ(binding.driver, nullptr);
    EXPECT_FALSE(binding.disabled);
    // The disabled one stays disabled.
    createGpuContext(&cache, plugin, Vek::IP::Rect{0, 0, 16, 16}, fresh, &failed, -1, 2, false);
    EXPECT_TRUE(failed.disabled);
    fresh.host = &host;
}

// A reset while a render holds a context: the render keeps it, the cache empties, and the
// next request makes a new context.
TEST_F(ContextCache, ResetUnderARunningRender) {
    ContextCacheBase cache;
    std::vector<ContextCacheBase::ContextPtr> list;
    cache.collectContexts(list, nullptr, 0, 2, false, false);
    auto lock = ContextCacheBase::pickContext(list);
    GPGPUContext *held = lock.lock();
    createGpuContext(&cache, plugin, Vek::IP::Rect{0, 0, 16, 16}, *held, nullptr, -1, 2, false);
    ASSERT_TRUE(held->usable());
    HeapHost other;
    GpuRequester resetter = plugin;
    resetter.host = &other;
    list.clear();
    resetGpuContexts(cache, resetter);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(held->host, &host) << "a held context keeps its host";
    EXPECT_TRUE(held->usable());
    std::vector<ContextCacheBase::ContextPtr> next;
    cache.collectContexts(next, nullptr, 0, 2, false, false);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].get(), held);
}

} // namespace
