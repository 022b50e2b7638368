#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "fxplug/APIs.h"
#include "host/fxplug/BlockCache.h"

namespace {

using Vek::Host::FxPlug::BlockCache;

// A resources API that hands out malloc'd blocks and notes which are still out.
class CountingResources final : public Fx::FxHostResourcesAPI {
public:
    std::set<void *> out;
    std::uint32_t numberOfCores() override { return 1; }
    bool performSelector(Fx::Selector, Fx::NSObject *, Fx::NSObjectPtr, std::uint32_t, bool,
                         std::shared_ptr<Fx::NSError> *) override {
        return false;
    }
    void *allocateMemory(std::size_t size, bool, std::uint8_t, std::shared_ptr<Fx::NSError> *) override {
        void *p = std::malloc(size);
        out.insert(p);
        return p;
    }
    bool freeMemory(void *block, std::shared_ptr<Fx::NSError> *) override {
        if (!out.erase(block))
            ADD_FAILURE() << "freed a block twice or one it never gave";
        std::free(block);
        return true;
    }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A block comes back only for its own size and its own resources API, once.
TEST(BlockCache, GivesBackABlockOnlyForTheSameSizeAndHost) {
    CountingResources a, b;
    {
        BlockCache cache(64 * kMiB);
        void *block = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        ASSERT_TRUE(cache.keep(&a, block, 8 * kMiB));
        EXPECT_EQ(cache.take(&a, 8 * kMiB + 64), nullptr);
        EXPECT_EQ(cache.take(&b, 8 * kMiB), nullptr);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), block);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), nullptr);
        EXPECT_EQ(cache.keptBytes(), 0u);
        a.freeMemory(block, nullptr);
    }
    EXPECT_TRUE(a.out.empty());
}

// Small blocks and blocks larger than the whole cache are left to the caller; past the limit
// the oldest blocks go back to the API they came from; the cache's end frees the rest.
TEST(BlockCache, KeepsWithinItsLimitAndFreesEverythingAtTheEnd) {
    CountingResources a, b;
    {
        BlockCache cache(20 * kMiB);
        void *small = a.allocateMemory(BlockCache::kMinimumBlock - 64, false, 0, nullptr);
        EXPECT_FALSE(cache.keep(&a, small, BlockCache::kMinimumBlock - 64));
        a.freeMemory(small, nullptr);
        void *huge = a.allocateMemory(21 * kMiB, false, 0, nullptr);
        EXPECT_FALSE(cache.keep(&a, huge, 21 * kMiB));
        a.freeMemory(huge, nullptr);

        void *first = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        void *second = b.allocateMemory(8 * kMiB, false, 0, nullptr);
        void *third = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        EXPECT_TRUE(cache.keep(&a, first, 8 * kMiB));
        EXPECT_TRUE(cache.keep(&b, second, 8 * kMiB));
        EXPECT_TRUE(cache.keep(&a, third, 8 * kMiB)); // 24 MiB: the oldest goes
        EXPECT_EQ(a.out.count(first), 0u);
        EXPECT_EQ(cache.keptBytes(), 16 * kMiB);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), third);
        EXPECT_TRUE(cache.keep(&a, third, 8 * kMiB));
    }
    EXPECT_TRUE(a.out.empty());
    EXPECT_TRUE(b.out.empty());
}

} // namespace
